/*
 * Looks for updates unattended on a detached thread: one initial wait, then a round and a pause,
 * repeated for as long as the process lives. Nothing joins or stops the thread, so it works from
 * its own copy of the configuration and reports through the status file and the error stream.
 */
#include "updates/update_checker.hpp"

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "updates/update_download.hpp"
#include "updates/update_error.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates {

namespace {

// Marks an application whose checker has been started.
struct CheckerStarted {
    std::atomic<bool> started{false};
};

std::chrono::milliseconds from_seconds(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

[[noreturn]] void checker_loop(const Config config) {
    try {
        // A failure is only logged, and the rounds still run.
        make_private_folder(data_path(config));
    } catch (const std::exception& error) {
        std::cerr << "update checker: " << error.what() << "\n";
    }
    std::this_thread::sleep_for(initial_delay(config));
    for (;;) {
        run_checker_round(config);
        std::this_thread::sleep_for(check_interval(config));
    }
}

}  // namespace

std::chrono::milliseconds initial_delay(const Config& config) {
    const double seconds = config.number("UPDATE_INITIAL_DELAY_SECONDS");
    return from_seconds(seconds > 0 ? seconds : 0);
}

std::chrono::milliseconds check_interval(const Config& config) {
    const double hours = config.number("UPDATE_CHECK_INTERVAL_HOURS");
    // An interval of 0.01 hours is 36 seconds and is raised to 60000 milliseconds; zero and
    // negative values end there too.
    return std::max(from_seconds(hours * 3600.0), std::chrono::milliseconds(60000));
}

void run_checker_round(const Config& config) {
    std::error_code ec;
    // If the file system cannot say whether an update is staged, the round is skipped as though
    // one were.
    if (std::filesystem::exists(data_path(config, "pending.json"), ec) || ec) return;
    try {
        download_and_stage_update(config);
    } catch (const UpdateError&) {
        // Already recorded in the status file.
    } catch (const std::exception& error) {
        // A failure of the machine (a full disk): recorded when the status file can still be
        // written, and the next round tries again.
        std::cerr << "update checker: " << error.what() << "\n";
        // The write may fail for the same reason as the staging did. An exception leaving the
        // thread would end the whole process, so it is caught here as well.
        try {
            write_status(config, {{"state", "error"},
                                  {"message",
                                   "Quorvanta could not stage the update because the "
                                   "updates folder could not be written."},
                                  {"last_checked_at", utc_now()}});
        } catch (const std::exception& again) {
            std::cerr << "update checker: " << again.what() << "\n";
        }
    }
}

bool start_automatic_update_checks(web::App& application) {
    const Config& config = application.config();
    if (config.flag("TESTING") || !config.flag("UPDATE_CHECK_ENABLED")) return false;
    // The exchange returns the old value, so of two simultaneous callers only one starts a thread.
    // It comes after the settings test, so a disabled call does not use up the single start.
    if (application.service<CheckerStarted>().started.exchange(true)) return false;
    std::thread thread(checker_loop, config);
    // The system's thread names hold 15 characters; the full name is the constant above.
    const std::string name = std::string(CHECKER_THREAD_NAME).substr(0, 15);
    // The shortened name is "quorvanta-updat".
    pthread_setname_np(thread.native_handle(), name.c_str());
    thread.detach();
    return true;
}

}  // namespace quorvanta::updates
