#pragma once
/// The supervised-browser institutions, the fixed values that every supervised-sync module
/// shares, and the file-system failure type whose text is safe to show the owner.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::bank {

/// The calibration advice of an institution that has none of its own.
inline constexpr std::string_view DEFAULT_CALIBRATION_TIP =
    "Open account activity and export transactions as CSV, QFX, QBO, OFX, or XLSX—not a PDF "
    "statement.";

/// One supported institution.
struct BrowserBank {
    std::string key;
    std::string name;
    std::string landing_url;                   ///< the HTTPS start page
    std::vector<std::string> allowed_domains;  ///< where the worker may navigate
    std::string note;
    std::string guided_strategy{};  ///< empty when the export is only ever recorded
    bool uses_native_browser = false;
    std::string calibration_tip = std::string(DEFAULT_CALIBRATION_TIP);
};

/// Run states in which a browser session is still going on.
inline constexpr std::array<std::string_view, 6> ACTIVE_RUN_STATUSES = {
    "launching", "awaiting_user", "recording", "replaying", "finishing", "cancel_requested"};
/// Schedule cadences.
inline constexpr std::array<std::string_view, 3> SCHEDULE_CADENCES = {"off", "weekly", "monthly"};
/// Weekday names, index 0 (Monday) to 6 (Sunday).
inline constexpr std::array<std::string_view, 7> SCHEDULE_WEEKDAYS = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
/// A run whose worker gave no sign of life for this long is stale.
inline constexpr int STALE_RUN_SECONDS = 90;
/// File suffixes a download may carry (compared without regard to letter case).
inline constexpr std::array<std::string_view, 6> SUPPORTED_DOWNLOAD_SUFFIXES = {
    ".csv", ".ofx", ".qbo", ".qfx", ".xlsm", ".xlsx"};
/// The file that marks a browser-profile folder as the dedicated one.
inline constexpr std::string_view PROFILE_MARKER = ".quorvanta-browser-profile";

/// A file-system failure of supervised sync (a missing profile marker, a worker that cannot be
/// started): `what()` is the sentence to show.
class BrowserSyncFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Every supported institution, in table order.
const std::vector<BrowserBank>& browser_banks();

/// The institution under `key`, or nullptr when the key is not in the table.
const BrowserBank* find_institution(std::string_view key);

/// The institution under `key`. Throws ValidationError "Choose a supported supervised-sync
/// institution." for a key that is not in the table.
const BrowserBank& institution_config(std::string_view key);

/// An institution as a page value: every field under its own name.
nlohmann::json browser_bank_json(const BrowserBank& bank);

/// True for a run state in ACTIVE_RUN_STATUSES.
bool is_active_run_status(std::string_view status);

}  // namespace quorvanta::bank
