#pragma once
// Secrets in memory: a PKCS#12 pass phrase and file, the keychain password, the body of the
// answer that carried them. A Secret owns its bytes alone (it moves, it never copies) and
// leaves none of them behind: its storage is wiped when the Secret ends, when it is moved from
// and whenever it grows, through WipingAllocator. Readers get a view, valid while the Secret
// lives unchanged.

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"

namespace vorrel::core {

// An allocator whose every block is wiped before it goes back to the heap, so that a container
// holding secret bytes leaves no copy behind when it reallocates or ends.
template <class T>
class WipingAllocator {
public:
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        platform::crypto::wipe(static_cast<void*>(block), count * sizeof(T));
        ::operator delete(static_cast<void*>(block));
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// A string whose storage is wiped (its own buffer; the bytes inside the object itself when the
// string is short are wiped with the heap block that holds the object, if that block wipes).
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view bytes);
    ~Secret() = default;  // the allocator wipes the storage as it is released
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    const char* data() const { return bytes_.data(); }
    char* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

    void append(std::string_view bytes);
    void push_back(char byte) { bytes_.push_back(byte); }
    void reserve(std::size_t size) { bytes_.reserve(size); }
    // Grows with zero bytes or shrinks; the bytes cut off are wiped.
    void resize(std::size_t size);
    // Wipes every byte held and keeps none.
    void clear();

private:
    std::vector<char, WipingAllocator<char>> bytes_;
};

}  // namespace vorrel::core
