#pragma once
// A heap that looks for a secret. The test binary that links heap_probe.cpp replaces malloc and
// its relatives (operator new in libstdc++, OpenSSL and libcurl all allocate through them).
// While a probe is armed, every block the armed thread allocates comes from an arena of its own
// and is scanned for the needle when it is freed or reallocated; when the probe is disarmed,
// the blocks of the arena still live are scanned too. Blocks of other threads (the test panel's
// server) and blocks allocated before arming pass straight to the C library.
//
// A hit keeps the call stack of the block's allocation and, for a freed block, of its release.
// One probe at a time; arming again starts afresh.

#include <string>
#include <vector>

namespace vorrel::flows::heap {

struct Hit {
    bool live = false;            // still allocated when the probe was disarmed; else freed
    std::size_t blockSize = 0;
    std::size_t offset = 0;       // where the needle (or the part of it found) starts in the block
    std::size_t length = 0;       // how much of the needle: all of it, or a part of `fragment` bytes
    std::vector<std::string> allocatedAt;
    std::vector<std::string> releasedAt;  // empty for a live block
};

// Starts looking for `needle` (at most 64 bytes) in what the calling thread allocates; with a
// `fragment` length, also for every part of the needle that long (what is left of a copy that
// was partly overwritten is a copy too).
void arm(const std::string& needle, std::size_t fragment = 0);
// Stops, scans the live blocks and returns every hit, in the order found.
std::vector<Hit> disarm();
// Blocks scanned since arm(), live ones included; a probe that scans nothing proves nothing.
std::size_t blocksScanned();

// The hit as lines: where the block was allocated and released.
std::string describe(const Hit& hit);

}  // namespace vorrel::flows::heap
