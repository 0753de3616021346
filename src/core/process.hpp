#pragma once
/// The one way outside programs are run: an argument vector (never a shell), an allow-listed
/// environment, standard input from a text, standard output and error captured while both are
/// read together, and a time-out that kills the program's whole process group. Programs that
/// must outlive the call are started detached, in a session of their own.

#include <sys/types.h>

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
    /// A path (any name holding "/"), tried as it stands; or a bare name looked up on the PATH
    /// the program is given, or this process's PATH when it is given none.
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
    /// The folder the program starts in; none keeps this process's.
    std::optional<std::filesystem::path> working_directory{};
    /// The most bytes of standard output and error together the run takes; a program that
    /// writes more is killed with its whole process group.
    std::optional<std::size_t> output_limit{};
    /// The most address space, in bytes, the program may map.
    std::optional<std::uint64_t> memory_limit{};
};

/// How a run ended.
struct Result {
    /// The exit status; 128 plus the signal number when a signal ended the program.
    int exit_code = 0;
    /// True when the time-out ended the run (the whole process group was killed).
    bool timed_out = false;
    /// True when the output limit ended the run (the whole process group was killed); the
    /// output holds what came before the limit.
    bool output_exceeded = false;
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

/// A program started to run on by itself.
struct Launch {
    /// Looked up as Command::program is.
    std::filesystem::path program{};
    std::vector<std::string> args{};
    /// The environment, allow-listed as Command's is.
    std::vector<std::string> inherit{};
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::filesystem::path> working_directory{};
    /// Standard output and error are appended here (created owner-only when missing).
    std::filesystem::path output_file = "/dev/null";
};

/*
** Starts `launch` in a session of its own with standard input from /dev/null, and returns its
** process id without waiting. The caller reaps it (waitpid). Throws ProcessError when the
** program cannot be started or the output file cannot be opened.
*/
pid_t launch(const Launch& launch);

}  // namespace quorvanta::process
