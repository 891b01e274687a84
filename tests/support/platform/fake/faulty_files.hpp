#pragma once
// A Files decorator that counts the operations that change the disk and makes a chosen one
// fail, for proving that an interrupted run loses nothing.

#include <functional>
#include <string>

#include "platform/files.hpp"

namespace vorrel::platform::fake {

// Thrown to stand for the death of the process at an operation. Code that catches every
// failure must let it through (see rethrowIfCrash).
struct SimulatedCrash {};

class FaultyFiles : public Files {
public:
    enum class Mode { none, once, fromThenOn, crash };

    explicit FaultyFiles(Files& inner) : inner_(inner) {}

    // Operation number `k` (1-based, counting mutations only) fails as `mode` says.
    void failAt(int k, Mode mode) {
        failAt_ = k;
        mode_ = mode;
    }
    void reset() {
        count_ = 0;
        failAt_ = 0;
        mode_ = Mode::none;
    }
    int mutations() const { return count_; }
    // Called with a description of each counted operation, before it runs.
    std::function<void(const std::string&)> onMutation;

    using Files::read;
    std::string read(const Path& path, std::size_t limit) override { return inner_.read(path, limit); }
    void writeAtomically(const Path& path, const std::string& bytes, unsigned mode) override {
        mutate("write " + path.string());
        inner_.writeAtomically(path, bytes, mode);
    }
    void move(const Path& from, const Path& to) override {
        mutate("move " + from.string());
        inner_.move(from, to);
    }
    void createDirectories(const Path& path, unsigned mode) override {
        if (inner_.isDirectory(path)) return;  // nothing would change
        mutate("mkdir " + path.string());
        inner_.createDirectories(path, mode);
    }
    void setMode(const Path& path, unsigned mode) override {
        mutate("chmod " + path.string());
        inner_.setMode(path, mode);
    }
    Path resolveSymlinks(const Path& path) override { return inner_.resolveSymlinks(path); }
    bool exists(const Path& path) override { return inner_.exists(path); }
    std::optional<FileStamp> stamp(const Path& path) override { return inner_.stamp(path); }
    bool isDirectory(const Path& path) override { return inner_.isDirectory(path); }
    std::vector<std::string> list(const Path& directory) override { return inner_.list(directory); }
    void remove(const Path& path) override {
        mutate("remove " + path.string());
        inner_.remove(path);
    }
    void removeAll(const Path& path) override {
        mutate("remove " + path.string());
        inner_.removeAll(path);
    }
    LockOutcome lock(const Path& path, bool wait, std::unique_ptr<HeldLock>& held) override {
        return inner_.lock(path, wait, held);
    }

private:
    void mutate(const std::string& what) {
        ++count_;
        if (onMutation) onMutation(what);
        const bool hit = mode_ == Mode::fromThenOn ? count_ >= failAt_ && failAt_ > 0 : count_ == failAt_;
        if (!hit || mode_ == Mode::none) return;
        if (mode_ == Mode::crash) throw SimulatedCrash{};
        throw FileError("injected failure at " + what);
    }

    Files& inner_;
    int count_ = 0;
    int failAt_ = 0;
    Mode mode_ = Mode::none;
};

}  // namespace vorrel::platform::fake
