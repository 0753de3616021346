/*
 * Gives transactions of older profiles their reporting kinds and sets up month closes, item
 * provenance and essential categories. Kinds are settled in passes over the transactions table:
 * each pass works on the kinds, categories and exclusion flags that earlier passes left there, so
 * a later one can overrule an earlier one. The classifying passes leave out rows marked as
 * duplicates, and each kind they set is logged as a reconciliation event with the fixed migration
 * score.
 */
#include "app/migrations/reporting_migrations.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/migrations/migration_support.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/matching/similarity.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/transactions/transaction_events.hpp"

namespace quorvanta::app::migrations {

namespace {

constexpr std::string_view CORRECTED_DETAILS =
    "Returned ambiguous Discover credit to excluded review state";
constexpr std::string_view TRANSFER_DETAILS =
    "Classified as a transfer and excluded from income/spending";
constexpr std::string_view BOND_DETAILS =
    "Classified bond proceeds as an asset sale rather than income";
constexpr std::string_view REFUND_DETAILS =
    "Classified merchant credit as a refund rather than income";

// A purchase this similar to a refund's merchant clearly is what the refund returns.
constexpr double STRONG_REFUND_SIMILARITY = 0.86;
// How far back a refund's purchase may lie.
constexpr std::string_view REFUND_WINDOW = "-180 days";

void log_classified(Db& db, std::int64_t id, std::string_view details) {
    ledger::record_reconciliation_event(db, id, "reporting_kind_classified", MIGRATION_EVENT_SCORE,
                                        details);
}

// Undoes the first, broader refund classification of Discover credits that are not refunds.
void return_ambiguous_discover_credits(Db& db, std::int64_t transfers_id, const std::string& now) {
    // The 26 characters compared are the start of REFUND_DETAILS, so a refund kind without such a
    // logged classification stays as it is. Duplicates are corrected too, since the query does not
    // filter them out.
    for (const Row& row : db.query(R"sql(
            SELECT t.id, t.merchant FROM transactions AS t
            WHERE t.source LIKE 'discover:%' AND t.amount_cents > 0 AND t.reporting_kind = 'refund'
              AND EXISTS (SELECT 1 FROM reconciliation_events AS e
                          WHERE e.transaction_id = t.id AND e.action = 'reporting_kind_classified'
                            AND substr(e.details, 1, 26) = 'Classified merchant credit')
            ORDER BY t.id)sql")) {
        if (ledger::is_explicit_refund(row.text("merchant"))) continue;
        // Setting the category and the flag along with the kind lets classify_transfers recognise
        // the row in the next pass, unless it is a duplicate.
        db.execute(R"sql(
            UPDATE transactions
            SET reporting_kind = 'transfer', category_id = :category, excluded_from_reports = 1,
                updated_at = :now
            WHERE id = :id)sql",
                   {{":category", transfers_id}, {":now", now}, {":id", row.integer("id")}});
        ledger::record_reconciliation_event(db, row.integer("id"), "reporting_kind_corrected",
                                            MIGRATION_EVENT_SCORE, CORRECTED_DETAILS);
    }
}

void classify_transfers(Db& db, std::int64_t transfers_id) {
    for (const Row& row : db.query(R"sql(
            SELECT id, merchant, category_id, excluded_from_reports FROM transactions
            WHERE duplicate_of_id IS NULL ORDER BY id)sql")) {
        const bool transfer = row.integer("excluded_from_reports") == 1 ||
                              row["category_id"].opt_int() == transfers_id ||
                              has_payment_marker(row.text("merchant"),
                                                 PaymentMarkers::THANK_YOU_PAYMENTS_AND_AUTOPAY);
        if (!transfer) continue;
        // Only the kind changes; category and exclusion flag stay as they were found.
        db.execute("UPDATE transactions SET reporting_kind = 'transfer' WHERE id = :id",
                   {{":id", row.integer("id")}});
        log_classified(db, row.integer("id"), TRANSFER_DETAILS);
    }
}

void classify_bond_proceeds(Db& db) {
    for (const Row& row : db.query(R"sql(
            SELECT id, merchant FROM transactions
            WHERE duplicate_of_id IS NULL AND amount_cents > 0 ORDER BY id)sql")) {
        // The whole trimmed name has to match, so "Bonds" qualifies and "Bond Street Cafe" does
        // not. A match overrules a transfer kind set by the pass before.
        const std::string merchant = lowered(text::trim(row.text("merchant")));
        if (merchant != "bond" && merchant != "bonds") continue;
        db.execute("UPDATE transactions SET reporting_kind = 'asset_sale' WHERE id = :id",
                   {{":id", row.integer("id")}});
        log_classified(db, row.integer("id"), BOND_DETAILS);
    }
}

// The refund's merchant with the refund words blanked, to compare it with purchases.
std::string purchase_text_of_refund(std::string_view merchant) {
    std::string text = text::casefold(merchant);
    // The longer "returned" has to come before "return", or its "ed" would be left in the text.
    for (const std::string_view word : {"refund", "returned", "return"}) {
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
            text.replace(at, word.size(), " ");
        }
    }
    return text;
}

// The category of the one purchase the refund clearly returns, or "Refunds" when there is not
// exactly one such purchase.
std::optional<std::int64_t> refund_category(Db& db, const Row& refund, std::int64_t transfers_id,
                                            std::int64_t refunds_id) {
    const std::string purchase_text = purchase_text_of_refund(refund.text("merchant"));
    std::optional<std::int64_t> category;
    int strong = 0;
    // Looks for the exact opposite amount, so a refund of 2500 cents needs a purchase of -2500.
    // Both ends of the window count: for a refund posted on 2026-06-30 it opens on 2026-01-01. `IS
    // NOT` keeps purchases without a category, which `<>` would drop because a comparison with
    // null is not true.
    for (const Row& candidate : db.query(R"sql(
            SELECT merchant, category_id FROM transactions
            WHERE duplicate_of_id IS NULL AND excluded_from_reports = 0
              AND category_id IS NOT :transfers
              AND reporting_kind NOT IN ('transfer', 'loan', 'asset_sale')
              AND amount_cents = :amount
              AND posted_date >= date(:date, :window) AND posted_date <= :date
            ORDER BY posted_date DESC, id DESC)sql",
                                         {{":transfers", transfers_id},
                                          {":amount", -refund.integer("amount_cents")},
                                          {":date", refund.text("posted_date")},
                                          {":window", REFUND_WINDOW}})) {
        if (ledger::merchant_similarity(purchase_text, candidate.text("merchant")) <
            STRONG_REFUND_SIMILARITY) {
            continue;
        }
        // Counting goes on after the first hit, because a second one makes the purchase ambiguous;
        // the category kept here is used only when the count ends at one.
        ++strong;
        category = candidate["category_id"].opt_int();
    }
    // A single purchase without a category yields an empty result, so the refund ends up without
    // one too.
    return strong == 1 ? category : std::optional<std::int64_t>(refunds_id);
}

void classify_refunds(Db& db, std::int64_t transfers_id, std::int64_t refunds_id,
                      const std::string& now) {
    for (const Row& row : db.query(R"sql(
            SELECT id, posted_date, merchant, amount_cents, category_id, reporting_kind
            FROM transactions
            WHERE duplicate_of_id IS NULL AND amount_cents > 0 ORDER BY id)sql")) {
        const std::string merchant = row.text("merchant");
        // A payment the transfer pass has marked stays a transfer even if its text also reads as a
        // refund. Transfers without a payment marker, such as credits that were merely excluded,
        // go on to the refund test.
        if (row.text("reporting_kind") == "transfer" &&
            has_payment_marker(merchant, PaymentMarkers::THANK_YOU_PAYMENTS_AND_AUTOPAY)) {
            continue;
        }
        if (!ledger::is_explicit_refund(merchant)) continue;
        std::optional<std::int64_t> category = row["category_id"].opt_int();
        // A category other than "Transfers" is kept as it stands, without a search.
        if (!category || *category == transfers_id) {
            category = refund_category(db, row, transfers_id, refunds_id);
        }
        db.execute(R"sql(
            UPDATE transactions
            SET reporting_kind = 'refund', category_id = :category, excluded_from_reports = 0,
                updated_at = :now
            WHERE id = :id)sql",
                   {{":category", category}, {":now", now}, {":id", row.integer("id")}});
        log_classified(db, row.integer("id"), REFUND_DETAILS);
    }
}

}  // namespace

void migrate_legacy_item_provenance(Db& db) {
    // Cleared first, so that afterwards the flag is set on exactly the rows the rule below
    // selects, even on a repeated run.
    db.execute(
        "UPDATE transactions SET legacy_item_provenance = 0 WHERE legacy_item_provenance <> 0");
    // Either a source starting with "workbook:" suffices, or all the remaining conditions hold
    // together. Tab and line breaks are listed because SQLite's one-argument trim removes spaces
    // only.
    db.execute(R"sql(
        UPDATE transactions SET legacy_item_provenance = 1
        WHERE substr(source, 1, 9) = 'workbook:'
           OR (source NOT IN ('manual', 'receipt')
               AND category_id IN (SELECT id FROM categories WHERE name = 'Groceries' COLLATE NOCASE)
               AND trim(notes, char(32, 9, 10, 13)) <> ''
               AND EXISTS (SELECT 1 FROM reconciliation_events AS e
                           WHERE e.transaction_id = transactions.id
                             AND e.action = 'historical_import_merge')))sql");
}

void migrate_reporting_kinds(Db& db) {
    const std::int64_t transfers_id = required_category_id(db, "Transfers");
    const std::int64_t refunds_id = required_category_id(db, "Refunds");
    const std::string now = now_timestamp();
    // The order matters: corrected credits must be in place for the transfer pass, and the refund
    // pass relies on the transfer kinds, both to leave payments alone and to keep transfers out of
    // the purchases it searches.
    return_ambiguous_discover_credits(db, transfers_id, now);
    classify_transfers(db, transfers_id);
    classify_bond_proceeds(db);
    classify_refunds(db, transfers_id, refunds_id, now);
}

void migrate_explicit_month_reconciliation(Db& db) {
    const std::string current_month = clock::local_date(clock::now()).substr(0, 7);
    // Months are fixed-width text, so plain comparison orders them: run in "2026-01", this closes
    // "2025-12" and leaves "2026-01" open. A month that already has a row keeps its time and note.
    db.execute(R"sql(
        INSERT INTO month_reconciliations (month, closed_at, note)
        SELECT DISTINCT substr(posted_date, 1, 7), :now, :note FROM transactions
        WHERE duplicate_of_id IS NULL AND length(posted_date) >= 7
          AND substr(posted_date, 1, 7) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]'
          AND substr(posted_date, 1, 7) < :current_month
        ORDER BY 1
        ON CONFLICT (month) DO NOTHING)sql",
               {{":now", now_timestamp()},
                {":note", ledger::BASELINE_CLOSE_NOTE},
                {":current_month", current_month}});
}

void migrate_default_essential_categories(Db& db) {
    // One category already marked essential is enough to keep the defaults away, so an existing
    // choice is not added to.
    if (db.scalar("SELECT COUNT(*) FROM categories WHERE essential = 1").as_int() > 0) return;
    for (const std::string_view name : ledger::DEFAULT_ESSENTIAL_CATEGORIES) {
        // A default name the profile lacks updates no row and raises no error.
        db.execute("UPDATE categories SET essential = 1 WHERE name = :name COLLATE NOCASE",
                   {{":name", name}});
    }
}

}  // namespace quorvanta::app::migrations
