#pragma once
/// One statement of an account's history as every reader of statement files hands it on: its
/// period, its opening and closing balance magnitudes and what names its account, checked by one
/// rule whatever the file was.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvanta::ledger {

/// The format tag of a statement-history export.
inline constexpr const char* FORMAT = "quorvanta-statement-history-v1";
/// Largest file, and largest upload of files together, in bytes ("10 MB").
inline constexpr std::size_t MAX_BYTES = 10485760;
/// Most statements in one file and in one upload.
inline constexpr std::size_t MAX_STATEMENTS = 120;
/// Most files in one upload.
inline constexpr std::size_t MAX_FILES = 24;
/// Most pages of one statement PDF.
inline constexpr int MAX_PDF_PAGES = 30;
/// Largest balance magnitude, and largest magnitude of a summary change, in cents.
inline constexpr std::int64_t MAX_BALANCE_CENTS = 1000000000000;
/// Longest period: the end lies at most this many days after the start.
inline constexpr int MAX_PERIOD_DAYS = 62;

/// A normalised statement.
struct Statement {
    std::string period_start;
    std::string period_end;
    std::int64_t opening_balance_cents = 0;
    std::int64_t closing_balance_cents = 0;
    std::string institution;
    std::string balance_side;
    std::string currency = "USD";
    std::string account_last4;
    std::optional<std::int64_t> summary_change_cents;
    /// The safe name of the file it came from, and the lowercase hex SHA-256 of that file.
    std::string filename;
    std::string file_sha256;

    bool operator==(const Statement&) const = default;
};

/*
** Checks one raw statement (a JSON value) and returns it normalised, without file name and
** digest. Keys it does not know are ignored. Throws ValidationError, checked in this order:
** "Each statement must be an object.", "Statement dates must use YYYY-MM-DD.", "Choose a
** statement date in 1900 or later.", "Import completed statement periods of at most 63 days.",
** "Statements must specify USD and an asset or liability balance side.", "A statement
** institution is required.", "The optional account suffix must be four digits.", "Balances must
** be nonnegative integer cents; credit balances are not supported yet.", "The statement summary
** activity is invalid." and "The statement summary totals do not add up to its closing
** balance.". A period may not end after today's local date.
*/
Statement normalize_statement(const nlohmann::json& raw);

/// The statement as staging keeps it, its members in their fixed order (the summary change only
/// when given).
nlohmann::ordered_json statement_json(const Statement& statement);

/// Reads back a statement that statement_json wrote. Throws nlohmann::json::exception for
/// anything else.
Statement statement_from_json(const nlohmann::json& value);

}  // namespace quorvanta::ledger
