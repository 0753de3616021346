/*
 * Turns the transaction list of one provider account into ledger rows without entering the same
 * charge twice. simplefin_transaction_to_incoming checks and converts a transaction;
 * sync_simplefin_account then either just compares it with the ledger or looks for the row it
 * already is, and hands the remaining rows to the import engine together. A link table ties
 * provider keys to ledger rows and serves both ways: to recognise a transaction seen before and to
 * rule out ledger rows already claimed. Refusals are thrown as SimpleFinError, and the caller must
 * hold the transaction, commit it on success and roll it back on failure.
 */
#include "bank/simplefin_transactions.hpp"

#include <chrono>
#include <cmath>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/money.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/imports/feed_lookups.hpp"
#include "ledger/imports/import_engine.hpp"
#include "ledger/investments/investment_activity.hpp"
#include "ledger/matching/similarity.hpp"
#include "shell/audit.hpp"

namespace quorvanta::bank {

namespace {

constexpr const char* INVALID_DATE = "SimpleFIN returned an invalid transaction date.";
constexpr const char* INVALID_AMOUNT = "SimpleFIN returned an invalid transaction amount.";

// Unix seconds of 0001-01-01 and 9999-12-31T23:59:59, the dates the ledger can hold.
constexpr std::int64_t FIRST_SECOND = -62135596800;
constexpr std::int64_t LAST_SECOND = 253402300799;

// A member counts as set the way a person reads it: true, a non-zero number, a non-empty
// text, list or object.
bool is_set(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return false;
    const nlohmann::json& value = *found;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

// The UTC day of a Unix time given as a whole or decimal JSON number or as digits; a boolean,
// anything else, or a time outside the calendar's years 1 to 9999 is unreadable.
std::string posted_day(const nlohmann::json& value) {
    std::optional<std::int64_t> seconds;
    if (value.is_number_integer()) {
        seconds = value.get<std::int64_t>();
    } else if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(LAST_SECOND)) {
            seconds = static_cast<std::int64_t>(value.get<std::uint64_t>());
        }
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        // The range is checked on the double, because converting a value that does not fit a
        // 64-bit integer is undefined in C++.
        if (std::isfinite(number) && number >= static_cast<double>(FIRST_SECOND) &&
            number <= static_cast<double>(LAST_SECOND)) {
            // Rounds down and does not cut towards zero: -0.5 becomes -1, which belongs to 31
            // December 1969.
            seconds = static_cast<std::int64_t>(std::floor(number));
        }
    } else if (value.is_string()) {
        // Twelve digits are enough for the last second allowed and too few to overflow std::stoll;
        // the calendar limits are checked below.
        static const Regex digits(R"([+-]?[0-9]{1,12})");
        const std::string trimmed = text::trim(value.get_ref<const std::string&>());
        if (digits.fullmatch(trimmed)) seconds = std::stoll(trimmed);
    }
    if (!seconds || *seconds < FIRST_SECOND || *seconds > LAST_SECOND) {
        throw SimpleFinError(INVALID_DATE);
    }
    // Rounds down as well, so times before 1970 land on the right day: 86399 is 1 January 1970 and
    // -1 is the day before.
    const auto day = std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(*seconds)));
    return dates::format(day);
}

// Cents of a provider amount: its exact decimal text times 100, halves away from zero.
std::int64_t amount_cents(const nlohmann::json* value) {
    // Stays empty for a missing member, null, a boolean, a list or an object, so these are refused
    // together with text that is not a number.
    std::optional<Decimal> amount;
    if (value == nullptr) {
        amount = std::nullopt;
    } else if (value->is_string()) {
        amount = Decimal::parse(value->get_ref<const std::string&>());
    } else if (value->is_number_integer()) {
        amount = Decimal::from_integer(value->get<std::int64_t>());
    } else if (value->is_number_unsigned()) {
        amount = Decimal::parse(value->dump());
    } else if (value->is_number_float()) {
        amount = Decimal::from_double(value->get<double>());
    }
    if (!amount || !amount->is_finite()) throw SimpleFinError(INVALID_AMOUNT);
    const auto cents = amount->scaled_whole(100);
    // Both signs are checked before the cast below, so a huge amount is refused instead of being
    // cut to a wrong one.
    if (!cents || *cents > MONEY_CENTS_LIMIT || *cents < -MONEY_CENTS_LIMIT) {
        throw SimpleFinError("SimpleFIN returned an unsupported transaction amount.");
    }
    return static_cast<std::int64_t>(*cents);
}

void add_link(Db& db, std::string_view key, const SimpleFinAccountRow& account,
              std::string_view native_id, std::int64_t transaction_id) {
    // The first link of a key stands: adding the same key again changes nothing, even with another
    // ledger row.
    db.execute(R"sql(
        INSERT INTO simplefin_transaction_links (
            simplefin_transaction_key, simplefin_account_row_id, native_transaction_id,
            transaction_id)
        VALUES (:key, :account, :native, :transaction)
        ON CONFLICT (simplefin_transaction_key) DO NOTHING)sql",
               {{":key", key},
                {":account", account.id},
                {":native", native_id},
                {":transaction", transaction_id}});
}

bool has_link(Db& db, std::string_view key) {
    return !db.scalar(
                  "SELECT 1 FROM simplefin_transaction_links WHERE simplefin_transaction_key = :k",
                  {{":k", key}})
                .is_null();
}

// Ledger rows of the account on the row's day with its amount that no provider transaction
// has claimed yet: two identical real charges never collapse into one ledger row.
std::vector<ledger::FeedCandidate> unclaimed_candidates(Db& db, std::int64_t ledger_account_id,
                                                        const ledger::IncomingTransaction& row) {
    std::vector<ledger::FeedCandidate> candidates;
    for (auto& candidate : ledger::same_day_same_amount_rows(db, ledger_account_id, row.posted_date,
                                                             row.amount_cents)) {
        // Asked afresh for each transaction, because links are added while the list is being
        // worked through. With two equal charges on one day, the first takes one ledger row and
        // the second then finds just the other.
        const bool claimed =
            !db.scalar("SELECT 1 FROM simplefin_transaction_links WHERE transaction_id = :id",
                       {{":id", candidate.id}})
                 .is_null();
        if (!claimed) candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// Tells the caller what to do with a row: duplicate is already known or held and is counted
// without import, matched has just been linked to a ledger row, and none goes on to the import.
enum class Overlap { duplicate, matched, none };

// Links one converted row to the ledger row it already is, when that is certain.
Overlap link_exact_overlap(Db& db, const SimpleFinAccountRow& account,
                           const ledger::IncomingTransaction& row,
                           const std::vector<ledger::FeedCandidate>& strong) {
    // The certain answers come first: an existing link, then the external id, then a held row.
    // Similarity is tried last, so it cannot redirect a transaction that is already known.
    if (has_link(db, row.identity_key)) return Overlap::duplicate;
    // The row is in the ledger but has no link yet, as happens when a queued row gets there after
    // the sync that delivered it. The link is made up for here.
    if (const auto existing = ledger::transaction_with_external_id(db, row.external_id)) {
        add_link(db, row.identity_key, account, row.native_id, *existing);
        return Overlap::duplicate;
    }
    // A row the owner has yet to decide (or chose to drop) is not imported behind their back.
    if (ledger::held_for_review(db, row.external_id)) return Overlap::duplicate;
    // Two similar rows are as uncertain as none. The caller sees the same list of candidates and
    // marks the ambiguous case for review.
    if (strong.size() != 1) return Overlap::none;
    add_link(db, row.identity_key, account, row.native_id, strong.front().id);
    // This link rests on similarity and not on an id, so the decision is recorded for later
    // checking.
    record_audit(db, "simplefin_transaction_link", row.identity_key, "matched_existing",
                 std::nullopt, nlohmann::json{{"transaction_id", strong.front().id}},
                 "Matched the stable SimpleFIN ID to one exact account/date/amount/merchant "
                 "overlap.");
    return Overlap::matched;
}

bool comparison_match(Db& db, std::int64_t ledger_account_id,
                      const ledger::IncomingTransaction& row) {
    const auto rows =
        ledger::same_day_same_amount_rows(db, ledger_account_id, row.posted_date, row.amount_cents);
    // A single row with the same day and amount is enough, whatever its merchant text says, since
    // banks and the bridge often word it differently.
    if (rows.size() == 1) return true;
    int similar = 0;
    for (const auto& candidate : rows) {
        if (ledger::merchant_similarity(row.merchant, candidate.merchant) >=
            COMPARISON_SIMILARITY) {
            ++similar;
        }
    }
    // Among several rows exactly one must resemble the merchant. Two similar ones out of three
    // count as missing, and so does an empty list.
    return similar == 1;
}

}  // namespace

// An empty result means the transaction is passed over and the account goes on. A SimpleFinError
// ends the sync of the whole account, because the caller rolls back.
std::optional<ledger::IncomingTransaction> simplefin_transaction_to_incoming(
    const nlohmann::json& transaction, const SimpleFinAccountRow& account,
    std::string_view ledger_account_name, bool investment_account, bool liability_detail) {
    if (!transaction.is_object()) return std::nullopt;
    // Comes before the checks of id, date and amount, so an incomplete pending entry does not stop
    // the account.
    if (is_set(transaction, "pending")) return std::nullopt;
    const std::string provider_id = bounded_member(transaction, "id", 500);
    if (provider_id.empty()) {
        throw SimpleFinError("SimpleFIN returned a transaction without an identifier.");
    }
    const auto posted = transaction.find("posted");
    // A null "posted" is treated like an absent one and leads to "transacted_at". A value that is
    // present but unreadable is refused, not replaced.
    const nlohmann::json* when =
        posted != transaction.end() && !posted->is_null() ? &*posted : nullptr;
    if (when == nullptr) {
        const auto transacted = transaction.find("transacted_at");
        if (transacted == transaction.end()) throw SimpleFinError(INVALID_DATE);
        when = &*transacted;
    }
    const std::string date = posted_day(*when);
    const auto amount_member = transaction.find("amount");
    const std::int64_t cents =
        amount_cents(amount_member == transaction.end() ? nullptr : &*amount_member);
    // Tested after the amount has been read, so a malformed amount is still refused while a true
    // zero is passed over.
    if (cents == 0) return std::nullopt;

    std::string description = bounded_member(transaction, "description", 500);
    if (description.empty()) description = bounded_member(transaction, "memo", 500);

    ledger::IncomingTransaction row;
    row.merchant = description.empty() ? std::string("Transaction") : description;
    // Rows of investment and liability accounts get no kind from their wording;
    // sync_simplefin_account has them normalised by account kind after the import.
    if (!investment_account && !liability_detail) {
        // The lookarounds demand whole words: "Card payment" matches, "Repayment" does not. The
        // optional space accepts both "cash out" and "cashout".
        static const Regex transfer(R"((?<!\w)(?:transfer|payment|cash\s*out|directpay)(?!\w))",
                                    Regex::IGNORECASE);
        static const Regex refund(R"((?<!\w)(?:refund|rebate|return)(?!\w))", Regex::IGNORECASE);
        // Transfer is tested before refund, so "Payment refund" becomes a transfer.
        if (transfer.contains(row.merchant)) {
            row.reporting_kind = "transfer";
            row.category = "Transfers";
        } else if (cents > 0 && refund.contains(row.merchant)) {
            row.reporting_kind = "refund";
            row.category = "Refunds";
        }
    }
    // Includes the account key, so equal provider ids in two accounts stay distinct. Links and
    // external ids are built on this key, and changing how it is made would cause known
    // transactions to look new.
    row.identity_key = transaction_key(account.account_key, provider_id);
    row.external_id = "simplefin:" + row.identity_key;
    row.posted_date = date;
    row.amount_cents = cents;
    row.account = std::string(ledger_account_name);
    row.raw_description = description;
    row.source = "simplefin:" + (account.institution_id.empty() ? std::string("institution")
                                                                : account.institution_id);
    row.status = "cleared";
    // Keeps movements between accounts, and the detail rows of investment and liability accounts,
    // from being counted as income or spending.
    row.excluded_from_reports =
        investment_account || liability_detail || row.reporting_kind == "transfer";
    row.native_id = provider_id;
    return row;
}

// Expects an open transaction, because import and links are left uncommitted for the caller. The
// checks of mapping, currency, ledger account and list shape come before the first write.
SimpleFinAccountResult sync_simplefin_account(Db& db, const SimpleFinAccountRow& account,
                                              const nlohmann::json& payload,
                                              std::string_view covered_through) {
    if (!account.ledger_account_id) {
        throw SimpleFinError("Map this SimpleFIN account to a Quorvanta account before syncing.");
    }
    if (account.currency != "USD") {
        throw SimpleFinError("Quorvanta currently imports SimpleFIN transactions only in USD.");
    }
    const auto ledger_account = ledger::feed_account(db, *account.ledger_account_id);
    if (!ledger_account || !ledger_account->active) {
        throw SimpleFinError("The mapped Quorvanta account is inactive or missing.");
    }
    const auto transactions = payload.is_object() ? payload.find("transactions") : payload.end();
    // A missing list is no error: the account is still marked as synchronised and its coverage
    // date advances.
    const bool has_transactions = payload.is_object() && transactions != payload.end();
    if (has_transactions && !transactions->is_array()) {
        throw SimpleFinError("SimpleFIN returned an invalid transaction list.");
    }
    const bool investment = ledger::is_investment_account_kind(ledger_account->kind);
    const bool liability = ledger::is_liability_detail_account_kind(ledger_account->kind);
    const bool compare = account.sync_mode == "compare";
    // Taken from the row as loaded, before the update below sets the date.
    const bool first_sync = !account.last_transaction_date;
    // Read before the import, otherwise the rows brought in now would raise the date and the
    // first-sync check would compare them with themselves.
    const std::optional<std::string> latest_ledger_date =
        ledger::latest_posted_date(db, ledger_account->id);

    SimpleFinAccountResult result;
    std::int64_t overlap_duplicates = 0, overlap_matches = 0;
    std::optional<std::string> latest;
    std::vector<ledger::IncomingTransaction> rows;
    if (has_transactions) {
        for (const auto& transaction : *transactions) {
            auto row = simplefin_transaction_to_incoming(transaction, account, ledger_account->name,
                                                         investment, liability);
            if (!row) continue;
            // Covers duplicates and compared rows too, so the date shows what the provider
            // delivered and not just what was new.
            if (!latest || row->posted_date > *latest) latest = row->posted_date;
            // Compare mode stops here: it counts, but adds neither ledger rows nor links.
            if (compare) {
                ++result.compared;
                ++(comparison_match(db, ledger_account->id, *row) ? result.comparison_matched
                                                                  : result.comparison_missing);
                continue;
            }
            std::vector<ledger::FeedCandidate> strong;
            for (auto& candidate : unclaimed_candidates(db, ledger_account->id, *row)) {
                if (ledger::merchant_similarity(row->merchant, candidate.merchant) >=
                    OVERLAP_SIMILARITY) {
                    strong.push_back(std::move(candidate));
                }
            }
            // Has to run inside the loop, since a link made here removes that ledger row from the
            // candidates of the next transaction.
            const Overlap overlap = link_exact_overlap(db, account, *row, strong);
            if (overlap == Overlap::duplicate) {
                ++overlap_duplicates;
                continue;
            }
            if (overlap == Overlap::matched) {
                ++overlap_matches;
                continue;
            }
            if (!investment && !liability) {
                if (strong.size() > 1) {
                    // Several similar rows are unclaimed, and choosing one could tie the charge to
                    // the wrong entry.
                    row->review_reason = "simplefin_overlap_ambiguous";
                } else if (first_sync && latest_ledger_date &&
                           row->posted_date <= *latest_ledger_date) {
                    row->review_reason = "simplefin_initial_overlap";
                }
            }
            rows.push_back(std::move(*row));
        }
    }

    ledger::ImportResult imported;
    if (!rows.empty()) {
        imported = ledger::import_transactions(
            db, rows, "simplefin:" + account.institution_id + ":" + account.account_name,
            /*commit=*/false);
        // Rows that reached the ledger get their link; queued ones get it on a later sync.
        for (const auto& row : rows) {
            // Looks the row up again because the import may have held it back; without a ledger id
            // there is nothing to link yet.
            if (const auto id = ledger::transaction_with_external_id(db, row.external_id)) {
                add_link(db, row.identity_key, account, row.native_id, *id);
            }
        }
    }
    // Runs even when no new row was imported, and after the links are in place.
    if (!compare) {
        if (investment) {
            ledger::normalize_simplefin_investment_activity(db, account.id, ledger_account->id);
        } else if (liability) {
            ledger::normalize_simplefin_liability_activity(db, account.id, ledger_account->id);
        }
    }

    // Empty values keep the stored dates, so a reply without transactions does not erase the last
    // one. Clearing last_error here is what lets an account recover from an earlier refusal.
    db.execute(R"sql(
        UPDATE simplefin_accounts
        SET last_transaction_date = COALESCE(:latest, last_transaction_date),
            last_covered_date = COALESCE(:covered, last_covered_date),
            last_sync_at = :now, last_error = '',
            last_comparison_count = :compared,
            last_comparison_match_count = :matched,
            last_comparison_missing_count = :missing,
            updated_at = :now
        WHERE id = :id)sql",
               {{":latest", latest},
                {":covered", covered_through.empty() ? std::optional<std::string>()
                                                     : std::optional<std::string>(covered_through)},
                {":now", clock::sql_timestamp(clock::now())},
                {":compared", result.compared},
                {":matched", result.comparison_matched},
                {":missing", result.comparison_missing},
                {":id", account.id}});

    result.imported = imported.imported;
    result.review = imported.review;
    // Adds the overlaps settled in the loop to those the import engine found itself; the two sets
    // are separate, because settled rows were not handed to the engine.
    result.duplicates = imported.duplicates + overlap_duplicates;
    result.matched = imported.matched + overlap_matches;
    return result;
}

}  // namespace quorvanta::bank
