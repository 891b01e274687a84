// The probing heap of heap_probe.hpp. Every function here may run inside malloc: nothing in it
// allocates except describe(), and the arena's bookkeeping is a lock and a linked list.

#include "heap_probe.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
// The C library's own allocator under names that are not replaced below. Calling plain malloc from
// the replacement would only come back to the replacement.
void* __libc_malloc(std::size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace vorrel::flows::heap {
namespace {

constexpr int kFrames = 24;
constexpr std::size_t kMaxHits = 64;
constexpr std::size_t kArenaBytes = std::size_t{64} << 30;  // reserved, only touched pages cost memory

// Sits directly before the caller's bytes, so a block's bookkeeping is found from its address
// alone. The 16-byte alignment makes its size a multiple of 16 (240 bytes on a 64-bit build),
// which keeps both header and block aligned.
struct alignas(16) Header {
    Header* previous;
    Header* next;
    std::size_t size;
    std::uint64_t epoch;
    int frameCount;
    void* frames[kFrames];
};

// Fixed arrays and bare return addresses, because a hit is recorded in the middle of a free.
// Turning addresses into text allocates, so that waits until disarm().
struct RawHit {
    bool live;
    std::size_t blockSize;
    std::size_t offset;
    std::size_t length;
    int allocatedCount;
    void* allocated[kFrames];
    int releasedCount;
    void* released[kFrames];
};

// One probe for the whole binary; plain statics, zero-initialised before anything runs.
struct Probe {
    // Guards the arena, the list and the hits. It is not recursive: an allocation that reached the
    // arena while it is held would deadlock.
    std::mutex lock;
    char* arena = nullptr;
    std::size_t used = 0;
    Header list{};  // sentinel of the live blocks of this epoch
    std::uint64_t epoch = 0;
    std::atomic<bool> armed{false};
    pthread_t thread{};
    char needle[64]{};
    std::size_t needleSize = 0;
    std::size_t fragment = 0;
    RawHit hits[kMaxHits]{};
    std::size_t hitCount = 0;
    std::atomic<std::size_t> scanned{0};
};

Probe probe;
// Set around backtrace(), so that whatever the unwinder allocates goes to the C library instead of
// re-entering the probe. Thread-local, so other threads are unaffected.
thread_local bool insideProbe = false;

bool onArmedThread() {
    return probe.armed.load(std::memory_order_acquire) && !insideProbe && pthread_equal(pthread_self(), probe.thread);
}

// Ownership is decided by address, not by thread or armed state. The arena is never unmapped, so
// the answer stays right for blocks that outlive their probe.
bool inArena(const void* pointer) {
    const char* p = static_cast<const char*>(pointer);
    return probe.arena != nullptr && p >= probe.arena && p < probe.arena + kArenaBytes;
}

Header* headerOf(void* pointer) { return reinterpret_cast<Header*>(static_cast<char*>(pointer) - sizeof(Header)); }

// Bumps `used` and links the new block behind the sentinel. The stack is taken before the lock to
// keep unwinding outside it.
void* allocateTracked(std::size_t size, std::size_t alignment) {
    insideProbe = true;
    void* frames[kFrames];
    const int count = backtrace(frames, kFrames);
    insideProbe = false;

    std::lock_guard guard(probe.lock);
    alignment = std::max<std::size_t>(alignment, alignof(Header));
    const std::size_t start = probe.used + sizeof(Header);
    // Rounds the user address up after leaving room for the header, then places the header right
    // below it. With 240-byte headers, a first block of 10 bytes starts at 240 and leaves `used`
    // at 250; the next starts at 496 (490 rounded up) with its header at 256.
    const std::size_t user = (start + alignment - 1) / alignment * alignment;
    if (user + size > kArenaBytes) return nullptr;
    probe.used = user + size;
    Header* header = reinterpret_cast<Header*>(probe.arena + user - sizeof(Header));
    header->size = size;
    header->epoch = probe.epoch;
    header->frameCount = count;
    std::copy(frames, frames + count, header->frames);
    header->next = probe.list.next;
    header->previous = &probe.list;
    probe.list.next->previous = header;
    probe.list.next = header;
    return probe.arena + user;
}

// With the lock held.
void scan(const Header* header, const void* block, bool live) {
    // Counted before any early return, so blocks without a hit, or beyond the 64 hits kept, still
    // show in blocksScanned().
    probe.scanned.fetch_add(1, std::memory_order_relaxed);
    if (probe.needleSize == 0) return;
    std::size_t length = probe.needleSize;
    const void* found = memmem(block, header->size, probe.needle, length);
    // Only when the whole needle is absent. A 10-byte needle with fragment 4 is tried as seven
    // windows, starts 0 to 6, and the first window found ends the search, so a block yields at
    // most one hit.
    if (found == nullptr && probe.fragment > 0 && probe.fragment < probe.needleSize) {
        length = probe.fragment;
        for (std::size_t start = 0; found == nullptr && start + length <= probe.needleSize; ++start)
            found = memmem(block, header->size, probe.needle + start, length);
    }
    if (found == nullptr || probe.hitCount == kMaxHits) return;
    RawHit& hit = probe.hits[probe.hitCount++];
    hit.live = live;
    hit.blockSize = header->size;
    hit.offset = static_cast<std::size_t>(static_cast<const char*>(found) - static_cast<const char*>(block));
    hit.length = length;
    hit.allocatedCount = header->frameCount;
    std::copy(header->frames, header->frames + header->frameCount, hit.allocated);
    hit.releasedCount = 0;
    if (!live) {
        // The lock is held here, so the unwinder must not allocate from the arena.
        insideProbe = true;
        hit.releasedCount = backtrace(hit.released, kFrames);
        insideProbe = false;
    }
}

void releaseTracked(void* pointer) {
    Header* header = headerOf(pointer);
    std::lock_guard guard(probe.lock);
    if (header->epoch != probe.epoch) return;  // of an earlier probe: no longer listed
    // Unlinking comes before the scan so that disarm() cannot report the same block again as live.
    header->previous->next = header->next;
    header->next->previous = header->previous;
    // Blocks freed after disarming are still unlinked but no longer searched, so the recorded hits
    // stay fixed while disarm() reads them.
    if (probe.armed.load(std::memory_order_acquire)) scan(header, pointer, false);
    // The arena never reuses a block; the whole pages inside a large one go back to the system.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounded inwards so neighbouring blocks and headers keep their pages. With 4096-byte pages, a
    // block at arena offset 5008 of 10000 bytes gives back only 8192 to 12288. It must follow the
    // scan, since the dropped contents read as zeros afterwards.
    const auto first = (reinterpret_cast<std::uintptr_t>(pointer) + page - 1) / page * page;
    const auto last = (reinterpret_cast<std::uintptr_t>(pointer) + header->size) / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

std::size_t sizeOf(void* pointer) { return headerOf(pointer)->size; }

std::vector<std::string> symbols(void* const* frames, int count) {
    std::vector<std::string> lines;
    char** names = backtrace_symbols(frames, count);
    for (int i = 0; i < count; ++i) {
        std::string line = names != nullptr ? names[i] : "?";
        // "binary(mangled+0x1f) [0x…]": the mangled name demangled where there is one.
        const auto open = line.find('(');
        const auto plus = line.find('+', open == std::string::npos ? 0 : open);
        // "app(_Z3foov+0x1f)" yields "_Z3foov" and becomes "foo()". "app(+0x1f)" has no name
        // between the marks and keeps its raw line, as does a name that fails to demangle.
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = line.substr(open + 1, plus - open - 1);
            int status = 0;
            char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            if (status == 0 && demangled != nullptr) line = demangled;
            std::free(demangled);
        }
        lines.push_back(line);
    }
    // backtrace_symbols returns one allocation holding the array and its strings, so the single
    // free releases everything.
    std::free(names);
    return lines;
}

}  // namespace

void arm(const std::string& needle, std::size_t fragment) {
    if (needle.empty() || needle.size() > sizeof(probe.needle)) throw std::invalid_argument("needle of 1 to 64 bytes");
    {
        // backtrace loads its unwinder at its first use, which allocates: done here, outside.
        void* frames[4];
        backtrace(frames, 4);
    }
    std::lock_guard guard(probe.lock);
    if (probe.arena == nullptr) {
        void* arena = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (arena == MAP_FAILED) throw std::runtime_error("no arena");
        probe.arena = static_cast<char*>(arena);
    }
    // Blocks left from an earlier probe keep the old number. Their links point into a list that is
    // reset here, and the mismatch stops a later free from following them.
    ++probe.epoch;
    probe.list.next = probe.list.previous = &probe.list;
    std::memcpy(probe.needle, needle.data(), needle.size());
    probe.needleSize = needle.size();
    probe.fragment = fragment;
    probe.hitCount = 0;
    probe.scanned = 0;
    probe.thread = pthread_self();
    // Stored last, with release order, so a thread that sees the flag also sees the thread id set
    // above.
    probe.armed.store(true, std::memory_order_release);
}

std::vector<Hit> disarm() {
    {
        std::lock_guard guard(probe.lock);
        for (Header* header = probe.list.next; header != &probe.list; header = header->next)
            scan(header, reinterpret_cast<char*>(header) + sizeof(Header), true);
        // Cleared under the lock, after the live scan and before the results are built, so the
        // strings and vectors below come from the C library.
        probe.armed.store(false, std::memory_order_release);
    }
    std::vector<Hit> hits;
    for (std::size_t i = 0; i < probe.hitCount; ++i) {
        const RawHit& raw = probe.hits[i];
        hits.push_back({raw.live, raw.blockSize, raw.offset, raw.length, symbols(raw.allocated, raw.allocatedCount),
                        symbols(raw.released, raw.releasedCount)});
    }
    return hits;
}

std::size_t blocksScanned() { return probe.scanned.load(); }

std::string describe(const Hit& hit) {
    std::string text = std::string(hit.live ? "live" : "freed") + " block of " + std::to_string(hit.blockSize) +
                       " bytes, " + std::to_string(hit.length) + " bytes of the needle at " + std::to_string(hit.offset) +
                       "\n  allocated at:\n";
    for (const std::string& frame : hit.allocatedAt) text += "    " + frame + "\n";
    if (!hit.releasedAt.empty()) {
        text += "  released at:\n";
        for (const std::string& frame : hit.releasedAt) text += "    " + frame + "\n";
    }
    return text;
}

}  // namespace vorrel::flows::heap

using namespace vorrel::flows::heap;

extern "C" {

// The calling thread picks the heap here, while free() goes by address, so a block may be released
// by any thread, even after disarming.
void* malloc(std::size_t size) {
    if (onArmedThread()) return allocateTracked(size, 16);
    return __libc_malloc(size);
}

void free(void* pointer) {
    if (pointer == nullptr) return;
    if (inArena(pointer)) return releaseTracked(pointer);
    __libc_free(pointer);
}

void* calloc(std::size_t count, std::size_t size) {
    if (!onArmedThread()) return __libc_calloc(count, size);
    // A count of 2^61 with size 8 would wrap to 0 bytes; the limit of 2^61 - 1 rejects it.
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = allocateTracked(count * size, 16);
    if (block != nullptr) std::memset(block, 0, count * size);
    return block;
}

// An arena block always moves, never grows in place, so its old bytes are scanned on release.
// After disarming, the new block comes from the C library. A C library block stays there even on
// the armed thread, and so goes unscanned.
void* realloc(void* pointer, std::size_t size) {
    if (pointer == nullptr) return malloc(size);
    if (!inArena(pointer)) return __libc_realloc(pointer, size);
    void* moved = malloc(size);
    // The old block is left untouched and still belongs to the caller.
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, pointer, std::min(size, sizeOf(pointer)));
    free(pointer);
    return moved;
}

void* reallocarray(void* pointer, std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(pointer, count * size);
}

// The other aligned allocators below all come through here, so this is their single choice between
// arena and C library.
void* memalign(std::size_t alignment, std::size_t size) {
    if (onArmedThread()) return allocateTracked(size, alignment);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

// libcurl's hooks of the agent ask how large a block is, to wipe all of it.
std::size_t malloc_usable_size(void* pointer) {
    if (pointer == nullptr) return 0;
    // The exact size requested, without padding, so a caller filling the reported size cannot
    // reach the next block's header.
    if (inArena(pointer)) return sizeOf(pointer);
    using Size = std::size_t (*)(void*);
    // The definition here hides the library's, so the next one in search order is looked up, once.
    static Size libraryOwn = reinterpret_cast<Size>(dlsym(RTLD_NEXT, "malloc_usable_size"));
    return libraryOwn(pointer);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    // A power of two shares no bits with itself minus one: 32 & 31 is 0, while 24 & 23 is 16 and
    // is refused. Errors are returned, and `result` is written only on success.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *result = block;
    return 0;
}

void* valloc(std::size_t size) { return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(std::size_t size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the size up to whole pages: 5000 bytes become 8192 with 4096-byte pages.
    return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
