#include "testing/test_context.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vorrel::testing {

namespace {

// The name of the test this process runs: CTest starts one process per test with its
// "--gtest_filter=Suite.Name"; a process run by hand is named "process".
std::string runningTestName() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string flag = "--gtest_filter=";
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        const std::string argument = all.substr(start, end - start);
        if (argument.rfind(flag, 0) == 0) {
            std::string name = argument.substr(flag.size());
            for (char& c : name)
                if (c == '/' || c == '*') c = '_';
            return name;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "process";
}

// With VORREL_TEST_TREE_DUMP set to a folder, every TestMac leaves a copy of its home there when
// it ends (as "<test>#<n>"), so that the files a change of the agent leaves behind can be
// compared with those of the unchanged agent for the same tests.
void dumpHome(const platform::Path& home) {
    const char* folder = std::getenv("VORREL_TEST_TREE_DUMP");
    if (folder == nullptr || *folder == '\0') return;
    static int made = 0;
    const platform::Path target = platform::Path(folder) / (runningTestName() + "#" + std::to_string(made++));
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::remove_all(target, ignored);
    fs::create_directories(target, ignored);
    // Beside the copy, every entry's type, mode and size; files too large to copy (a sparse
    // document of gigabytes) are listed only.
    std::ofstream listing(target.string() + ".entries");
    for (auto it = fs::recursive_directory_iterator(home, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        const fs::path relative = it->path().lexically_relative(home);
        const auto status = it->symlink_status(ignored);
        const auto mode = static_cast<unsigned>(status.permissions()) & 07777U;
        listing << relative.string() << ' ' << static_cast<int>(status.type()) << ' ' << std::oct << mode << std::dec;
        if (fs::is_regular_file(status)) {
            const auto size = it->file_size(ignored);
            listing << ' ' << size;
            if (size <= 64U * 1024U * 1024U) {
                fs::create_directories((target / relative).parent_path(), ignored);
                fs::copy_file(it->path(), target / relative, ignored);
            }
        } else if (fs::is_symlink(status)) {
            listing << " -> " << fs::read_symlink(it->path(), ignored).string();
        }
        listing << '\n';
    }
}

}  // namespace

TestMac::TestMac()
    : home(root.path() / "home"), systemRoot(root.path() / "system"), temporary(root.path() / "tmp"),
      executable(root.path() / "bin" / "vorrel-certificates") {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(systemRoot);
    std::filesystem::create_directories(temporary);
}

TestMac::~TestMac() { dumpHome(home); }

core::Context& TestMac::context() {
    if (!context_) {
        platform::Services services{files,        *children,  *processes, *applications,
                                    *keychain,    *codeSigning, terminal, clock};
        // Short deadlines; the fake clock makes them cost nothing anyway.
        core::Limits limits;
        limits.requestTimeout = std::chrono::seconds(5);
        limits.requestWait = std::chrono::seconds(6);
        context_ = std::make_unique<core::Context>(services, *panel, home, systemRoot, executable, temporary, userId, limits);
    }
    return *context_;
}

platform::fake::RecordingChildProcess& TestMac::recordedChildren() {
    return dynamic_cast<platform::fake::RecordingChildProcess&>(*children);
}
platform::fake::FakeProcessTable& TestMac::fakeProcesses() { return dynamic_cast<platform::fake::FakeProcessTable&>(*processes); }
platform::fake::FakeRunningApplications& TestMac::fakeApplications() {
    return dynamic_cast<platform::fake::FakeRunningApplications&>(*applications);
}
platform::fake::FakeCodeSigning& TestMac::fakeCodeSigning() {
    return dynamic_cast<platform::fake::FakeCodeSigning&>(*codeSigning);
}
panel::FakeClient& TestMac::fakePanel() { return dynamic_cast<panel::FakeClient&>(*panel); }

}  // namespace vorrel::testing
