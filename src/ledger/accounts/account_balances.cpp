// Dated account balances: the ones the owner types, and the ones that evidence
// rows (retirement statements, mortgage payments) write and own.

#include "ledger/accounts/account_balances.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/accounts/accounting_support.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

std::optional<Row> balance_row(Db& db, std::int64_t account_id, std::string_view date) {
    return db.query_one(R"sql(
        SELECT * FROM account_balance_snapshots
        WHERE account_id = :account_id AND as_of_date = :date)sql",
                        {{":account_id", account_id}, {":date", date}});
}

std::optional<nlohmann::json> optional_row_json(const std::optional<Row>& row) {
    if (!row) return std::nullopt;
    return row_json(*row);
}

bool is_empty(const Value& value) { return value.is_null() || value.as_text().empty(); }

/*
** True when the balance is exactly what the evidence row wrote (balance, source and notes) and
** belongs to it: its owner is that row, or it names no owner at all (balances written before
** ownership was recorded).
*/
bool is_exactly_owned(const Row& snapshot, std::string_view evidence_type,
                      std::int64_t evidence_record_id, std::int64_t balance_cents,
                      std::string_view source, std::string_view notes) {
    const bool same_value = snapshot.integer("balance_cents") == balance_cents &&
                            snapshot.text("source") == source && snapshot.text("notes") == notes;
    if (!same_value) return false;
    const Value& type = snapshot["evidence_type"];
    const Value& record = snapshot["evidence_record_id"];
    const bool owned_by_row = !type.is_null() && type.as_text() == evidence_type &&
                              !record.is_null() && record.as_int() == evidence_record_id;
    return owned_by_row || (is_empty(type) && record.is_null());
}

}  // namespace

/*
** Writes or deletes the (account, date) balance after checking the account and the date. The
** written row names no owning evidence. Audits `account_balance` / `created`, `updated` or
** `deleted` (also when there was nothing to delete) with the account's name as details.
*/
void save_balance(Db& db, std::int64_t account_id, std::string_view date_text,
                  std::optional<std::int64_t> balance_cents, std::string_view source,
                  std::string_view notes) {
    const auto account =
        db.query_one("SELECT id, name FROM accounts WHERE id = :id", {{":id", account_id}});
    if (!account) throw ValidationError("That account no longer exists.");
    const auto date = parse_iso_date(date_text);
    if (!date) throw ValidationError("Choose a valid balance date.");
    if (balance_cents && *balance_cents < 0) {
        throw ValidationError("Balances use a positive magnitude; account type supplies the sign.");
    }
    const std::string entity_id = std::to_string(account_id) + ":" + *date;
    const std::string account_name = account->text("name");

    detail::all_or_nothing(db, [&] {
        const auto before = balance_row(db, account_id, *date);
        if (!balance_cents) {
            db.execute(R"sql(
                DELETE FROM account_balance_snapshots
                WHERE account_id = :account_id AND as_of_date = :date)sql",
                       {{":account_id", account_id}, {":date", *date}});
            record_audit(db, "account_balance", entity_id, "deleted", optional_row_json(before),
                         std::nullopt, account_name);
            return;
        }
        db.execute(R"sql(
            INSERT INTO account_balance_snapshots
                (account_id, as_of_date, balance_cents, source, notes, created_at, updated_at)
            VALUES (:account_id, :date, :balance_cents, :source, :notes, :now, :now)
            ON CONFLICT (account_id, as_of_date) DO UPDATE SET
                balance_cents = excluded.balance_cents,
                source = excluded.source,
                notes = excluded.notes,
                evidence_type = NULL,
                evidence_record_id = NULL,
                updated_at = excluded.updated_at)sql",
                   {{":account_id", account_id},
                    {":date", *date},
                    {":balance_cents", *balance_cents},
                    {":source", source},
                    {":notes", text::trim(notes)},
                    {":now", clock::sql_timestamp(clock::now())}});
        record_audit(db, "account_balance", entity_id, before ? "updated" : "created",
                     optional_row_json(before), row_json(*balance_row(db, account_id, *date)),
                     account_name);
    });
}

std::optional<Row> balance_snapshot(Db& db, std::int64_t account_id, std::string_view date) {
    return balance_row(db, account_id, date);
}

/*
** Decides which balance an evidence row keeps as the one it displaced. Reads the (account,
** date) balance only.
*/
PriorBalanceState prior_balance_state_for_evidence_save(
    Db& db, std::int64_t account_id, std::string_view date, std::string_view evidence_type,
    const std::optional<Row>& existing, std::optional<std::int64_t> existing_balance_cents,
    std::string_view balance_source, std::string_view balance_notes) {
    const auto snapshot = balance_row(db, account_id, date);
    if (existing && snapshot && existing_balance_cents &&
        is_exactly_owned(*snapshot, evidence_type, existing->integer("id"), *existing_balance_cents,
                         balance_source, balance_notes)) {
        // An ordinary re-save: the balance displaced the first time stays the one
        // to restore.
        return {(*existing)["prior_balance_existed"].as_int() == 1,
                (*existing)["prior_balance_cents"].opt_int(),
                (*existing)["prior_balance_source"].opt_text(),
                (*existing)["prior_balance_notes"].opt_text()};
    }
    if (!snapshot) return {};
    return {true, snapshot->integer("balance_cents"), snapshot->text("source"),
            snapshot->text("notes")};
}

/*
** Inserts or updates the evidence's balance with its source, notes and owner.
*/
void write_evidence_owned_balance(Db& db, const EvidenceBalance& evidence) {
    db.execute(R"sql(
        INSERT INTO account_balance_snapshots
            (account_id, as_of_date, balance_cents, source, notes, evidence_type,
             evidence_record_id, created_at, updated_at)
        VALUES (:account_id, :date, :balance_cents, :source, :notes, :evidence_type,
                :evidence_record_id, :now, :now)
        ON CONFLICT (account_id, as_of_date) DO UPDATE SET
            balance_cents = excluded.balance_cents,
            source = excluded.source,
            notes = excluded.notes,
            evidence_type = excluded.evidence_type,
            evidence_record_id = excluded.evidence_record_id,
            updated_at = excluded.updated_at)sql",
               {{":account_id", evidence.account_id},
                {":date", evidence.date},
                {":balance_cents", evidence.balance_cents},
                {":source", evidence.source},
                {":notes", evidence.notes},
                {":evidence_type", evidence.evidence_type},
                {":evidence_record_id", evidence.evidence_record_id},
                {":now", clock::sql_timestamp(clock::now())}});
}

/*
** Puts back the balance an evidence row displaced, but only while the date's balance is still
** exactly the evidence's own; a balance the owner has changed since is left alone.
*/
bool restore_evidence_owned_balance(Db& db, const EvidenceBalance& evidence,
                                    const PriorBalanceState& prior) {
    const auto snapshot = balance_row(db, evidence.account_id, evidence.date);
    if (!snapshot ||
        !is_exactly_owned(*snapshot, evidence.evidence_type, evidence.evidence_record_id,
                          evidence.balance_cents, evidence.source, evidence.notes)) {
        return false;
    }
    const Params key = {{":id", snapshot->integer("id")}};
    if (prior.existed && prior.cents) {
        const std::string source = prior.source.value_or("");
        db.execute(R"sql(
            UPDATE account_balance_snapshots SET
                balance_cents = :balance_cents, source = :source, notes = :notes,
                evidence_type = NULL, evidence_record_id = NULL,
                updated_at = :now
            WHERE id = :id)sql",
                   {{":balance_cents", *prior.cents},
                    {":source", source.empty() ? std::string("manual") : source},
                    {":notes", prior.notes.value_or("")},
                    {":id", snapshot->integer("id")},
                    {":now", clock::sql_timestamp(clock::now())}});
    } else {
        db.execute("DELETE FROM account_balance_snapshots WHERE id = :id", key);
    }
    return true;
}

std::int64_t balance_snapshot_count(Db& db) {
    return db.scalar("SELECT COUNT(*) FROM account_balance_snapshots").as_int();
}

std::vector<Row> single_balance_retirement_accounts(Db& db) {
    return db.query(R"sql(
        SELECT a.id, a.name, COUNT(*) AS snapshot_count, MAX(b.as_of_date) AS latest_date,
               MAX(b.balance_cents) AS latest_balance_cents
        FROM accounts AS a JOIN account_balance_snapshots AS b ON b.account_id = a.id
        WHERE a.active = 1 AND a.balance_side = 'asset' AND a.include_in_retirement = 1
        GROUP BY a.id
        HAVING COUNT(*) = 1
        ORDER BY a.display_order, a.name COLLATE NOCASE, a.id)sql");
}

}  // namespace quorvanta::ledger
