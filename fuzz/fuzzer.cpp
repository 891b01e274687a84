// One libFuzzer executable per target: VORREL_FUZZ_ENTRY names its entry function.
#include <cstddef>
#include <cstdint>

#include "entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VORREL_FUZZ_ENTRY(data, size);
    return 0;
}
