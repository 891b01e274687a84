#pragma once
// The fuzzing entry points: each takes one input of arbitrary bytes, runs it through one of the
// agent's readers and checks what must hold of the result. An expected refusal (the reader's own
// failure) is no finding; any other failure, crash or broken property is, and ends the process
// (libFuzzer reports it; the replay test of the ordinary build fails on it).
//
// The same functions run under libFuzzer (one executable per target, fuzz/CMakeLists.txt) and
// in the ordinary test run, which replays every file of fuzz/corpus/<target>/ and
// fuzz/regressions/<target>/ through them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorrel::fuzzing {

using Entry = void (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    const char* name;  // the folder name under fuzz/corpus and fuzz/regressions
    Entry entry;
};

// Hex partition descriptions: decodeHex of the input as text, and addingPartition of the
// input's bytes as a property list.
void partitions(const std::uint8_t* data, std::size_t size);
// A raw KERN_PROCARGS2 area: parseArgumentArea, processArguments and the data directory named.
void processArguments(const std::uint8_t* data, std::size_t size);
// The configuration record: parseJson, the lenient readers, the compact sorted round trip, and
// the reader of secret-carrying answers (parseWipingJson) agreeing with parseJson.
void record(const std::uint8_t* data, std::size_t size);
// Chrome's "Local State": splitLocalState both ways, its invariants and its idempotence.
void localState(const std::uint8_t* data, std::size_t size);
// A profile's "Preferences": the agent's rules written into it, read back, written again.
void preferences(const std::uint8_t* data, std::size_t size);
// A plan and a record (separated by the first NUL byte): the plan's lists and pendingAssignments.
void plan(const std::uint8_t* data, std::size_t size);
// A bundle's PKCS#12 file: the import's decoding, its work limit and the keychain's reader.
void bundle(const std::uint8_t* data, std::size_t size);
// A property list (a launcher's Info.plist): parsePlist and the XML round trip.
void plist(const std::uint8_t* data, std::size_t size);

const std::vector<Target>& targets();

// Ends the process with a message: a property that must hold did not.
[[noreturn]] void broken(const std::string& what);

}  // namespace vorrel::fuzzing
