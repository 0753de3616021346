/*
 * Validates, stores, imports and deletes actual mortgage payments while keeping the account's
 * dated balances in step with them. Typed and imported payments share one path: field values
 * become a checked MortgageActual, which is then upserted by account and date, and its ending
 * balance is written to the ledger. Each stored row also carries the balance it displaced, and
 * deletion reads that back to undo the balance write. Callers must supply the transaction, since a
 * save or delete touches several tables.
 */
#include "planning/evidence/mortgage_actuals.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/importers/csv_reader.hpp"
#include "shell/audit.hpp"

namespace quorvanta::planning {

namespace {

/// How far apart the lender's own figures may be, in cents (its rounding).
constexpr Int128 LENDER_ROUNDING_CENTS = 2;

// Works in 128 bits so that sums and differences of 64-bit cents cannot overflow before they are
// compared with the tolerance.
Int128 magnitude(Int128 value) { return value < 0 ? -value : value; }

std::optional<Row> payment_row(Db& db, std::int64_t id) {
    return db.query_one("SELECT * FROM mortgage_payment_actuals WHERE id = :id", {{":id", id}});
}

// Account and date together identify a payment; the upsert in _save_mortgage_actual relies on the
// same pair as its conflict key.
std::optional<Row> payment_on(Db& db, std::int64_t account_id, std::string_view date) {
    return db.query_one(R"sql(
        SELECT * FROM mortgage_payment_actuals
        WHERE account_id = :account_id AND payment_date = :date)sql",
                        {{":account_id", account_id}, {":date", date}});
}

// Saving and deleting both describe the balance through this function, so the description used to
// undo a balance carries the same source, notes and owner as the one that wrote it.
ledger::EvidenceBalance owned_balance(std::int64_t account_id, const std::string& date,
                                      std::int64_t payment_id, std::int64_t ending_cents) {
    return {.account_id = account_id,
            .date = date,
            .evidence_type = std::string(MORTGAGE_ACTUAL_EVIDENCE),
            .evidence_record_id = payment_id,
            .balance_cents = ending_cents,
            .source = std::string(MORTGAGE_ACTUAL_EVIDENCE),
            .notes = std::string(MORTGAGE_ACTUAL_NOTES)};
}

}  // namespace

// The optional amounts become null when unknown, which keeps them apart from an entered zero.
nlohmann::json MortgageActual::to_json() const {
    const auto optional = [](const std::optional<std::int64_t>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    return {{"account_id", account_id},
            {"payment_date", payment_date},
            {"beginning", optional(beginning)},
            {"scheduled_pi", optional(scheduled_pi)},
            {"principal", principal},
            {"interest", interest},
            {"escrow", escrow},
            {"extra", extra},
            {"ending", ending},
            {"source", source},
            {"notes", notes}};
}

bool is_mortgage_account(Db& db, std::int64_t account_id) {
    return db
        .query_one(R"sql(
        SELECT 1 FROM accounts WHERE id = :id AND active = 1 AND kind = 'mortgage'
          AND balance_side = 'liability')sql",
                   {{":id", account_id}})
        .has_value();
}

MortgageActual _mortgage_actual_values(const EvidenceValues& values, std::int64_t account_id,
                                       std::string_view source) {
    MortgageActual item;
    item.account_id = account_id;
    item.payment_date = field_text(values, "payment_date");
    // Accepts a plain "date" field or CSV column when "payment_date" is missing or blank; if both
    // are filled, "payment_date" wins.
    if (item.payment_date.empty()) item.payment_date = field_text(values, "date");
    if (!dates::is_valid(item.payment_date)) throw ValidationError("Use a valid payment date.");

    // These two stay empty when blank instead of becoming zero, because an empty value skips its
    // consistency check below while a zero would be compared and usually rejected.
    item.beginning = field_cents(values, "beginning_balance", /*allow_blank=*/true);
    item.scheduled_pi = field_cents(values, "scheduled_pi", /*allow_blank=*/true);
    // Dereferenced directly because a blank is not allowed here: the parser returns an amount or
    // throws.
    item.principal = *field_cents(values, "principal", /*allow_blank=*/false);
    item.interest = *field_cents(values, "interest", /*allow_blank=*/false);
    // Blank escrow and extra principal count as zero, so a lender export without these columns can
    // still be read.
    item.escrow = field_cents(values, "escrow", /*allow_blank=*/true).value_or(0);
    item.extra = field_cents(values, "extra_principal", /*allow_blank=*/true).value_or(0);
    item.ending = *field_cents(values, "ending_balance", /*allow_blank=*/false);

    // Runs before the arithmetic checks, so a negative part gets its own message rather than a
    // confusing mismatch. Blank optional amounts stand in as zero and pass.
    for (const std::int64_t cents :
         {item.beginning.value_or(0), item.scheduled_pi.value_or(0), item.principal, item.interest,
          item.escrow, item.extra, item.ending}) {
        if (cents < 0) throw ValidationError("Mortgage payment components cannot be negative.");
    }
    // From 200,000.00 with 450.00 principal, an ending balance of 199,550.00 differs by 0 and
    // passes; 199,549.97 differs by 3 cents and is rejected. Extra principal is not subtracted
    // again, because principal already includes it.
    if (item.beginning &&
        magnitude(Int128(*item.beginning) - item.principal - item.ending) > LENDER_ROUNDING_CENTS) {
        throw ValidationError(
            "Beginning balance minus total principal must equal ending balance (within two "
            "cents).");
    }
    if (item.extra > item.principal) {
        throw ValidationError("Extra principal cannot exceed total principal paid.");
    }
    // The scheduled payment excludes extra principal, so it is taken off the total. Principal
    // 650.00 including 200.00 extra, plus 800.00 interest, gives 65000 + 80000 - 20000 = 125000,
    // matching a scheduled 1,250.00. Escrow plays no part in the comparison.
    if (item.scheduled_pi &&
        magnitude(Int128(*item.scheduled_pi) -
                  (Int128(item.principal) + item.interest - item.extra)) > LENDER_ROUNDING_CENTS) {
        throw ValidationError(
            "Scheduled P&I must equal total principal plus interest minus extra principal.");
    }
    item.notes = field_text(values, "notes");
    item.source = std::string(source);
    return item;
}

// The existence flag is kept apart from the amount, so a date that had no balance at all can be
// told from one whose stored details are null.
ledger::PriorBalanceState prior_balance_of(const Row& row) {
    return {row["prior_balance_existed"].as_int() == 1, row["prior_balance_cents"].opt_int(),
            row["prior_balance_source"].opt_text(), row["prior_balance_notes"].opt_text()};
}

// The order matters: look up the payment being replaced, work out the displaced balance, store the
// row, then write the ledger balance under the row's id. Expects an item that has passed
// _mortgage_actual_values, as nothing is checked again here.
std::int64_t _save_mortgage_actual(Db& db, const MortgageActual& item) {
    const auto existing = payment_on(db, item.account_id, item.payment_date);
    // Must come before the balance is written below; after that, the date's balance would be this
    // payment's own ending figure and the displaced one could no longer be captured. An existing
    // payment is passed with its old ending balance, since that may be what the date holds now.
    const ledger::PriorBalanceState prior = ledger::prior_balance_state_for_evidence_save(
        db, item.account_id, item.payment_date, MORTGAGE_ACTUAL_EVIDENCE, existing,
        existing ? std::optional<std::int64_t>(existing->integer("ending_balance_cents"))
                 : std::nullopt,
        MORTGAGE_ACTUAL_EVIDENCE, MORTGAGE_ACTUAL_NOTES);
    // Both timestamps are bound to the same moment, but the conflict branch leaves out created_at,
    // so a replaced payment keeps its first creation time. The branch also keeps the row's id.
    db.execute(R"sql(
        INSERT INTO mortgage_payment_actuals (
            account_id, payment_date, beginning_balance_cents, scheduled_pi_cents,
            principal_cents, interest_cents, escrow_cents, extra_principal_cents,
            ending_balance_cents, prior_balance_existed, prior_balance_cents,
            prior_balance_source, prior_balance_notes, source, notes, created_at, updated_at)
        VALUES (
            :account_id, :date, :beginning, :scheduled, :principal, :interest, :escrow, :extra,
            :ending, :prior_existed, :prior_cents, :prior_source, :prior_notes, :source, :notes,
            :now, :now)
        ON CONFLICT (account_id, payment_date) DO UPDATE SET
            beginning_balance_cents = excluded.beginning_balance_cents,
            scheduled_pi_cents = excluded.scheduled_pi_cents,
            principal_cents = excluded.principal_cents,
            interest_cents = excluded.interest_cents,
            escrow_cents = excluded.escrow_cents,
            extra_principal_cents = excluded.extra_principal_cents,
            ending_balance_cents = excluded.ending_balance_cents,
            prior_balance_existed = excluded.prior_balance_existed,
            prior_balance_cents = excluded.prior_balance_cents,
            prior_balance_source = excluded.prior_balance_source,
            prior_balance_notes = excluded.prior_balance_notes,
            source = excluded.source,
            notes = excluded.notes,
            updated_at = excluded.updated_at)sql",
               {{":account_id", item.account_id},
                {":date", item.payment_date},
                {":beginning", item.beginning},
                {":scheduled", item.scheduled_pi},
                {":principal", item.principal},
                {":interest", item.interest},
                {":escrow", item.escrow},
                {":extra", item.extra},
                {":ending", item.ending},
                {":prior_existed", prior.existed},
                {":prior_cents", prior.cents},
                {":prior_source", prior.source},
                {":prior_notes", prior.notes},
                {":source", item.source},
                {":notes", item.notes},
                {":now", clock::sql_timestamp(clock::now())}});
    // An update keeps the id already read; a new row is looked up again by its account and date,
    // which must find it because the insert has just run.
    const std::int64_t id = existing
                                ? existing->integer("id")
                                : payment_on(db, item.account_id, item.payment_date)->integer("id");
    ledger::write_evidence_owned_balance(
        db, owned_balance(item.account_id, item.payment_date, id, item.ending));
    return id;
}

bool _restore_evidence_owned_balance(Db& db, const ledger::EvidenceBalance& evidence,
                                     const ledger::PriorBalanceState& prior) {
    return ledger::restore_evidence_owned_balance(db, evidence, prior);
}

std::int64_t import_mortgage_actual_payments(Db& db, std::int64_t account_id,
                                             std::string_view file_name, std::string_view bytes) {
    // Drops a leading UTF-8 byte order mark, which would otherwise become part of the first
    // header's text and could stop that column from matching its field name.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!text::is_valid_utf8(bytes)) {
        throw ValidationError("The mortgage payment file must be UTF-8 CSV text.");
    }
    ledger::CsvReader reader(bytes);
    ledger::CsvRecord record;
    if (!reader.next(record) || record.size() == 0) {
        throw ValidationError("The CSV must contain a header row.");
    }
    if (record.too_wide()) throw ValidationError("The CSV header has too many columns.");
    // Positions in this list line up with cell positions in every later row, so unnamed columns
    // keep their empty place here and are skipped only when values are read.
    std::vector<std::string> names;
    for (const std::string_view cell : record.cells())
        names.push_back(ledger::normalize_header(cell));

    std::int64_t count = 0;
    while (reader.next(record)) {
        if (record.size() == 0) continue;  // a blank line is no payment row
        if (record.too_wide()) throw ValidationError("A CSV row has too many columns.");
        EvidenceValues values;
        // Walks the headers and not the cells: a short row gets blanks for its missing cells,
        // which fail validation if the field is required, and cells beyond the header are ignored.
        // If two headers normalise to the same name, the rightmost column wins.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].empty()) continue;
            values[names[i]] = i < record.size() ? std::string(record[i]) : std::string();
        }
        // Rows are saved as they are read, so a failure partway leaves earlier ones in the open
        // transaction and the caller must roll back. Two rows with the same date both count,
        // though the later replaces the earlier.
        _save_mortgage_actual(db, _mortgage_actual_values(values, account_id, file_name));
        ++count;
    }
    // A file holding only a header, or a header and blank lines, is an error and leaves no audit
    // entry.
    if (count == 0) throw ValidationError("The CSV did not contain any payment rows.");
    record_audit(
        db, "mortgage_payment_import", std::string(file_name), "imported", std::nullopt,
        std::nullopt,
        std::to_string(count) + " actual payments for account " + std::to_string(account_id));
    return count;
}

std::optional<bool> delete_mortgage_actual_payment(Db& db, std::int64_t payment_id) {
    // The whole row is read before the delete, because its ending balance, its displaced balance
    // and the audit entry are all needed afterwards.
    const auto before = payment_row(db, payment_id);
    if (!before) return std::nullopt;
    db.execute("DELETE FROM mortgage_payment_actuals WHERE id = :id", {{":id", payment_id}});
    // Passes the ending balance the row had stored, so the restore can compare it with what the
    // date holds now.
    const bool restored = _restore_evidence_owned_balance(
        db,
        owned_balance(before->integer("account_id"), before->text("payment_date"), payment_id,
                      before->integer("ending_balance_cents")),
        prior_balance_of(*before));
    // The audit entry keeps the full deleted row as its earlier value and says which way the
    // balance went, for both outcomes.
    record_audit(db, "mortgage_payment", payment_id, "deleted", row_json(*before), std::nullopt,
                 restored ? "Prior balance state restored."
                          : "Newer or independently edited balance snapshot preserved.");
    return restored;
}

// An absent account id is bound as NULL, which makes the first half of the condition true for
// every row and so turns the filter off. Payments come oldest first, unlike the newest-first lists
// of the income page.
std::vector<Row> mortgage_actual_payments(Db& db, std::optional<std::int64_t> account_id) {
    return db.query(R"sql(
        SELECT p.*, a.name AS account_name
        FROM mortgage_payment_actuals AS p JOIN accounts AS a ON a.id = p.account_id
        WHERE :account_id IS NULL OR p.account_id = :account_id
        ORDER BY p.payment_date, p.id)sql",
                    {{":account_id", account_id}});
}

std::int64_t mortgage_actual_payment_count(Db& db) {
    return db.scalar("SELECT COUNT(*) FROM mortgage_payment_actuals").as_int();
}

}  // namespace quorvanta::planning
