#include "receipts/sharing/cartwhistle_sync_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "core/db.hpp"
#include "core/errors.hpp"
#include "receipts/sharing/cartwhistle_connector.hpp"
#include "receipts/sharing/cartwhistle_sync.hpp"
#include "shell/maintenance_lock.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::chrono::seconds MIN_INTERVAL{60};

/*
** The start guard: at most one sharing thread in the process, even when the process builds
** more than one application. Cleared when that thread has stopped.
*/
struct StartGuard {
    std::mutex mutex;
    bool running = false;
};

StartGuard& start_guard() {
    static StartGuard guard;
    return guard;
}

void log_failure(std::ostream& log, const std::exception& error) {
    log << "cartwhistle_sync=internal_error " << typeid(error).name() << ": " << error.what()
        << "\n";
}

/// The thread and its stop signal; the application holds it, and ending it stops the thread.
class SharingThread {
public:
    explicit SharingThread(Config config) : config_(std::move(config)) {
        thread_ = std::thread([this] { loop(); });
        // The system's thread names hold 15 characters; the full name is the constant.
        const std::string name = std::string(SHARING_THREAD_NAME).substr(0, 15);
        pthread_setname_np(thread_.native_handle(), name.c_str());
    }
    ~SharingThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        signal_.notify_all();
        thread_.join();
        std::lock_guard lock(start_guard().mutex);
        start_guard().running = false;
    }
    SharingThread(const SharingThread&) = delete;
    SharingThread& operator=(const SharingThread&) = delete;

private:
    /// Waits `duration` unless told to stop first; true when the thread should go on.
    bool wait(std::chrono::seconds duration) {
        std::unique_lock lock(mutex_);
        return !signal_.wait_for(lock, duration, [this] { return stopping_; });
    }

    void loop() {
        if (!wait(sharing_initial_delay(config_))) return;
        do {
            run_sharing_cycle(config_, std::cerr);
        } while (wait(sharing_interval(config_)));
    }

    const Config config_;
    std::mutex mutex_;
    std::condition_variable signal_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

std::chrono::seconds sharing_initial_delay(const Config& config) {
    return std::chrono::seconds(
        std::max<std::int64_t>(0, config.integer("CARTWHISTLE_SYNC_INITIAL_DELAY_SECONDS")));
}

std::chrono::seconds sharing_interval(const Config& config) {
    return std::max(std::chrono::seconds(config.integer("CARTWHISTLE_SYNC_INTERVAL_SECONDS")),
                    MIN_INTERVAL);
}

SharingCycle run_sharing_cycle(const Config& config, std::ostream& log) {
    try {
        std::optional<shell::MaintenanceLease> lease;
        try {
            lease.emplace(shell::exclusive_maintenance(config.path("MAINTENANCE_LOCK_PATH"),
                                                       SHARING_LEASE_NAME, /*blocking=*/false));
        } catch (const MaintenanceBusy&) {
            return SharingCycle::lease_busy;
        }
        std::error_code ec;
        const std::string erasure = config.str("PROFILE_ERASURE_REQUEST_PATH");
        if (!erasure.empty() && (std::filesystem::exists(erasure, ec) || ec)) {
            return SharingCycle::erasure_queued;
        }
        const auto db =
            Db::open(config.path("DATABASE"), {.defensive = config.flag("UNTRUSTED_DATABASE")});
        const SharingRunReport report = sync_automatic_sharing(*db, config);
        if (!report.status.last_error.empty()) {
            log << "cartwhistle_sync=failed pending=" << report.status.pending_count
                << " sent=" << report.status.sent_count << "\n";
        }
        return SharingCycle::ran;
    } catch (const std::exception& error) {
        // File-system, database and validation failures alike (and anything else a cycle
        // throws) are logged, and the next cycle tries again.
        log_failure(log, error);
    }
    return SharingCycle::internal_error;
}

bool start_automatic_cartwhistle_sync(web::App& application) {
    const Config& config = application.config();
    if (config.flag("TESTING") || !connector_status(config).configured ||
        config.integer("CARTWHISTLE_SYNC_INTERVAL_SECONDS") <= 0) {
        return false;
    }
    std::lock_guard lock(start_guard().mutex);
    if (start_guard().running) return false;
    application.set_service(std::make_shared<SharingThread>(config));
    start_guard().running = true;
    return true;
}

}  // namespace quorvanta::receipts
