#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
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

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    return {Fd(fds[0]), Fd(fds[1])};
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

std::vector<std::string> environment_of(const Command& command) {
    std::map<std::string, std::string> values;
    for (const std::string& name : command.inherit) {
        if (const char* value = std::getenv(name.c_str())) values[name] = value;
    }
    for (const auto& [name, value] : command.env) values[name] = value;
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

class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // The program leads a new process group, so a time-out can kill everything it started, and
    // begins with default signal handling and nothing blocked, whatever this process set up.
    void prepare(const Fd& input, const Fd& output, const Fd& errors) {
        sigset_t all;
        sigfillset(&all);
        sigset_t none;
        sigemptyset(&none);
        const bool ok =
            posix_spawn_file_actions_adddup2(&actions_, input.get(), STDIN_FILENO) == 0 &&
            posix_spawn_file_actions_adddup2(&actions_, output.get(), STDOUT_FILENO) == 0 &&
            posix_spawn_file_actions_adddup2(&actions_, errors.get(), STDERR_FILENO) == 0 &&
            posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                       POSIX_SPAWN_SETSIGMASK) == 0 &&
            posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
            posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
            posix_spawnattr_setsigmask(&attributes_, &none) == 0;
        if (!ok) throw std::system_error(ENOMEM, std::generic_category(), "posix_spawn settings");
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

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
    SpawnSettings settings;
    settings.prepare(input.read, output.write, errors.write);

    std::vector<std::string> argv_text{command.program.string()};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_text = environment_of(command);
    const std::vector<char*> argv = pointers_to(argv_text);
    const std::vector<char*> envp = pointers_to(env_text);

    const bool search_path = command.program.string().find('/') == std::string::npos;
    const auto started = Clock::now();
    pid_t pid = 0;
    const int failed = search_path ? ::posix_spawnp(&pid, argv_text[0].c_str(), settings.actions(),
                                                    settings.attributes(), argv.data(), envp.data())
                                   : ::posix_spawn(&pid, argv_text[0].c_str(), settings.actions(),
                                                   settings.attributes(), argv.data(), envp.data());
    if (failed != 0) {
        throw ProcessError("Could not start " + argv_text[0] + ": " + std::strerror(failed));
    }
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
    }
    result.elapsed = Clock::now() - started;
    // What the program wrote before it exited is in the pipes; take it without waiting for
    // descendants that may still hold them open.
    read_available(output.read, out_bytes);
    read_available(errors.read, err_bytes);

    result.exit_code = child.exit_code();
    result.peak_memory_kib = child.usage().ru_maxrss;  // Linux reports kilobytes
    result.output = text::sanitize_utf8(out_bytes);
    result.errors = text::sanitize_utf8(err_bytes);
    return result;
}

}  // namespace quorvanta::process
