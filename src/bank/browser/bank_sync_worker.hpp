#pragma once
/// Starting the outside bank-download worker: its fixed command line, working folder, session,
/// standard streams and filtered environment, and the check that a process id still belongs to
/// the worker of a given run.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"

namespace quorvanta::bank {

/// The argument by which the worker's command line names it.
inline constexpr std::string_view WORKER_MODULE = "quorvanta_app.bank_sync_worker";
/// The worker executable, relative to the installation root.
inline constexpr std::string_view WORKER_PROGRAM = "quorvanta_app/bank_sync_worker";
/// The variable that makes the worker write its output unbuffered.
inline constexpr std::string_view WORKER_UNBUFFERED_VARIABLE = "QUORVANTA_UNBUFFERED_OUTPUT";

/// What launch_worker starts.
struct WorkerCommand {
    std::filesystem::path program;
    std::vector<std::string> args;     ///< after the program's own name
    std::vector<std::string> inherit;  ///< the server's variables handed on, by name
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path working_directory;  ///< the installation root
};

/// The installation root: the configuration's INSTALLATION_ROOT, else the folder of the
/// running executable.
std::filesystem::path installation_root(const Config& config);

/// True for a variable whose name holds PASSWORD, PASSWD, SECRET, TOKEN, KEY, CREDENTIAL or
/// BW_SESSION in any letter case: it never reaches the worker.
bool is_secret_variable_name(std::string_view name);

/*
** The worker's command line for `run_id`: the program, then WORKER_MODULE and the options
** --database, --maintenance-lock, --run-id, --profile-dir, --download-dir, --timeout,
** --native-browser-executable, --native-browser-name and --native-download-dir, each followed
** by its value; the server's environment without secret variables, plus the unbuffered-output
** switch. Throws BrowserSyncFileError "The configured browser profile is not an initialized
** Quorvanta profile." when the profile folder lacks its marker.
*/
WorkerCommand worker_command(const Config& config, std::int64_t run_id);

/*
** Starts the worker for `run_id` detached: a new session, the installation root as working
** folder, standard input, output and error on the null device. The child is reaped when it
** exits. Returns its process id. Throws BrowserSyncFileError when the profile is not ours or
** the program cannot be started.
*/
pid_t launch_worker(const Config& config, std::int64_t run_id);

/// True only when `pid` is positive, the process exists and is not a finished child, and its
/// command line (read from /proc) holds WORKER_MODULE and `--run-id` followed by exactly
/// `run_id`. False wherever /proc cannot be read.
bool worker_process_is_current(std::int64_t pid, std::int64_t run_id);

}  // namespace quorvanta::bank
