#pragma once
// Timing outside programs as child processes: an argument vector and an allow-listed
// environment (never a shell), standard streams to files, wall time on the steady clock and the
// child's own peak resident memory from wait4.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvanta::bench {

/// A private folder (mode 0700, from mkdtemp) removed with everything in it at the end.
class TempFolder {
public:
    explicit TempFolder(const std::filesystem::path& parent, const std::string& prefix) {
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("Could not make a temporary folder in " + parent.string() +
                                     ": " + std::strerror(errno));
        }
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;  // a leftover temporary folder is not worth failing over
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// What to start: the program's path, its arguments and where its output goes.
struct ChildCommand {
    std::filesystem::path program;
    std::vector<std::string> args;       ///< after argv[0]
    std::vector<std::string> extra_env;  ///< NAME=value, added to the allow-listed ones
    std::filesystem::path stdout_path;   ///< created or truncated
    std::filesystem::path stderr_path;
};

/// How one run went.
struct ChildRun {
    double seconds = 0;
    double peak_mb = 0;
    int exit_status = 0;  ///< 128 + signal number when the child was killed
};

/// The whole of a small file (empty when it does not exist).
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("Could not write " + path.string());
}

/// An executable called `name` on the PATH, if there is one.
inline std::optional<std::filesystem::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

namespace detail {

// Children see only these variables of ours, so that a stray setting (LEDGER_FILE, a profile
// folder) cannot change what they do.
constexpr const char* PASSED_ENV[] = {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "TZ"};

inline std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (const char* name : PASSED_ENV) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

inline std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    void open(int fd, const char* path, int flags) {
        if (posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0600) != 0) {
            throw std::runtime_error(std::string("Could not prepare to open ") + path);
        }
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace detail

/// Starts the command, waits for it and reports its wall time, peak memory and exit status.
/// Throws when the program cannot be started at all.
inline ChildRun run_child(const ChildCommand& command) {
    detail::FileActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    actions.open(STDOUT_FILENO, command.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    actions.open(STDERR_FILENO, command.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);

    std::vector<std::string> argv{command.program.string()};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env = detail::child_environment(command.extra_env);
    const auto argv_pointers = detail::c_strings(argv);
    const auto env_pointers = detail::c_strings(env);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, command.program.c_str(), actions.get(), nullptr,
                                   argv_pointers.data(), env_pointers.data());
    if (failed != 0) {
        throw std::runtime_error("Could not start " + command.program.string() + ": " +
                                 std::strerror(failed));
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    ChildRun run;
    run.seconds = took.count();
    run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports kilobytes
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

/// Like run_child, and throws with the first line the child wrote to stderr unless it exited 0.
inline ChildRun run_checked(const ChildCommand& command, const std::string& what) {
    const ChildRun run = run_child(command);
    if (run.exit_status != 0) {
        std::string complaint = read_text(command.stderr_path);
        complaint = complaint.substr(0, complaint.find('\n'));
        throw std::runtime_error(what + " exited with status " + std::to_string(run.exit_status) +
                                 (complaint.empty() ? "" : ": " + complaint));
    }
    return run;
}

}  // namespace quorvanta::bench
