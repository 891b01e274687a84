#include "core/secret.hpp"

#include <utility>

namespace vorrel::core {

Secret::Secret(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_.swap(other.bytes_);
    }
    return *this;
}

void Secret::append(std::string_view bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

void Secret::resize(std::size_t size) {
    if (size < bytes_.size()) platform::crypto::wipe(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
}

void Secret::clear() {
    // The whole capacity: a byte beyond the size may still hold what a shrink left there.
    platform::crypto::wipe(bytes_.data(), bytes_.capacity());
    std::vector<char, WipingAllocator<char>>().swap(bytes_);
}

}  // namespace vorrel::core
