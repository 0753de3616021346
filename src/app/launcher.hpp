#pragma once
/// The packaged edition's launcher: prepares the per-user data folder and environment, lets a
/// staged installer take over, reuses a running server, opens the browser once the server
/// answers, and otherwise becomes the server.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "shell/config.hpp"
#include "updates/packaged/installer_start.hpp"

namespace quorvanta::app {

/// Settings handed to the staged-installer step.
struct InstallerSettings {
    std::filesystem::path update_dir;
    std::filesystem::path public_key_path;
    std::string manifest_url;
    std::int64_t max_download_bytes = 786432000;
};

/// What the launcher needs from the computer; tests replace each piece.
struct LauncherPlatform {
    /// Reads and sets environment variables of this process.
    std::function<std::optional<std::string>(const std::string&)> get_env;
    std::function<void(const std::string&, const std::string&)> set_env;
    /// True when a GET of the address answers below 400 within the time-out (redirects followed).
    std::function<bool(const std::string& url, std::chrono::milliseconds timeout)> answers;
    /// Opens the default web browser at the address.
    std::function<void(const std::string& url)> open_browser;
    /// Starts a staged installer when one is pending; true when it started one.
    std::function<bool(const InstallerSettings&)> launch_pending_installer;
    /// Builds the application and serves it (the server entry).
    std::function<void()> serve;
    std::function<void(std::chrono::milliseconds)> sleep;
    /// Whether the readiness thread runs detached (the real launcher) or is joined (tests).
    bool join_readiness = false;
};

/*
** The staged-installer step of a real start: the packaged edition's hand-over with exactly the
** settings given, the running version read from the installation's version file, the installer
** started through `starter`. True when it started one. Throws PackagedUpdateError (also when the
** version file cannot be read), which the launcher ignores.
*/
bool hand_over_to_installer(const InstallerSettings& settings,
                            const std::filesystem::path& install_root,
                            updates::packaged::InstallerStarter& starter);

/// The platform of a real start: this process's environment, HTTP probes, the system browser.
LauncherPlatform system_launcher_platform(std::filesystem::path install_root);

/// Runs the launcher; returns 0 on every path that returns. Throws StartupError when Windows
/// did not provide LOCALAPPDATA.
int launcher_main(LauncherPlatform& platform, const std::filesystem::path& install_root);

}  // namespace quorvanta::app
