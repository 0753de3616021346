/*
 * Starts the separate program that carries out one browser sync run, and later tells whether a
 * stored process id still belongs to that run. `launch_worker` gets program, arguments and
 * environment from `worker_command`, launches, and leaves a background thread to collect the exit.
 * Process ids are reused once collected, so `worker_process_is_current` also compares the command
 * line; it depends on the arguments that `worker_command` writes.
 */
#include "bank/browser/bank_sync_worker.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "bank/browser/browser_banks.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quorvanta::bank {

namespace fs = std::filesystem;

namespace {

// Matched anywhere in the upper-cased name, so short parts catch more than secrets: "KEY" also
// drops KEYBOARD_LAYOUT.
constexpr std::string_view SECRET_NAME_PARTS[] = {"PASSWORD", "PASSWD",     "SECRET",    "TOKEN",
                                                  "KEY",      "CREDENTIAL", "BW_SESSION"};

// Reads to the end of the stream because files under /proc report no useful size. An empty result
// means the file could not be opened, for instance because the process has gone.
std::optional<std::string> read_proc_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path executable_folder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// Waits for the worker's exit so that it never lingers as a finished child of the server.
void reap_when_done(pid_t pid) {
    // The thread is detached so the launch does not wait for the run; a wait broken by a signal is
    // started again.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

// The configured root wins, then the executable's own folder if it holds `quorvanta_app`, then the
// source root fixed at build time.
fs::path installation_root(const Config& config) {
    const std::string configured = config.str("INSTALLATION_ROOT");
    if (!configured.empty()) return configured;
    const fs::path here = executable_folder();
    std::error_code ec;
    if (!here.empty() && fs::is_directory(here / "quorvanta_app", ec)) return here;
    return fs::path(QUORVANTA_SOURCE_ROOT);
}

bool is_secret_variable_name(std::string_view name) {
    const std::string upper = text::upper(name);
    for (std::string_view part : SECRET_NAME_PARTS) {
        if (upper.find(part) != std::string::npos) return true;
    }
    return false;
}

WorkerCommand worker_command(const Config& config, std::int64_t run_id) {
    std::error_code ec;
    // The marker must be a regular file itself, not a link to one, so the worker is never started
    // on a folder that was not set up as a profile.
    const fs::path profile = fs::weakly_canonical(config.path("BANK_SYNC_PROFILE_DIR"), ec);
    if (ec || !fs::is_regular_file(fs::symlink_status(profile / PROFILE_MARKER, ec))) {
        throw BrowserSyncFileError(
            "The configured browser profile is not an initialized Quorvanta profile.");
    }
    const fs::path root = installation_root(config);
    // 1200 applies only when the key is absent; a configured 0 is passed on as 0.
    const std::int64_t timeout = config.has("BANK_SYNC_TIMEOUT_SECONDS")
                                     ? config.integer("BANK_SYNC_TIMEOUT_SECONDS")
                                     : 1200;
    const std::string browser_name = config.str("BANK_SYNC_NATIVE_BROWSER_NAME");

    WorkerCommand command;
    command.program = root / WORKER_PROGRAM;
    // The module name and `--run-id` followed by the id as an argument of its own are what
    // `worker_process_is_current` looks for, so change both places together.
    command.args = {std::string(WORKER_MODULE),
                    "--database",
                    config.str("DATABASE"),
                    "--maintenance-lock",
                    config.str("MAINTENANCE_LOCK_PATH"),
                    "--run-id",
                    std::to_string(run_id),
                    "--profile-dir",
                    profile.string(),
                    "--download-dir",
                    config.str("BANK_SYNC_DOWNLOAD_DIR"),
                    "--timeout",
                    std::to_string(timeout),
                    "--native-browser-executable",
                    config.str("BANK_SYNC_NATIVE_BROWSER_EXECUTABLE"),
                    "--native-browser-name",
                    browser_name.empty() ? std::string("Firefox") : browser_name,
                    "--native-download-dir",
                    config.str("BANK_SYNC_NATIVE_DOWNLOAD_DIR")};
    // Only names are collected here. Names that look secret are left out, and so is the unbuffered
    // variable, because its value is set explicitly below.
    for (const auto& [name, value] : process_environment()) {
        if (name == WORKER_UNBUFFERED_VARIABLE || is_secret_variable_name(name)) continue;
        command.inherit.push_back(name);
    }
    command.env = {{std::string(WORKER_UNBUFFERED_VARIABLE), "1"}};
    command.working_directory = root;
    return command;
}

pid_t launch_worker(const Config& config, std::int64_t run_id) {
    const WorkerCommand command = worker_command(config, run_id);
    process::Launch launch;
    launch.program = command.program;
    launch.args = command.args;
    launch.inherit = command.inherit;
    launch.env = command.env;
    launch.working_directory = command.working_directory;
    pid_t pid = 0;
    // Both kinds of launch failure become BrowserSyncFileError, the type `worker_command` also
    // throws, so callers handle one type.
    try {
        pid = process::launch(launch);
    } catch (const process::ProcessError& e) {
        throw BrowserSyncFileError(e.what());
    } catch (const std::system_error& e) {
        throw BrowserSyncFileError(std::string("Could not start the supervised worker: ") +
                                   e.what());
    }
    reap_when_done(pid);
    return pid;
}

bool worker_process_is_current(std::int64_t pid, std::int64_t run_id) {
    // For `kill`, zero and negative ids mean process groups, and an id above INT_MAX would change
    // its value in the cast.
    if (pid <= 0 || pid > INT_MAX) return false;
    // Signal 0 sends nothing and only asks whether the process can be signalled; a refusal counts
    // as not current.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    // A finished child that has not been reaped yet still answers the null signal.
    const auto stat = read_proc_file(proc / "stat");
    if (!stat) return false;
    // The process name stands in parentheses and may itself contain one, so the last one is used.
    // In "7 (a) b) S" it is at index 7 and the state letter at 9; Z means finished but not yet
    // collected.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z') {
        return false;
    }
    const auto cmdline = read_proc_file(proc / "cmdline");
    if (!cmdline) return false;
    std::vector<std::string> args;
    std::string current;
    // Arguments are separated by zero bytes, and an empty argument is kept so that the positions
    // stay right.
    for (char c : *cmdline) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Keeps a last argument that has no closing zero byte.
    if (!current.empty()) args.push_back(current);
    bool named = false;
    bool this_run = false;
    const std::string id = std::to_string(run_id);
    for (std::size_t i = 0; i < args.size(); ++i) {
        named |= args[i] == WORKER_MODULE;
        // Whole arguments are compared, so run 12 does not match a worker started with `--run-id
        // 123`.
        this_run |= args[i] == "--run-id" && i + 1 < args.size() && args[i + 1] == id;
    }
    return named && this_run;
}

}  // namespace quorvanta::bank
