#include "app/update_start.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/process.hpp"
#include "shell/route_helpers.hpp"
#include "updates/release_version.hpp"
#include "updates/update_apply.hpp"
#include "updates/update_error.hpp"
#include "updates/update_paths.hpp"
#include "updates/update_rollback.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::app {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto STOP_GRACE = std::chrono::seconds(10);

// What the server needs of this process's environment besides its own FINANCE_* settings: the
// owner's session, locale and tools, and the sanitizer settings of a checked build.
// clang-format off
const std::vector<std::string> SERVER_ENV = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE",
    "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "TZ", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY",
    "XAUTHORITY", "BROWSER", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_DIRS",
    "XDG_DATA_HOME", "XDG_CONFIG_DIRS", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "WSL_DISTRO_NAME",
    "WSL_INTEROP", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
// clang-format on

// The signals the bootstrap passes on to the server it serves.
sigset_t forwarded_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    return set;
}

// The forwarded signals are held for the whole start, and taken one at a time while the
// bootstrap waits on the server. A started program begins with no signal held.
class HeldSignals {
public:
    HeldSignals() : set_(forwarded_signals()) { ::sigprocmask(SIG_BLOCK, &set_, &previous_); }
    ~HeldSignals() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    /// The next held signal within `limit`, or 0.
    int next(std::chrono::milliseconds limit) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
        const timespec wait{static_cast<time_t>(seconds.count()),
                            static_cast<long>((limit - seconds).count() * 1000000)};
        const int signal = ::sigtimedwait(&set_, nullptr, &wait);
        return signal > 0 ? signal : 0;
    }

private:
    sigset_t set_;
    sigset_t previous_{};
};

// A started server: its process (and process group) id, or none.
struct Server {
    pid_t pid = -1;
    std::optional<int> exit_status;

    bool running() {
        if (pid <= 0 || exit_status) return false;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
};

std::string env_or(const Environment& env, const std::string& name, const std::string& fallback) {
    const auto it = env.find(name);
    return it == env.end() || it->second.empty() ? fallback : it->second;
}

Server start_server(const fs::path& root, const fs::path& data, const Environment& env,
                    const std::string& checkout, std::ostream& errors) {
    process::Launch launch;
    launch.program = root / "app";
    launch.working_directory = root;
    launch.output_file = "/dev/stderr";
    launch.inherit = SERVER_ENV;
    for (const auto& [name, value] : env) {
        if (name.starts_with("FINANCE_")) launch.inherit.push_back(name);
    }
    launch.env = {{"FINANCE_DATA_DIR", data.string()}, {"FINANCE_STARTUP_CHECKOUT_ID", checkout}};
    Server server;
    try {
        server.pid = process::launch(launch);
    } catch (const std::exception& e) {
        errors << "Quorvanta could not be started: " << e.what() << std::endl;
    }
    return server;
}

// Ends the server's process group: asked first, then forced.
void stop_server(Server& server) {
    if (!server.running()) return;
    ::kill(-server.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    while (server.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (server.running()) {
        ::kill(-server.pid, SIGKILL);
        int status = 0;
        ::waitpid(server.pid, &status, 0);
        server.exit_status = 128 + SIGKILL;
    }
}

bool same_version(const std::string& a, const std::string& b) {
    try {
        return updates::parse_version(a) == updates::parse_version(b);
    } catch (const updates::UpdateError&) {
        return false;
    }
}

/*
** A healthy start: GET /health answers 200 as Quorvanta, "ok", with the start-up block of this
** checkout id (a fingerprint and a known access mode) and the version just installed.
*/
bool healthy_answer(const httplib::Result& res, const std::string& checkout,
                    const std::string& version) {
    if (!res || res->status != 200) return false;
    const json answer = json::parse(res->body, nullptr, false);
    if (!answer.is_object() || answer.value("application", json()) != "quorvanta" ||
        answer.value("status", json()) != "ok") {
        return false;
    }
    const json startup = answer.value("startup", json());
    if (!startup.is_object() || startup.value("checkout_id", json()) != checkout ||
        !startup.value("profile_fingerprint", json()).is_string()) {
        return false;
    }
    const json mode = startup.value("access_mode", json());
    if (mode != "local_only" && mode != "tailscale_serve") return false;
    const json running = answer.value("application_version", json());
    return running.is_string() && same_version(running.get<std::string>(), version);
}

bool probe(Server& server, const Environment& env, const std::string& checkout,
           const std::string& version, const StartOptions& options) {
    std::string host = env_or(env, "FINANCE_HOST", "127.0.0.1");
    if (host == "localhost" || host == "LOCALHOST") host = "127.0.0.1";
    const auto port = parse_whole_number(env_or(env, "FINANCE_PORT", "7337"));
    if (!port || *port <= 0 || *port > 65535) return false;
    const auto deadline = std::chrono::steady_clock::now() + options.probe_timeout;
    while (server.running() && std::chrono::steady_clock::now() < deadline) {
        httplib::Client client(host, static_cast<int>(*port));
        client.set_connection_timeout(std::chrono::seconds(2));
        client.set_read_timeout(std::chrono::seconds(5));
        const auto res = client.Get("/health", {{"X-Quorvanta-Startup-Probe", checkout}});
        if (healthy_answer(res, checkout, version)) return true;
        std::this_thread::sleep_for(options.probe_pause);
    }
    return false;
}

// The version waiting for its health check, when an applied update waits for one.
std::optional<std::string> awaiting_version(const fs::path& root, const fs::path& data,
                                            const Environment& env) {
    const updates::UpdatePaths paths = updates::update_paths(root, data, env);
    const json state = updates::read_json(paths.in_updates("apply-state.json"));
    if (state.value("state", json()) != "awaiting_health") return std::nullopt;
    const json version = state.value("to_version", json());
    return version.is_string() ? version.get<std::string>() : std::string();
}

// Serves until the server ends, passing the held signals on to its process group.
int serve_on(Server& server, HeldSignals& signals) {
    while (server.running()) {
        if (const int signal = signals.next(std::chrono::milliseconds(500))) {
            ::kill(-server.pid, signal);
        }
    }
    return server.exit_status.value_or(1);
}

}  // namespace

int start_with_update(const fs::path& root, const fs::path& data, const Environment& env,
                      const StartOptions& options, std::ostream& errors) {
    HeldSignals signals;
    try {
        updates::apply_pending_update(root, data, env);
    } catch (const std::exception& e) {
        // A failed apply is always rolled back, so the installed version starts as it was.
        errors << e.what() << std::endl;
        updates::rollback_unconfirmed_update(root, data, env);
    }

    const std::string checkout = crypto::random_hex(16);
    Server server = start_server(root, data, env, checkout, errors);
    if (const auto version = awaiting_version(root, data, env)) {
        bool confirmed = false;
        if (probe(server, env, checkout, *version, options)) {
            try {
                confirmed = updates::confirm_applied_update(root, data, env) == "confirmed";
            } catch (const std::exception& e) {
                errors << e.what() << std::endl;
            }
        }
        if (!confirmed) {
            stop_server(server);
            updates::rollback_unconfirmed_update(root, data, env);
            server = start_server(root, data, env, crypto::random_hex(16), errors);
        }
    }
    if (server.pid <= 0) return 1;
    return serve_on(server, signals);
}

}  // namespace quorvanta::app
