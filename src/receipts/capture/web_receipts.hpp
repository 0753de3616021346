#pragma once
/*
** Website receipt capture: a short-lived, token-addressed watch over the Downloads folder that
** secures exactly one new receipt file the owner saved from a retailer's order page. The
** baseline of the folder keeps no file names, only digests keyed by the capture's token, and
** is erased when the capture ends. Nothing here commits; the page actions do.
*/

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "receipts/store/receipt_store.hpp"

namespace quorvanta::receipts {

/// A retailer offered on the receipts page with its order page.
struct RetailerReceiptUrl {
    std::string_view name;
    std::string_view url;
};

inline constexpr std::array<RetailerReceiptUrl, 3> RETAILER_RECEIPT_URLS = {{
    {"Walmart", "https://www.walmart.com/orders"},
    {"Target", "https://www.target.com/orders"},
    {"Amazon", "https://www.amazon.com/gp/your-account/order-history"},
}};

/// How long a file must have stayed unchanged, over at least two polls, before it is secured.
inline constexpr int STABLE_SECONDS = 2;
/// How long an armed capture waits for its download.
inline constexpr int CAPTURE_MINUTES = 20;

/// The page a capture watches for: who it is for, what is stored, and where the browser goes.
struct SafeReceiptPage {
    std::string retailer;
    std::string stored_url;
    std::string navigation_url;
};

/*
** Checks the chosen retailer or custom page. A custom page must be a plain public HTTPS address
** (no user name or password, no local host name); only its scheme and host part are stored and
** the browser is sent to it without its fragment. Throws ValidationError with the owner's
** sentence.
*/
SafeReceiptPage _safe_url(std::string_view retailer, std::string_view custom_url);

/// Size, modification time in nanoseconds and "<device>:<inode>" of one file.
using CaptureEvidence = FileEvidence;

/*
** The receipt-like files directly in the folder (regular files, not symbolic links, with a
** receipt extension) by name with their evidence; files that vanish while listing are skipped.
** Throws ValidationError "The configured browser Downloads folder is not available." when the
** folder is not a directory.
*/
std::map<std::string, CaptureEvidence> list_receipt_files(const std::filesystem::path& folder);

/// The digest under which the baseline keeps a file: SHA-256 of token, a NUL and the name.
std::string evidence_key(std::string_view token, std::string_view file_name);

/// A new capture and the page the owner is sent to.
struct ArmedCapture {
    Row capture;
    std::string navigation_url;
};

/*
** Arms a capture of `download_dir` (resolved) with a baseline of what it holds now, after
** expiring captures whose time is up. Throws ValidationError with the owner's sentence, among
** them "A website receipt capture is already watching Downloads. Finish or cancel it first."
*/
ArmedCapture arm_web_receipt_capture(Db& db, std::string_view retailer, std::string_view custom_url,
                                     const std::filesystem::path& download_dir,
                                     clock::TimePoint now = clock::now());

std::optional<Row> get_web_receipt_capture(Db& db, std::string_view token);

/// The newest unexpired capture of the folder that is still watching or importing. Reads only.
std::optional<Row> get_active_web_receipt_capture(Db& db, const std::filesystem::path& download_dir,
                                                  clock::TimePoint now = clock::now());

/*
** One look at the folder for the capture: `status`, `receipt_id`, `ready`, `newly_captured`,
** `message`, and `candidate_name` while a file is watched. Ends the capture when it expired or
** more than one new file appeared. Throws ValidationError for an unknown token or a folder that
** is gone.
*/
nlohmann::json poll_web_receipt_capture(Db& db, std::string_view token,
                                        clock::TimePoint now = clock::now());

/// What securing the watched file came to.
struct CaptureImport {
    std::string status;  ///< "captured" or "duplicate"
    std::int64_t receipt_id = 0;
    bool newly_captured = false;
};

/*
** Claims the ready capture with one conditional update and secures its file as a new receipt
** (or finds the receipt that already has its content). Throws ValidationError with the owner's
** sentence; file-system failures reach the caller as they are.
*/
CaptureImport import_web_receipt_capture(Db& db, std::string_view token,
                                         const std::filesystem::path& receipt_dir);

/// Ends an armed or waiting capture as cancelled; true when it changed.
bool cancel_web_receipt_capture(Db& db, std::string_view token);

/// Ends an unfinished capture as an error with `message` (cut to 500 characters).
bool fail_web_receipt_capture(Db& db, std::string_view token, std::string_view message);

/*
** The one way into a final status: only from one of `from`, sets the status, receipt and
** message and erases the baseline, folder and candidate. True when exactly one row changed.
*/
bool _terminal_update(Db& db, std::int64_t capture_id, std::initializer_list<std::string_view> from,
                      std::string_view status, std::string_view message,
                      std::optional<std::int64_t> receipt_id = std::nullopt);

/// Removes the capture rows that made a receipt, when that receipt is deleted.
void delete_receipt_captures(Db& db, std::int64_t receipt_id);

}  // namespace quorvanta::receipts
