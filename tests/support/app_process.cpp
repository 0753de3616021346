/*
 * Runs the server binary as a child process and follows it until it is reaped. The constructor
 * spawns it with a hand-built environment and sends both output streams to files in capture_; the
 * waiting methods then poll it. They share status_: once it is set the child has been reaped, and
 * pid_ must not be signalled or waited for again, because the system may reuse the number.
 */
#include "support/app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/raw_http.hpp"

namespace quorvanta {

AppProcess::AppProcess(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env,
                       const std::filesystem::path& program) {
    const char* built_app = std::getenv("QUORVANTA_APP_BINARY");
    if (program.empty() && built_app == nullptr) {
        throw std::runtime_error("QUORVANTA_APP_BINARY is not set");
    }
    // built_app can be null here only when program was given, and then it is not read.
    const std::string chosen = program.empty() ? std::string(built_app) : program.string();
    const char* binary = chosen.c_str();
    std::vector<std::string> env = {"FINANCE_DATA_DIR=" + data_dir.string(),
                                    "HOME=" + data_dir.string(), "PATH=/usr/bin:/bin",
                                    "FINANCE_AUTO_UPDATE=0"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    // posix_spawn wants null-terminated arrays of mutable pointers. These point into argv and env,
    // so neither vector may change from here to the spawn.
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (capture_.path() / "stdout").string();
    const std::string err = (capture_.path() / "stderr").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, binary, &actions, nullptr, argv_c.data(), env_c.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno. Throwing here also keeps the
    // destructor from running, which matters because pid_ could still be -1, and kill takes -1 as
    // every process it may signal.
    if (spawned != 0) throw std::runtime_error(std::string("could not start ") + binary);
}

AppProcess::~AppProcess() {
    if (status_) return;
    ::kill(pid_, SIGTERM);
    // A successful wait also reaps the child, so the blocking waitpid below is needed only after
    // SIGKILL.
    if (!wait_for_exit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void AppProcess::kill_now() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Marks the child as reaped, so the destructor and later waits leave the pid alone.
    status_ = -1;
}

std::optional<int> AppProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A child can be reaped only once, so later calls answer from status_. A limit of 0 still
    // makes one waitpid check before the deadline ends the loop.
    while (!status_) {
        int wait_status = 0;
        const pid_t done = ::waitpid(pid_, &wait_status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return status_;
}

bool AppProcess::wait_until_serving(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked on each round, so a server that dies during startup ends the wait at once
        // instead of using up the limit.
        if (wait_for_exit(std::chrono::milliseconds(0))) return false;
        try {
            RawConnection connection(port, std::chrono::seconds(2));
            connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            const auto answer = connection.answer();
            if (answer && answer->status == 200) return true;
        } catch (const std::runtime_error&) {
            // Not listening yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string AppProcess::standard_error() const {
    std::ifstream in(capture_.path() / "stderr", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quorvanta
