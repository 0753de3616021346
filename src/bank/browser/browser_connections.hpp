#pragma once
/// Supervised browser connections: an institution and the ledger account its downloads import
/// into, with the saved path, the schedule values and the status; creation, reading, the
/// automatic-import preference, the routine-path rule and deletion.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::bank {

/// Longest account label, in characters, after collapsing white space.
inline constexpr std::size_t MAX_ACCOUNT_LABEL_LENGTH = 120;

/// One `bank_sync_connections` row, with its newest run when read by list_connections.
struct BrowserConnection {
    std::int64_t id = 0;
    std::string institution;
    std::string account_label;
    std::string start_url;
    std::string macro_json = "[]";
    bool auto_import = true;
    std::string schedule_cadence = "off";
    std::int64_t schedule_weekday = 0;
    std::int64_t schedule_monthday = 1;
    std::string schedule_time = "09:00";
    std::optional<std::string> last_scheduled_at;  ///< UTC database time
    std::string status = "needs_setup";
    std::optional<std::string> last_sync_at;  ///< UTC database time
    std::string last_error;
    std::string created_at;
    std::string updated_at;
    /// The newest run's status and id (list_connections only; none without runs).
    std::optional<std::string> latest_run_status;
    std::optional<std::int64_t> latest_run_id;
};

/// The whole row as JSON, every column under its own name (the audit's before value).
nlohmann::json connection_json(const BrowserConnection& connection);

/*
** Adds a connection for a known institution; the label is collapsed and trimmed. Automatic
** import is the request, always off for a native-browser institution. Commits. Throws
** ValidationError "Choose a supported supervised-sync institution.", "Give this connection a
** Quorvanta account name." or "Account name must be 120 characters or fewer."
*/
std::int64_t create_connection(Db& db, std::string_view institution, std::string_view account_label,
                               bool auto_import = true);

/// The connection `connection_id`, or none. Only reads.
std::optional<BrowserConnection> find_connection(Db& db, std::int64_t connection_id);

/// Every connection ordered by institution key, then account label ignoring case, then id, each
/// with its newest run's status and id. Only reads.
std::vector<BrowserConnection> list_connections(Db& db);

/*
** True when the connection can run unattended: for a native-browser institution, a guided
** strategy and a successful import (`last_sync_at`); otherwise false when the saved path needs
** recalibration, else true when the path has actions or the institution is guided and was
** imported once. An unknown institution has no routine path.
*/
bool connection_has_routine_path(const BrowserConnection& connection);

/// True for a connection of a known institution that does not use the native browser and
/// whose saved path needs recalibration.
bool connection_needs_recalibration(const BrowserConnection& connection);

/// Sets the automatic-import preference. No commit. False when the connection does not exist.
bool set_connection_auto_import(Db& db, std::int64_t connection_id, bool enabled);

/// The data-sources figures: every connection, those scheduled with automatic import on, and
/// those with a last error that is not blank.
struct BrowserConnectionCounts {
    std::int64_t total = 0;
    std::int64_t ready = 0;
    std::int64_t errors = 0;
};
BrowserConnectionCounts browser_connection_counts(Db& db);

/// What deletion removed: the row as it was and the checked downloaded files of its runs, for
/// the caller to remove once the deletion is committed.
struct DeletedConnection {
    BrowserConnection connection;
    std::vector<std::filesystem::path> files;
};

/*
** Deletes a connection and its run history (never a ledger row): collects the checked download
** paths of its runs under `download_root` (paths that fail the check are skipped), writes the
** audit entry bank_sync_connection/deleted, and deletes the row. No commit. None when the
** connection does not exist. Throws ValidationError "Cancel the active supervised browser
** before removing this connection." while one of its runs is active.
*/
std::optional<DeletedConnection> delete_connection(Db& db, std::int64_t connection_id,
                                                   const std::filesystem::path& download_root);

/// Removes files collected by delete_connection; a file that cannot be removed is reported on
/// standard error and the others are still removed. Returns how many were removed.
std::size_t remove_downloaded_files(const std::vector<std::filesystem::path>& files);

}  // namespace quorvanta::bank
