/*
 * Repairs rows that older card and bank imports left in `transactions`, and records each decision
 * as a reconciliation event. The sign migration works in a fixed order: flip card signs, exclude
 * payments and known account moves, log, and recompute identities from the finished values. The
 * scope correction builds on the events of that work: it finds the rows to turn back by their
 * `discover_sign_normalized` event and marks them with an event of its own. All three migrations
 * look up the "Transfers" category first and use one timestamp for the exclusions of a run.
 */
#include "app/migrations/transfer_migrations.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/migrations/migration_support.hpp"
#include "core/crypto.hpp"
#include "ledger/transactions/transaction_events.hpp"

namespace quorvanta::app::migrations {

namespace {

// A row of a Discover card CSV import: a Discover CSV file whose name says it is the card's
// twelve-month export, or whose account is named as a card. Over `transactions AS t` left-joined
// to `accounts AS a`; a row without an account and without that file name is unknown, not true.
constexpr std::string_view LEGACY_DISCOVER_CARD_WHERE = R"sql(
    (t.source LIKE 'discover:%.csv'
     AND (instr(lower(t.source), 'last12months') > 0
          OR instr(lower(a.name), 'card') > 0
          OR instr(lower(a.name), 'credit') > 0)))sql";

// Descriptions of account-to-account moves and card payments seen from the paying bank.
constexpr std::string_view TRANSFER_DESCRIPTIONS[] = {
    "discover des:e-payment", "bank of america online xfr", "wells fargo card ccpymt"};
// Matched only at the start of the text, while the descriptions above may stand anywhere in it.
// Both must stay lowercase, because they are compared with lowered text.
constexpr std::string_view TRANSFER_PREFIX = "requested transfer to";

constexpr std::string_view CARD_SIGNS_DETAILS =
    "Converted Discover CSV card charges to ledger cash-flow signs";
constexpr std::string_view CARD_PAYMENT_DETAILS =
    "Excluded account-to-account or credit-card payment from financial reports";
constexpr std::string_view VERIFICATION_DETAILS =
    "Excluded account-verification debit/credit from financial reports";
constexpr std::string_view SCOPE_DETAILS =
    "Reversed legacy card-CSV sign handling on a non-card Discover source";

// The action is what later steps go by: the scope correction selects rows on it, while the details
// are explanation for a reader.
void log_event(Db& db, std::int64_t transaction_id, std::string_view action,
               std::string_view details) {
    ledger::record_reconciliation_event(db, transaction_id, action, MIGRATION_EVENT_SCORE, details);
}

// Sets category and exclusion in one statement, so that no row is left with just one of them. It
// logs nothing; the callers write the event, either at once or in a later pass.
void exclude_as_transfer(Db& db, std::int64_t transaction_id, std::int64_t transfers_id,
                         const std::string& now) {
    db.execute(R"sql(
        UPDATE transactions
        SET category_id = :category, excluded_from_reports = 1, updated_at = :now
        WHERE id = :id)sql",
               {{":category", transfers_id}, {":now", now}, {":id", transaction_id}});
}

// Case does not matter: "Requested Transfer to Savings" passes by its prefix, but "Fee for
// requested transfer to Savings" does not.
bool is_transfer_description(std::string_view merchant) {
    const std::string text = lowered(merchant);
    for (const auto description : TRANSFER_DESCRIPTIONS) {
        if (text.find(description) != std::string::npos) return true;
    }
    return text.starts_with(TRANSFER_PREFIX);
}

// The identities the Discover card parser gives these rows: the row's date, merchant, signed
// amount, category, account and notes, and the occurrence of that same text so far.
void give_card_rows_parser_identities(Db& db, const std::vector<std::int64_t>& ids) {
    // Keeps identical rows apart: of two equal purchases the first is hashed with "|1" at its end
    // and the second with "|2". The ids come in ascending order, so the numbering is repeatable.
    std::map<std::string, int> occurrences;
    for (const std::int64_t id : ids) {
        // The left joins and COALESCE keep a row that has no category or account, with an empty
        // text in that place of the identity. The ids were read from this same table and no row is
        // deleted in between, so the lookup finds its row.
        const auto row = db.query_one(R"sql(
            SELECT t.posted_date, t.merchant, t.amount_cents, t.notes,
                   COALESCE(c.name, '') AS category_name, COALESCE(a.name, '') AS account_name
            FROM transactions AS t
            LEFT JOIN categories AS c ON c.id = t.category_id
            LEFT JOIN accounts AS a ON a.id = t.account_id
            WHERE t.id = :id)sql",
                                      {{":id", id}});
        const std::string account = row->text("account_name");
        const std::string stable = row->text("posted_date") + "|" + row->text("merchant") + "|" +
                                   std::to_string(row->integer("amount_cents")) + "|" +
                                   row->text("category_name") + "|" + account + "|" +
                                   row->text("notes");
        const int k = ++occurrences[stable];
        const std::string material = "discover|" + account + "|" + stable + "|" + std::to_string(k);
        db.execute("UPDATE transactions SET external_id = :external_id WHERE id = :id",
                   {{":external_id", "csv:" + crypto::sha256_hex(material)}, {":id", id}});
    }
}

}  // namespace

// Negates each matching row without looking for an earlier sign event, so it must run once per
// ledger: a second run would take 2500 to -2500 and back to 2500.
void migrate_discover_signs_and_transfer_exclusion(Db& db) {
    const std::int64_t transfers_id = required_category_id(db, "Transfers");
    const std::string now = now_timestamp();

    std::vector<std::int64_t> card_rows;
    for (const Row& row : db.query(std::string(R"sql(
            SELECT t.id, t.merchant FROM transactions AS t
            LEFT JOIN accounts AS a ON a.id = t.account_id
            WHERE )sql") + std::string(LEGACY_DISCOVER_CARD_WHERE) +
                                   " ORDER BY t.id")) {
        const std::int64_t id = row.integer("id");
        card_rows.push_back(id);
        log_event(db, id, "discover_sign_normalized", CARD_SIGNS_DETAILS);
        db.execute("UPDATE transactions SET amount_cents = -amount_cents WHERE id = :id",
                   {{":id", id}});
        // The payment marker is tested on card rows alone; the next pass goes by description and
        // covers rows of every source.
        if (has_payment_marker(row.text("merchant"), PaymentMarkers::THANK_YOU_PAYMENTS)) {
            exclude_as_transfer(db, id, transfers_id, now);
        }
    }

    for (const Row& row : db.query("SELECT id, merchant FROM transactions ORDER BY id")) {
        if (is_transfer_description(row.text("merchant"))) {
            exclude_as_transfer(db, row.integer("id"), transfers_id, now);
        }
    }
    // Logging waits until both exclusion steps are done, so a row caught by both gets one event
    // here. Rows that were excluded before this migration are logged too.
    for (const Row& row :
         db.query("SELECT id FROM transactions WHERE excluded_from_reports = 1 ORDER BY id")) {
        log_event(db, row.integer("id"), "transfer_classified", CARD_PAYMENT_DETAILS);
    }
    // For a card payment the hash now takes in the negated amount and the name "Transfers"; called
    // any earlier, it would be built from values that are about to change.
    give_card_rows_parser_identities(db, card_rows);
}

void migrate_account_verification_transfers(Db& db) {
    const std::int64_t transfers_id = required_category_id(db, "Transfers");
    const std::string now = now_timestamp();
    for (const Row& row : db.query("SELECT id, merchant FROM transactions ORDER BY id")) {
        if (lowered(row.text("merchant")).find("acctverify") == std::string::npos) continue;
        exclude_as_transfer(db, row.integer("id"), transfers_id, now);
        log_event(db, row.integer("id"), "transfer_classified", VERIFICATION_DETAILS);
    }
}

// A row qualifies when it has a sign event, has no correction event yet and fails the card test.
void migrate_discover_card_scope_correction(Db& db) {
    const std::int64_t transfers_id = required_category_id(db, "Transfers");
    const std::string now = now_timestamp();
    // For a row without an account the card test can be NULL instead of false, and NOT NULL is
    // still NULL, which would drop the row. COALESCE makes it 0, so a source such as
    // `discover:bank.csv` with no account is selected here.
    const auto rows = db.query(std::string(R"sql(
        SELECT t.id, t.merchant, t.category_id FROM transactions AS t
        LEFT JOIN accounts AS a ON a.id = t.account_id
        WHERE t.source LIKE 'discover:%'
          AND NOT COALESCE()sql") +
                               std::string(LEGACY_DISCOVER_CARD_WHERE) +
                               R"sql(, 0)
          AND EXISTS (SELECT 1 FROM reconciliation_events AS e
                      WHERE e.transaction_id = t.id AND e.action = 'discover_sign_normalized')
          AND NOT EXISTS (SELECT 1 FROM reconciliation_events AS e
                          WHERE e.transaction_id = t.id AND e.action = 'discover_scope_corrected')
        ORDER BY t.id)sql");
    for (const Row& row : rows) {
        const std::int64_t id = row.integer("id");
        db.execute(
            "UPDATE transactions SET amount_cents = -amount_cents, updated_at = :now WHERE id = "
            ":id",
            {{":now", now}, {":id", id}});
        // A row without a category compares unequal and keeps its state. A row with a payment
        // marker stays an excluded transfer and has only its sign turned back.
        if (row["category_id"].opt_int() == transfers_id &&
            !has_payment_marker(row.text("merchant"),
                                PaymentMarkers::ANY_INTERNET_PAYMENT_AND_AUTOPAY)) {
            db.execute(R"sql(
                UPDATE transactions
                SET category_id = NULL, excluded_from_reports = 0, reporting_kind = 'auto'
                WHERE id = :id)sql",
                       {{":id", id}});
        }
        // This event is what keeps a second run from negating the same row again.
        log_event(db, id, "discover_scope_corrected", SCOPE_DETAILS);
    }
}

}  // namespace quorvanta::app::migrations
