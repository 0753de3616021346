/*
 * Starts the packaged application for a desktop user. launcher_main fills in missing environment
 * settings, then tries three ways on in order: hand over to a staged installer, open the browser
 * on a server that already answers, or serve in this process. Serving keeps the calling thread, so
 * a second thread polls the address and opens the browser once it answers. Environment, probing,
 * browser, sleeping and serving go through the LauncherPlatform callables, so each can be
 * replaced.
 */
#include "app/launcher.hpp"

#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "shell/config.hpp"
#include "shell/route_helpers.hpp"
#include "shell/version_file.hpp"
#include "updates/packaged/packaged_updates.hpp"

namespace quorvanta::app {

namespace {

// The pauses alone add up to 80 times 250 ms, or 20 seconds; tries that run into the time-out make
// the wait longer.
constexpr int READINESS_TRIES = 80;
constexpr auto ALREADY_RUNNING_TIMEOUT = std::chrono::milliseconds(750);
constexpr auto READINESS_TIMEOUT = std::chrono::milliseconds(500);
constexpr auto READINESS_PAUSE = std::chrono::milliseconds(250);

// A GET that follows redirects on the local server.
bool local_answers(const std::string& url, std::chrono::milliseconds timeout) {
    // The search for the path starts after "://", so the scheme's slashes are not taken for it.
    // What stands before the path slash names the server and the rest is requested; without a
    // path, "/" is.
    const auto scheme_end = url.find("://");
    const auto path_start = url.find('/', scheme_end + 3);
    httplib::Client client(url.substr(0, path_start));
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_follow_location(true);
    const auto res = client.Get(path_start == std::string::npos ? "/" : url.substr(path_start));
    return res && res->status < 400;
}

// What the desktop's opener needs to find the owner's session and browser; the server's own
// settings and secrets stay behind.
// clang-format off
const std::vector<std::string> BROWSER_OPENER_ENV = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "DISPLAY", "WAYLAND_DISPLAY",
    "XAUTHORITY", "BROWSER", "DBUS_SESSION_BUS_ADDRESS", "DESKTOP_SESSION", "XDG_RUNTIME_DIR",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS", "XDG_DATA_HOME",
    "XDG_CONFIG_DIRS", "XDG_CONFIG_HOME", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
    "WSL_DISTRO_NAME", "WSL_INTEROP"};
// clang-format on

/*
** Hands the address to the desktop's opener as one argument (no shell) and waits for the opener,
** not for the browser it starts. A failure to start it, and what it says when it fails, go to
** standard error.
*/
void open_in_browser(const std::string& url) {
    try {
        const process::Result opened =
            process::run({.program = "xdg-open", .args = {url}, .inherit = BROWSER_OPENER_ENV});
        if (opened.exit_code != 0 && !opened.errors.empty()) std::cerr << opened.errors;
    } catch (const std::exception& e) {
        // The readiness thread must not end the launcher because no browser could be opened.
        std::cerr << e.what() << std::endl;
    }
}

// A variable that is set keeps its value, even an empty one, because only an absent one is filled
// in.
void set_default(LauncherPlatform& platform, const std::string& name, const std::string& value) {
    if (!platform.get_env(name)) platform.set_env(name, value);
}

}  // namespace

bool hand_over_to_installer(const InstallerSettings& settings,
                            const std::filesystem::path& install_root,
                            updates::packaged::InstallerStarter& starter) {
    const shell::VersionFileRead running =
        shell::read_version_file(install_root / shell::VERSION_FILENAME);
    // launcher_main swallows this error, so an unreadable version file skips the installer step
    // and the start goes on.
    if (running.outcome != shell::VersionFileRead::Outcome::ok) {
        throw PackagedUpdateError("The installed Quorvanta version file could not be read.");
    }
    Config config;
    config.set("UPDATE_DIR", settings.update_dir.string());
    config.set("UPDATE_PUBLIC_KEY_PATH", settings.public_key_path.string());
    config.set("PACKAGED_UPDATE_MANIFEST_URL", settings.manifest_url);
    config.set("PACKAGED_INSTALLER_MAX_DOWNLOAD_BYTES", settings.max_download_bytes);
    config.set("APPLICATION_VERSION", running.version);
    return updates::packaged::launch_pending_installer(config, starter);
}

LauncherPlatform system_launcher_platform(std::filesystem::path install_root) {
    LauncherPlatform platform;
    platform.get_env = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    platform.set_env = [](const std::string& name, const std::string& value) {
        // The 1 makes setenv replace an existing value; keeping one is set_default's task.
        setenv(name.c_str(), value.c_str(), 1);
    };
    platform.answers = local_answers;
    platform.open_browser = open_in_browser;
    // Captures the folder by value, because the callable outlives this function's parameter.
    platform.launch_pending_installer = [install_root](const InstallerSettings& settings) {
        updates::packaged::SystemInstallerStarter starter;
        return hand_over_to_installer(settings, install_root, starter);
    };
    platform.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // serve is still empty here; the caller must assign it before launcher_main reaches it, since
    // calling an empty std::function throws std::bad_function_call.
    return platform;
}

int launcher_main(LauncherPlatform& platform, const std::filesystem::path& install_root) {
    const std::string local_app_data = text::trim(platform.get_env("LOCALAPPDATA").value_or(""));
    if (local_app_data.empty()) throw StartupError("Windows did not provide LOCALAPPDATA.");
    const std::filesystem::path data_root = std::filesystem::path(local_app_data) / "Quorvanta";
    std::filesystem::create_directories(data_root);

    const std::string public_key = (install_root / "release-public-key.pem").string();
    // The defaults go in before the port and manifest settings are read back, so the launcher and
    // whatever serve starts later in this process see the same values.
    set_default(platform, "FINANCE_DATA_DIR", data_root.string());
    set_default(platform, "FINANCE_HOST", "127.0.0.1");
    set_default(platform, "FINANCE_PORT", "7337");
    set_default(platform, "FINANCE_PACKAGED_INSTALL", "1");
    set_default(platform, "FINANCE_PACKAGED_UPDATE_MANIFEST_URL",
                std::string(DEFAULT_PACKAGED_UPDATE_MANIFEST_URL));
    set_default(platform, "FINANCE_UPDATE_PUBLIC_KEY_PATH", public_key);

    const auto port = parse_whole_number(platform.get_env("FINANCE_PORT").value_or("7337"));
    if (!port) throw StartupError("FINANCE_PORT must be a whole number.");

    InstallerSettings installer{
        data_root / "updates", public_key,
        platform.get_env("FINANCE_PACKAGED_UPDATE_MANIFEST_URL").value_or(""), 786432000};
    try {
        // Comes before the probe and before serving, so once an installer has started, this
        // process neither opens a browser nor becomes the server.
        if (platform.launch_pending_installer(installer)) return 0;
    } catch (const PackagedUpdateError&) {
        // A broken staged installer must not keep the owner out of the application.
    }

    const std::string address = "http://127.0.0.1:" + std::to_string(*port) + "/";
    if (platform.answers(address, ALREADY_RUNNING_TIMEOUT)) {
        platform.open_browser(address);
        return 0;
    }

    // The thread copies the address but refers to the platform, so when detached it needs the
    // platform to outlive it. After the last failed try it ends without opening a browser.
    std::thread readiness([&platform, address] {
        for (int attempt = 0; attempt < READINESS_TRIES; ++attempt) {
            if (platform.answers(address, READINESS_TIMEOUT)) {
                platform.open_browser(address);
                return;
            }
            platform.sleep(READINESS_PAUSE);
        }
    });
    // Joined, the polling ends before serve is called; detached, it runs alongside serve, which is
    // what lets it see this process's server come up.
    if (platform.join_readiness) {
        readiness.join();
    } else {
        readiness.detach();
    }
    platform.serve();
    return 0;
}

}  // namespace quorvanta::app
