#pragma once
/// The one way outside programs are run: an argument vector (never a shell), an allow-listed
/// environment, standard input from a text, standard output and error captured while both are
/// read together, and a time-out that kills the program's whole process group.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvanta::process {

/// What to run.
struct Command {
    /// A path, or a bare name looked up on this process's PATH.
    std::filesystem::path program{};
    /// The arguments after the program's own name.
    std::vector<std::string> args{};
    /// Variables of this process handed on, by name, when they are set; nothing else is.
    std::vector<std::string> inherit{};
    /// Further variables as name and value (a name also inherited takes this value).
    std::vector<std::pair<std::string, std::string>> env{};
    /// Written to the program's standard input, which is then closed.
    std::string input{};
    /// How long the program may run; none waits for as long as it takes.
    std::optional<std::chrono::milliseconds> timeout{};
};

/// How a run ended.
struct Result {
    /// The exit status; 128 plus the signal number when a signal ended the program.
    int exit_code = 0;
    /// True when the time-out ended the run (the whole process group was killed).
    bool timed_out = false;
    /// Standard output and error as UTF-8, invalid bytes replaced by U+FFFD.
    std::string output;
    std::string errors;
    /// Wall time from the start until the program's exit was seen.
    std::chrono::duration<double> elapsed{};
    /// The program's own peak resident memory in KiB, as its exit reports it.
    std::int64_t peak_memory_kib = 0;
};

/// The program could not be started at all (missing, not executable).
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/*
** Runs `command` in a new process group and waits for it. The program's standard output and
** error are read until it exits (output that descendants still write after that is not waited
** for). When the time-out passes first, the whole group is killed with SIGKILL and the result
** says so. Throws ProcessError when the program cannot be started; std::system_error when a
** pipe cannot be made.
*/
Result run(const Command& command);

}  // namespace quorvanta::process
