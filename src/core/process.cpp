#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include "core/posix_file.hpp"
#include "core/text.hpp"

namespace quorvanta::process {

namespace {

using posix_file::Fd;
using Clock = std::chrono::steady_clock;

// How often a run whose program still holds no open pipe, or whose descendants keep its pipes
// open, looks again whether the program has exited.
constexpr auto LONGEST_PAUSE = std::chrono::milliseconds(20);
constexpr std::size_t READ_CHUNK = 64 * 1024;

struct Pipe {
    Fd read;
    Fd write;
};

// Moves a descriptor above the three standard ones, so that a process started without them
// open never has a pipe end replaced by the child's own standard streams.
Fd above_standard_streams(Fd fd) {
    if (!fd || fd.get() > STDERR_FILENO) return fd;
    return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    Pipe pipe{above_standard_streams(Fd(fds[0])), above_standard_streams(Fd(fds[1]))};
    if (!pipe.read || !pipe.write) throw std::system_error(errno, std::generic_category(), "pipe");
    return pipe;
}

void set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Writing to a program that has closed its input raises SIGPIPE, which would end this whole
// process. The signal is held back for this thread during the write, and one the write itself
// raised is taken out of the pending set before the thread's mask comes back.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const ssize_t written = ::write(fd, data, size);
    const int code = errno;
    if (written < 0 && code == EPIPE && !already_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = code;
    return written;
}

using Variables = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> environment_of(const std::vector<std::string>& inherit,
                                        const Variables& env) {
    std::map<std::string, std::string> values;
    for (const std::string& name : inherit) {
        if (const char* value = std::getenv(name.c_str())) values[name] = value;
    }
    for (const auto& [name, value] : env) values[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : values) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The files to try for `program`: a name holding "/" as it stands; a bare name in each folder
// of the PATH the program is given (this process's when it is given none), in order.
std::vector<std::string> candidates_for(const std::string& program,
                                        const std::vector<std::string>& environment) {
    if (program.find('/') != std::string::npos) return {program};
    std::string search;
    bool given = false;
    for (const std::string& entry : environment) {
        if (entry.starts_with("PATH=")) {
            search = entry.substr(5);
            given = true;
        }
    }
    if (!given) {
        const char* own = std::getenv("PATH");
        search = own != nullptr ? own : "/usr/local/bin:/usr/bin:/bin";
    }
    std::vector<std::string> candidates;
    std::size_t from = 0;
    while (from <= search.size()) {
        const std::size_t colon = std::min(search.find(':', from), search.size());
        // An empty entry would mean the current folder; a program is never taken from there.
        if (colon > from) candidates.push_back(search.substr(from, colon - from) + "/" + program);
        from = colon + 1;
    }
    return candidates;
}

// Everything the new process needs, made before the fork: between fork and exec the child
// only makes system calls, since another thread may hold a lock it would wait on for ever.
struct StartPlan {
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<std::string> candidates;
    std::optional<std::string> working_directory;
    std::optional<std::uint64_t> memory_limit;
    bool new_session = false;
    int input = -1;
    int output = -1;
    int errors = -1;
};

StartPlan plan_start(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& inherit, const Variables& env,
                     const std::optional<std::filesystem::path>& working_directory) {
    StartPlan plan;
    plan.argv_text.push_back(program.string());
    plan.argv_text.insert(plan.argv_text.end(), args.begin(), args.end());
    plan.env_text = environment_of(inherit, env);
    plan.candidates = candidates_for(program.string(), plan.env_text);
    if (working_directory) plan.working_directory = working_directory->string();
    return plan;
}

// In the child: sets up the process and replaces it with the program, or reports why it
// could not through `report` and exits.
[[noreturn]] void become_program(const StartPlan& plan, char* const* argv, char* const* envp,
                                 int report) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        ::sigaction(signal_number, &standard, nullptr);  // refused for the few that cannot change
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int code = 0;
    const bool set_up = (plan.new_session ? ::setsid() >= 0 : ::setpgid(0, 0) == 0) &&
                        ::dup2(plan.input, STDIN_FILENO) >= 0 &&
                        ::dup2(plan.output, STDOUT_FILENO) >= 0 &&
                        ::dup2(plan.errors, STDERR_FILENO) >= 0 &&
                        (!plan.working_directory || ::chdir(plan.working_directory->c_str()) == 0);
    if (!set_up) code = errno;
    if (set_up && plan.memory_limit) {
        const rlimit limit{static_cast<rlim_t>(*plan.memory_limit),
                           static_cast<rlim_t>(*plan.memory_limit)};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) code = errno;
    }
    if (code == 0) {
        code = ENOENT;
        for (const std::string& candidate : plan.candidates) {
            ::execve(candidate.c_str(), argv, envp);
            // A folder of the search path without the program, or one the program may not be
            // run from, sends the search on; any other failure ends it.
            if (errno == EACCES) {
                code = EACCES;
            } else if (errno != ENOENT && errno != ENOTDIR) {
                code = errno;
                break;
            }
        }
    }
    [[maybe_unused]] const ssize_t reported = ::write(report, &code, sizeof code);
    ::_exit(127);
}

// Forks and execs the plan. Returns the new process id once the program runs; throws
// ProcessError (and leaves no child behind) when it could not be started.
pid_t start(StartPlan& plan) {
    const std::vector<char*> argv = pointers_to(plan.argv_text);
    const std::vector<char*> envp = pointers_to(plan.env_text);
    Pipe report = make_pipe();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) become_program(plan, argv.data(), envp.data(), report.write.get());
    report.write.reset();
    int code = 0;
    ssize_t got = 0;
    do {
        got = ::read(report.read.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return pid;  // the report pipe closed on exec: the program runs
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessError("Could not start " + plan.argv_text[0] + ": " + std::strerror(code));
}

// The started program; a run that ends early by an exception kills and reaps it.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (exited_) return;
        kill_group();
        (void)reap(/*block=*/true);
    }

    bool exited() const { return exited_; }
    const rusage& usage() const { return usage_; }
    int exit_code() const {
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    void kill_group() const { ::killpg(pid_, SIGKILL); }

    // True once the program has exited; `block` waits for that.
    bool reap(bool block) {
        if (exited_) return true;
        while (true) {
            const pid_t got = ::wait4(pid_, &status_, block ? 0 : WNOHANG, &usage_);
            if (got == pid_) {
                exited_ = true;
                return true;
            }
            if (got == 0) return false;
            if (errno == EINTR) continue;
            // Nothing left to wait for (someone else reaped it): treat it as gone.
            exited_ = true;
            status_ = 0;
            return true;
        }
    }

private:
    pid_t pid_;
    bool exited_ = false;
    int status_ = 0;
    rusage usage_{};
};

// One captured stream: reads what is there; closes at the end of the stream or on an error.
void read_available(Fd& fd, std::string& into) {
    char buffer[READ_CHUNK];
    while (fd) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.reset();
    }
}

}  // namespace

Result run(const Command& command) {
    Pipe input = make_pipe();
    Pipe output = make_pipe();
    Pipe errors = make_pipe();
    StartPlan plan = plan_start(command.program, command.args, command.inherit, command.env,
                                command.working_directory);
    plan.memory_limit = command.memory_limit;
    plan.input = input.read.get();
    plan.output = output.write.get();
    plan.errors = errors.write.get();

    const auto started = Clock::now();
    const pid_t pid = start(plan);
    Child child(pid);
    input.read.reset();
    output.write.reset();
    errors.write.reset();
    set_nonblocking(input.write);
    set_nonblocking(output.read);
    set_nonblocking(errors.read);

    const std::optional<Clock::time_point> deadline =
        command.timeout ? std::optional(started + *command.timeout) : std::nullopt;
    std::string_view pending_input = command.input;
    if (pending_input.empty()) input.write.reset();
    std::string out_bytes, err_bytes;
    Result result;
    auto pause = std::chrono::milliseconds(1);

    while (!child.reap(/*block=*/false)) {
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            child.kill_group();
            child.reap(/*block=*/true);
            result.timed_out = true;
            break;
        }
        pollfd watched[3];
        nfds_t count = 0;
        if (input.write) watched[count++] = {input.write.get(), POLLOUT, 0};
        if (output.read) watched[count++] = {output.read.get(), POLLIN, 0};
        if (errors.read) watched[count++] = {errors.read.get(), POLLIN, 0};
        if (count == 0 && !deadline) {
            child.reap(/*block=*/true);
            break;
        }
        // With pipes open, wake on their activity; with none, look again after a pause that
        // grows, so that an exit right after the pipes closed is seen at once.
        auto wait = count == 0 ? pause : LONGEST_PAUSE;
        if (count == 0) pause = std::min(pause * 2, std::chrono::milliseconds(LONGEST_PAUSE));
        if (deadline) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        const int ready = ::poll(watched, count, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0) continue;
            if (watched[i].fd == input.write.get()) {
                const ssize_t n = write_without_sigpipe(input.write.get(), pending_input.data(),
                                                        pending_input.size());
                if (n > 0) pending_input.remove_prefix(static_cast<std::size_t>(n));
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) {
                    input.write.reset();
                }
            } else if (watched[i].fd == output.read.get()) {
                read_available(output.read, out_bytes);
            } else {
                read_available(errors.read, err_bytes);
            }
        }
        if (command.output_limit && out_bytes.size() + err_bytes.size() > *command.output_limit) {
            child.kill_group();
            child.reap(/*block=*/true);
            result.output_exceeded = true;
            break;
        }
    }
    result.elapsed = Clock::now() - started;
    if (result.output_exceeded) {
        // Only what came before the limit is kept, standard output first.
        out_bytes.resize(std::min(out_bytes.size(), *command.output_limit));
        err_bytes.resize(std::min(err_bytes.size(), *command.output_limit - out_bytes.size()));
    } else {
        // What the program wrote before it exited is in the pipes; take it without waiting for
        // descendants that may still hold them open.
        read_available(output.read, out_bytes);
        read_available(errors.read, err_bytes);
    }

    result.exit_code = child.exit_code();
    result.peak_memory_kib = child.usage().ru_maxrss;  // Linux reports kilobytes
    result.output = text::sanitize_utf8(out_bytes);
    result.errors = text::sanitize_utf8(err_bytes);
    return result;
}

pid_t launch(const Launch& launch) {
    const Fd input = above_standard_streams(Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    const Fd output = above_standard_streams(
        Fd(::open(launch.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
    if (!input || !output) {
        throw ProcessError("Could not start " + launch.program.string() + ": " +
                           std::strerror(errno));
    }
    StartPlan plan = plan_start(launch.program, launch.args, launch.inherit, launch.env,
                                launch.working_directory);
    plan.new_session = true;
    plan.input = input.get();
    plan.output = output.get();
    plan.errors = output.get();
    return start(plan);
}

}  // namespace quorvanta::process
