#include "core/context.hpp"

#include "build_config.hpp"

namespace vorrel::core {

Context::Context(platform::Services services, panel::Client& panelClient, const Path& homeDirectory,
                 const Path& root, const Path& ownExecutable, const Path& temporary, unsigned uid,
                 const Limits& timeLimits)
    : os(services),
      panel(panelClient),
      home(homeDirectory),
      support(homeDirectory / kSupportFolder),
      configURL(support / "config.json"),
      chromeRoot(homeDirectory / kChromeFolder),
      server(kBuildPanelURL),
      originRule(kGatewayOriginRules.front()),
      originRules(kGatewayOriginRules),
      isolatedRoot(support / "Chrome Profiles"),
      executable(ownExecutable),
      temporaryDirectory(temporary),
      userId(uid),
      systemRoot(root),
      limits(timeLimits) {}

bool Context::reachedThroughLink(const Path& folder) const {
    const Path below = folder.lexically_relative(home);
    const Path base = os.files.resolveSymlinks(home);
    if (below == ".") return false;
    if (below.empty() || *below.begin() == "..") return os.files.resolveSymlinks(folder) != folder;
    return os.files.resolveSymlinks(folder) != (base / below).lexically_normal();
}

Path Context::systemPath(const std::string& absolute) const {
    return systemRoot / std::filesystem::path(absolute).relative_path();
}

}  // namespace vorrel::core
