// HOME and the XDG folders of a test process in a temporary folder, so a test never reads or
// writes the developer's own settings, keyring or sockets.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace kxtest {

class TempHome {
public:
    // Points HOME and the XDG folders of this process (and its children) at a new folder.
    TempHome() {
        char pattern[] = "/tmp/kx-home-XXXXXX";
        root_ = mkdtemp(pattern);
        for (const char *sub : {"home", "data", "config", "cache", "run"})
            std::filesystem::create_directories(root_ / sub);
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        unsetenv("DISPLAY");  // no unlock prompt can appear
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path &root() const { return root_; }
    std::filesystem::path data() const { return root_ / "data"; }

private:
    std::filesystem::path root_;
};

}  // namespace kxtest
