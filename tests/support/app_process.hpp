#pragma once
/// The built `app` (QUORVANTA_APP_BINARY) started as a process of its own, for tests of what
/// only the real server shows: its listening socket, its request threads, its exit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorvanta {

class AppProcess {
public:
    /*
    ** Starts `app` with `args` on the data folder, with an environment of its own: the data
    ** folder, a home inside it, the sanitizer settings of this test run and `extra_env`
    ** ("NAME=value"). `program` stands in for `app` when given (a test build of it). Throws
    ** std::runtime_error when it cannot be started.
    */
    AppProcess(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {},
               const std::filesystem::path& program = {});
    /// Stops a process that still runs (SIGTERM, then SIGKILL).
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    /// Ends the process at once with SIGKILL, as a crash or a power cut would, and reaps it.
    void kill_now();
    /// Its exit status once it ended within `limit` (-1 when a signal ended it).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    /// True once GET /health on the port answers 200 within `limit` while the process runs.
    bool wait_until_serving(int port, std::chrono::milliseconds limit);
    std::string standard_error() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    TempDir capture_;
};

}  // namespace quorvanta
