#pragma once
// Timing outside programs as child processes through the one process runner: an argument vector
// and an allow-listed environment (never a shell), the printed output kept in files, wall time
// on the steady clock and the child's own peak resident memory as its exit reports it.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"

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
    std::filesystem::path stdout_path;   ///< written after the run, replacing what was there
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
inline const std::vector<std::string> PASSED_ENV = {"PATH",   "HOME",   "LANG",
                                                    "LC_ALL", "TMPDIR", "TZ"};

inline std::vector<std::pair<std::string, std::string>> variables(
    const std::vector<std::string>& assignments) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& assignment : assignments) {
        const auto equals = assignment.find('=');
        pairs.emplace_back(assignment.substr(0, equals),
                           equals == std::string::npos ? "" : assignment.substr(equals + 1));
    }
    return pairs;
}

}  // namespace detail

/// Starts the command, waits for it and reports its wall time, peak memory and exit status;
/// then writes what it printed to the command's output files. Throws when the program cannot
/// be started at all.
inline ChildRun run_child(const ChildCommand& command) {
    const process::Result result = process::run({.program = command.program,
                                                 .args = command.args,
                                                 .inherit = detail::PASSED_ENV,
                                                 .env = detail::variables(command.extra_env)});
    write_text(command.stdout_path, result.output);
    write_text(command.stderr_path, result.errors);
    ChildRun run;
    run.seconds = result.elapsed.count();
    run.peak_mb = static_cast<double>(result.peak_memory_kib) / 1024.0;
    run.exit_status = result.exit_code;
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
