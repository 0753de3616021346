#pragma once
/// Transfers between the household's own accounts: transfer groups made by hand, suggested pairs
/// that can only mean one thing, their automatic confirmation after imports, and the one-sided
/// rule for card payments whose card side never arrives. Nothing here commits.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/month_windows.hpp"

namespace quorvanta::ledger {

/// Days a transfer may wait for its other side before it counts as overdue.
inline constexpr int TRANSFER_SETTLEMENT_GRACE_DAYS = 5;
/// Most days between two sides that are confirmed without the owner.
inline constexpr int TRANSFER_AUTO_PAIR_WINDOW_DAYS = 3;
/// Most days between two sides that are suggested as a pair.
inline constexpr int TRANSFER_SUGGESTION_WINDOW_DAYS = 7;
/// Smallest `merchant_similarity` that counts as strong evidence.
inline constexpr double TRANSFER_EVIDENCE_MIN_SIMILARITY = 0.72;

/// Words every bank writes on transfers; sharing one of them proves nothing.
inline constexpr std::array<std::string_view, 17> TRANSFER_GENERIC_WORDS = {
    "to",       "ach",      "bank",     "card",     "from",      "xfer",
    "credit",   "online",   "account",  "deposit",  "payment",   "savings",
    "checking", "external", "internal", "transfer", "withdrawal"};

inline constexpr std::string_view BULK_SUGGESTION_NOTES =
    "Bulk-confirmed from Quorvanta's mutually unique transfer suggestions";
inline constexpr std::string_view AUTOMATIC_PAIR_NOTES =
    "Automatically confirmed from mutually unique transfer evidence.";
inline constexpr std::string_view DISCOVER_ONE_SIDED_NOTES =
    "Automatically confirmed as one-sided after the settlement window because the mapped "
    "Discover SimpleFIN account has completed syncs but provides no transaction activity.";
inline constexpr std::string_view BULK_EXTERNAL_NOTES =
    "Bulk-confirmed as a one-sided external transfer";

/// Most ids that one request may mark as external.
inline constexpr std::size_t MAX_EXTERNAL_TRANSFERS_PER_REQUEST = 100;

/// Two unpaired rows that can only be each other's other side.
struct TransferSuggestion {
    Row left;   ///< every `transactions` column plus `account_name`
    Row right;  ///< likewise
    int day_difference = 0;
    std::int64_t amount_cents = 0;  ///< the magnitude
};

/// What one automatic resolution did.
struct TransferResolution {
    int paired = 0;             ///< two-sided groups made
    int discover_external = 0;  ///< one-sided card payments
    int resolved = 0;           ///< rows resolved: 2 x paired + discover_external

    bool operator==(const TransferResolution&) const = default;
};

/*
** The unpaired transfer-class rows (not soft duplicates, kind `transfer` or category
** "Transfers", in no group), newest posted date first, then highest id; every column plus
** `account_name`. All of them without a limit. Only reads.
*/
std::vector<Row> unpaired_transfers(Db& db, std::optional<int> limit = std::nullopt);

/// How many of those rows have an account and were posted from `from` up to, but excluding,
/// `to` (dates compared as texts, so "YYYY-MM" bounds take whole months). Only reads.
std::int64_t unpaired_transfer_count(Db& db, std::string_view from, std::string_view to);

/// The same count for each month window, by month; a month without such rows is absent.
std::map<std::string, std::int64_t> unpaired_transfer_counts(Db& db, const MonthWindows& months);

/// The distinct words of a merchant text that can prove two rows are one transfer.
std::vector<std::string> transfer_evidence_words(std::string_view merchant);

/// True when two rows `day_difference` days apart share an evidence word and their merchants
/// are similar enough to be one movement.
bool is_strong_transfer_evidence(std::string_view left_merchant, std::string_view right_merchant,
                                 int day_difference);

/*
** Makes a transfer group of the given transactions (repeated ids dropped): one row as an
** `external` group, or two rows as a `confirmed` one. Every member becomes kind `transfer` and
** excluded from reports; the group is audited. Writes in the caller's transaction, never
** commits. Throws ValidationError: "Choose two transfer sides, or one side for an external
** transfer.", "One of the selected transactions is unavailable.", "Every transfer side must
** belong to an account.", "The two transfer sides must use different accounts.", "Transfer
** sides must have equal and opposite amounts." or "One of those transactions is already paired."
** Checks everything before the first write, so a refusal leaves nothing behind.
*/
std::int64_t pair_transfers(Db& db, const std::vector<std::int64_t>& transaction_ids,
                            bool external = false, std::string_view notes = "");

/*
** Pairs that can only mean one thing among the unpaired transfer rows, newest first: both rows
** are each other's only candidate (other account, opposite amount, at most 7 days apart and,
** when asked, strong evidence). Only reads.
*/
std::vector<TransferSuggestion> suggest_transfer_pairs(Db& db, int limit = 40,
                                                       bool require_strong_evidence = false);

/*
** Confirms the suggestions as they stand now, each as a two-sided group with `notes`, and
** returns how many were paired. Never commits; the caller rolls back on a refusal.
*/
int pair_suggested_transfers(Db& db, int limit = 200,
                             std::string_view notes = BULK_SUGGESTION_NOTES,
                             bool require_strong_evidence = false);

/*
** When a mapped Discover card syncs through SimpleFIN without ever giving transactions, its
** payments from cash accounts can never find their card side: each unpaired negative Discover
** payment posted at least the settlement grace before `today` (default: the local date) becomes
** a one-sided group. Returns how many. Never commits.
*/
int auto_confirm_uncovered_discover_payments(Db& db,
                                             std::optional<std::string_view> today = std::nullopt);

/*
** After an import: confirms the strongly evidenced mutual suggestions, then the uncovered card
** payments. Runs inside the importer's transaction; the importer commits.
*/
TransferResolution auto_reconcile_transfers(Db& db,
                                            std::optional<std::string_view> today = std::nullopt);

/*
** Makes each given transaction (repeated ids dropped) a one-sided external group and returns
** how many. Throws ValidationError "Select at least one one-sided transfer.", "Resolve at most
** 100 transfers at a time." or any refusal of `pair_transfers`; then earlier ids may already be
** written and the caller must roll back. Never commits.
*/
int mark_transfers_external(Db& db, const std::vector<std::int64_t>& transaction_ids);

}  // namespace quorvanta::ledger
