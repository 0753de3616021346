#pragma once
/// Bank file parsers and the records every importer exchanges. Parsers never touch the database;
/// the import engine decides what each parsed row becomes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/importers/parsed_rows.hpp"

namespace quorvanta {
class Db;
}

namespace quorvanta::ledger {

/// The result of parsing one file, in file order.
struct ParseResult {
    ParsedRows transactions;
    std::vector<std::string> warnings;
    std::int64_t skipped = 0;
};

/// The counters of one import run.
struct ImportResult {
    std::int64_t imported = 0;
    std::int64_t duplicates = 0;
    std::int64_t matched = 0;
    std::int64_t review = 0;
    std::optional<std::int64_t> batch_id;  ///< the `import_batches` row, absent without a run

    bool operator==(const ImportResult&) const = default;
};

/// One supported import institution.
struct Institution {
    std::string_view key;
    std::string_view name;
    std::string_view formats;
    std::string_view note;
};

/// The supported import institutions in the order the imports page lists them.
inline constexpr std::array<Institution, 7> INSTITUTIONS = {{
    {"", "Other / existing file", "CSV, QFX, OFX, or the Quorvanta workbook",
     "Use for an export from another institution or your existing expense workbook."},
    {"ally", "Ally Bank", "QFX or CSV", "Checking, savings, and other bank-account activity."},
    {"bank_of_america", "Bank of America", "QFX or CSV",
     "Checking, savings, and credit-card activity."},
    {"merrill_edge", "Merrill Edge", "QFX or CSV cash activity",
     "Imports cash activity; security positions need a separate portfolio model."},
    {"discover", "Discover", "QFX or CSV",
     "Credit-card and Discover Bank activity. QFX is preferred for reliable signs."},
    {"homeloanserv", "HomeLoanServ", "CSV transaction history",
     "Prefer the mortgage debit from the Ally or other bank statement. Use a servicer history "
     "export only to fill a gap when one is available."},
    {"venmo", "Venmo", "Monthly statement CSV",
     "Imports named payments and receipts while excluding Venmo-to-bank settlement transfers."},
}};

/// The institution with this key, or nullptr for a key outside INSTITUTIONS.
const Institution* find_institution(std::string_view key);

/// Words (matched case-insensitively) that identify an institution's accounts; empty for the
/// empty key and any key without tokens.
std::vector<std::string_view> institution_account_tokens(std::string_view key);

/// The normalised header names that together mark the Venmo statement's activity header.
inline constexpr std::array<std::string_view, 5> VENMO_ACTIVITY_HEADERS = {
    "id", "type", "status", "datetime", "amount_total"};

/// A parse-time reporting kind and review reason.
struct ReportingClassification {
    std::string reporting_kind;
    std::string review_reason;
    bool operator==(const ReportingClassification&) const = default;
};

/*
** Classifies a parsed row as a transfer (by its category or the institution's transfer markers in
** the merchant), a refund (a positive amount with a refund word), a Discover card credit awaiting
** review (institution `discover_card`, positive amount: reason "discover_credit"), or `auto`.
*/
ReportingClassification reporting_classification_for_import(
    std::string_view institution, std::string_view merchant,
    const std::optional<std::string>& category, std::int64_t amount_cents);

/*
** The name of the one active ledger account that belongs to the institution: first through open
** SimpleFIN accounts mapped to active accounts, then through the accounts' own institution and
** name. "" when there is none or more than one, or the key has no tokens. Reads
** `simplefin_accounts` and `accounts` only; writes nothing.
*/
std::string preferred_import_account_name(Db& db, std::string_view institution_key);

/*
** Parses one uploaded or downloaded file, choosing the reader by the file name's suffix (and, for
** .csv, the Venmo activity header). `institution` is a key of INSTITUTIONS, `account_label` the
** owner's account label ("" for none). Throws ValidationError with the owner's sentence for a
** file-level failure ("Choose a supported institution.", "Only .csv, .qfx, .qbo, .ofx, and .xlsx
** files are supported.", or the reader's own).
*/
ParseResult parse_file(std::string_view file_name, std::string_view data,
                       std::string_view institution = "", std::string_view account_label = "");

/// Does any of the first 50 records of this CSV text hold every Venmo activity header?
bool has_venmo_activity_header(std::string_view text);

}  // namespace quorvanta::ledger
