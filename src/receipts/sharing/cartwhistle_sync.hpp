#pragma once
/*
** Automatic price sharing: the owner's sharing switch and store ZIP, the status the sharing and
** settings pages show, and one sharing run, which queues and sends what is eligible while
** sharing is on and withdraws what was shared, a few at a time, while it is off.
*/

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/db.hpp"

namespace quorvanta::receipts {

inline constexpr std::string_view SHARING_ENABLED_KEY = "cartwhistle_automatic_sharing_enabled";
inline constexpr std::string_view SHARING_POSTAL_KEY = "cartwhistle_automatic_store_postal_code";
inline constexpr std::string_view SHARING_LAST_RUN_KEY = "cartwhistle_automatic_sharing_last_run";
inline constexpr std::string_view SHARING_LAST_ERROR_KEY =
    "cartwhistle_automatic_sharing_last_error";
/// The only settings this module reads or writes.
inline constexpr std::array<std::string_view, 4> SHARING_KEYS = {
    SHARING_ENABLED_KEY, SHARING_POSTAL_KEY, SHARING_LAST_RUN_KEY, SHARING_LAST_ERROR_KEY};

inline constexpr std::int64_t MAX_QUEUE_PER_RUN = 150;
inline constexpr std::int64_t MAX_SEND_PER_RUN = 150;
inline constexpr std::int64_t MAX_WITHDRAW_PER_RUN = 25;

struct SharingStatus {
    bool enabled = false;
    std::string postal_code{};  ///< five digits, or empty
    bool connector_configured = false;
    bool active = false;  ///< enabled, a ZIP and a configured connector
    std::string last_run{};
    std::string last_error{};
    std::int64_t pending_count = 0;  ///< pending and failed rows
    std::int64_t sent_count = 0;
    std::int64_t withdrawn_count = 0;

    nlohmann::json to_json() const;
};

/// What one sharing run did, and the status read after it.
struct SharingRunReport {
    SharingStatus status{};
    std::int64_t queued = 0;
    std::int64_t sent = 0;  ///< acknowledged, including those the service had withdrawn
    std::int64_t discarded = 0;
    std::int64_t withdrawn = 0;
    std::optional<std::int64_t>
        skipped{};  ///< lines the queueing refused, for a run with sharing on

    nlohmann::json to_json() const;
};

/// The sharing switch, ZIP, last run and outbox counts. Reads only.
SharingStatus sharing_status(Db& db, const Config& config);

/*
** Saves the switch and the store ZIP (trimmed; it may be empty while sharing is off). Throws
** CartwhistleConnectorError with the owner's sentence. Does not commit.
*/
void save_sharing_preference(Db& db, bool enabled, std::string_view postal_code);

/*
** One sharing run. With sharing off: discards what was never sent and withdraws at most
** `max_withdraw` (1 to 25) sent observations. With sharing on, a ZIP and a configured connector:
** queues at most `max_queue` candidates and sends at most `max_send` (1 to 150) waiting rows in
** batches of 50, stopping at the first failed batch. Records the run's time and failure. Commits
** its own steps, so every outbox change made before a failure stays. Throws DbError.
*/
SharingRunReport sync_automatic_sharing(Db& db, const Config& config,
                                        std::int64_t max_queue = MAX_QUEUE_PER_RUN,
                                        std::int64_t max_send = MAX_SEND_PER_RUN,
                                        std::int64_t max_withdraw = MAX_WITHDRAW_PER_RUN);

}  // namespace quorvanta::receipts
