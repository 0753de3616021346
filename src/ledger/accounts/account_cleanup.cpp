// Cleaning up accounts: what refers to an account, consolidating a duplicate
// into the account that survives, and deleting an account that nothing refers
// to.

#include "ledger/accounts/account_cleanup.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/accounts/accounting_support.hpp"
#include "ledger/imports/review_queue.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

using detail::account_row;

// Every column that may hold an account id. The table and column names of the
// clean-up SQL come only from here and from UNIQUE_HISTORIES below.
struct AccountReference {
    std::string_view table;
    // Column of that table compared with the account's id. It is not the same everywhere:
    // payroll_records uses contribution_account_id and simplefin_accounts uses ledger_account_id.
    std::string_view column;
};

// Counting, moving and the schema check all walk this list, so a new entry is handled by all three
// at once. Each table appears once here, and the summary relies on that: its counts are keyed by
// table name, so a second column of the same table would overwrite the first in the JSON and be
// missed by count().
constexpr std::array<AccountReference, 11> ACCOUNT_REFERENCES = {{
    {"account_aliases", "account_id"},
    {"transactions", "account_id"},
    {"simplefin_accounts", "ledger_account_id"},
    {"account_balance_snapshots", "account_id"},
    {"account_statement_reconciliations", "account_id"},
    {"statement_history_imports", "account_id"},
    {"account_external_flows", "account_id"},
    {"payroll_records", "contribution_account_id"},
    {"retirement_statement_records", "account_id"},
    {"recurring_commitments", "account_id"},
    {"mortgage_payment_actuals", "account_id"},
}};

// Histories with one row per account and key; merging two accounts must not put
// two rows with the same key on one account.
struct UniqueHistory {
    std::string_view table;
    // Column that, together with account_id, identifies one row of the history.
    std::string_view key;
    // Plural wording for the refusal message, as in "dated balances on 2024-01-31, 2024-02-29".
    std::string_view label;
};

// Each table here must also be in ACCOUNT_REFERENCES, which is what moves its rows, and must call
// its account column account_id, because overlaps() writes that name into its SQL.
constexpr std::array<UniqueHistory, 4> UNIQUE_HISTORIES = {{
    {"account_balance_snapshots", "as_of_date", "dated balances"},
    {"account_statement_reconciliations", "period_end", "statement reconciliations"},
    {"retirement_statement_records", "period_end", "retirement statements"},
    {"mortgage_payment_actuals", "payment_date", "mortgage payments"},
}};

// The separator goes in only once some text has been written, so an empty first part would leave
// no separator behind it. merged_notes() drops empty notes before it calls this.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

/*
** Refuses the clean-up while the schema has a reference to `accounts` that the counts and the
** move do not know: moving or deleting would then silently leave such rows behind.
*/
void require_known_references(Db& db) {
    // The set removes repeats and sorts the names, so the message lists them in a stable order.
    std::set<std::string> unknown;
    // Asks SQLite for the foreign keys of each table and keeps those that point at accounts. Only
    // declared foreign keys show up, so a column that holds an account id without declaring one
    // must be added to ACCOUNT_REFERENCES by hand.
    for (const auto& row : db.query(R"sql(
            SELECT m.name AS table_name, f."from" AS column_name
            FROM sqlite_master m, pragma_foreign_key_list(m.name) f
            WHERE m.type = 'table' AND lower(f."table") = 'accounts')sql")) {
        const std::string table = row.text("table_name");
        const std::string column = row.text("column_name");
        // Table and column must both match: a second account column in a table that is already
        // listed still counts as unknown.
        const bool known = std::any_of(
            ACCOUNT_REFERENCES.begin(), ACCOUNT_REFERENCES.end(),
            [&](const AccountReference& r) { return r.table == table && r.column == column; });
        if (!known) unknown.insert(table + "." + column);
    }
    if (unknown.empty()) return;
    throw ValidationError(
        "Account cleanup is unavailable until this newer account reference is "
        "supported: " +
        join(std::vector<std::string>(unknown.begin(), unknown.end()), ", "));
}

// Counts rows by id for each listed column, then adds the two places that refer to an account by
// its name. Zero counts are kept too, so the summary has the same keys for every account.
AccountReferenceSummary count_references(Db& db, const Row& account) {
    AccountReferenceSummary summary;
    const Value id = account["id"];
    for (const auto& ref : ACCOUNT_REFERENCES) {
        // Table and column names cannot be bound as SQL parameters, so they are joined into the
        // text from the constant list; the id is bound.
        const std::string sql = "SELECT COUNT(*) FROM " + std::string(ref.table) + " WHERE " +
                                std::string(ref.column) + " = :id";
        summary.counts.emplace_back(std::string(ref.table), db.scalar(sql, {{":id", id}}).as_int());
    }
    // Bank connections hold the account's name as a label instead of its id, so no foreign key
    // reveals them. NOCASE makes "savings" match "Savings".
    const Value name = account["name"];
    summary.counts.emplace_back("bank_sync_connections",
                                db.scalar("SELECT COUNT(*) FROM bank_sync_connections "
                                          "WHERE account_label = :name COLLATE NOCASE",
                                          {{":name", name}})
                                    .as_int());
    summary.counts.emplace_back("pending_reconciliation",
                                pending_reviews_naming_account(db, name.as_text()));
    return summary;
}

// Lists, as message fragments, what would clash if the source's rows moved to the target. An empty
// result means that consolidation may go on. It only reads.
std::vector<std::string> overlaps(Db& db, std::int64_t source_id, std::int64_t target_id) {
    std::vector<std::string> found;
    for (const auto& history : UNIQUE_HISTORIES) {
        const std::string table(history.table);
        const std::string key(history.key);
        // Finds the keys that both accounts have, in ascending order and at most four per history,
        // to keep the message short. With six shared dates, the first four are named.
        const std::string sql = "SELECT s." + key + " AS shared_key FROM " + table +
                                " s WHERE s.account_id = :source AND EXISTS (SELECT 1 FROM " +
                                table + " o WHERE o.account_id = :target AND o." + key + " = s." +
                                key + ") ORDER BY s." + key + " LIMIT 4";
        std::vector<std::string> keys;
        for (const auto& row : db.query(sql, {{":source", source_id}, {":target", target_id}})) {
            keys.push_back(row[0].as_text());
        }
        if (!keys.empty()) found.push_back(std::string(history.label) + " on " + join(keys, ", "));
    }
    // Counts accounts, not mappings: two import mappings on one account give 1, and one on each
    // account gives 2. Only the second case blocks the merge, since afterwards both would feed the
    // same account.
    const auto mapped = db.scalar(R"sql(
        SELECT COUNT(DISTINCT ledger_account_id) FROM simplefin_accounts
        WHERE ledger_account_id IN (:source, :target) AND sync_mode = 'import')sql",
                                  {{":source", source_id}, {":target", target_id}});
    if (mapped.as_int() == 2)
        found.emplace_back("both accounts have automatic bank-provider mappings");
    return found;
}

bool flag(const Row& account, std::string_view column) { return account.integer(column) == 1; }

// Treats an empty stored date like a null one, so that empty text cannot win as the earliest date
// in the comparisons below.
std::optional<std::string> date_of(const Row& account, std::string_view column) {
    auto value = account[column].opt_text();
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Absent when any included account tracks the position from the beginning; else
// the earliest start among the included ones.
std::optional<std::string> merged_position_start(const Row& a, const Row& b) {
    // With starts of 2024-03-01 and 2023-07-15 on two included accounts, the result is 2023-07-15.
    // An account outside the position has no say, and if neither is included the result is absent.
    std::optional<std::string> earliest;
    for (const Row* account : {&a, &b}) {
        if (!flag(*account, "include_in_position")) continue;
        const auto start = date_of(*account, "position_start_date");
        if (!start) return std::nullopt;
        // Dates are compared as text, which gives calendar order as long as they are stored as
        // YYYY-MM-DD.
        if (!earliest || *start < *earliest) earliest = start;
    }
    return earliest;
}

// Takes the earliest start among the accounts with reconciliation enabled. Unlike the position
// start, a missing date is passed over: one account without a date and one with 2024-02-01 give
// 2024-02-01.
std::optional<std::string> merged_reconciliation_start(const Row& a, const Row& b) {
    std::optional<std::string> earliest;
    for (const Row* account : {&a, &b}) {
        if (!flag(*account, "reconciliation_enabled")) continue;
        const auto start = date_of(*account, "reconciliation_start_date");
        if (start && (!earliest || *start < *earliest)) earliest = start;
    }
    return earliest;
}

// Puts the target's note first, then the source's, with a blank line between them. Notes are
// trimmed before they are compared, so the same text on both accounts is kept once.
std::string merged_notes(const Row& target, const Row& source) {
    std::vector<std::string> notes;
    for (const Row* account : {&target, &source}) {
        const std::string note = text::trim(account->text("planning_notes"));
        if (note.empty() || std::find(notes.begin(), notes.end(), note) != notes.end()) continue;
        notes.push_back(note);
    }
    std::string merged = join(notes, "\n\n");
    // The two line breaks between the notes count toward the limit, so two notes of 500 characters
    // each come to 1,002.
    if (text::length(merged) > PLANNING_NOTES_LIMIT) {
        throw ValidationError(
            "The combined planning notes exceed 1,000 "
            "characters. Shorten one account first.");
    }
    return merged;
}

// Works from the rows as they were read before any change, so clearing the source's key below does
// not lose it. merged_notes() can throw after that first update, so this must run inside the
// caller's all_or_nothing block.
void write_merged_settings(Db& db, const Row& source, const Row& target) {
    const auto either = [&](std::string_view column) {
        return flag(source, column) || flag(target, column);
    };
    // The target's own institution wins; the source's only fills an empty one.
    std::string institution = target.text("institution");
    if (institution.empty()) institution = source.text("institution");
    // At most one of the two accounts has a key here, because consolidate_accounts() refuses a
    // pair that both have one. Neither history is dropped by this choice.
    const Value legacy_key = target["legacy_snapshot_key"].is_null()
                                 ? source["legacy_snapshot_key"]
                                 : target["legacy_snapshot_key"];
    // The key is unique: it leaves the source before the target takes it.
    db.execute("UPDATE accounts SET legacy_snapshot_key = NULL WHERE id = :id",
               {{":id", source["id"]}});
    db.execute(R"sql(
        UPDATE accounts SET
            include_in_position = :include_in_position,
            position_start_date = :position_start_date,
            include_in_retirement = :include_in_retirement,
            reconciliation_enabled = :reconciliation_enabled,
            reconciliation_start_date = :reconciliation_start_date,
            planning_notes = :planning_notes,
            display_order = :display_order,
            institution = :institution,
            legacy_snapshot_key = :legacy_snapshot_key
        WHERE id = :id)sql",
               {{":include_in_position", either("include_in_position")},
                {":position_start_date", merged_position_start(source, target)},
                {":include_in_retirement", either("include_in_retirement")},
                {":reconciliation_enabled", either("reconciliation_enabled")},
                {":reconciliation_start_date", merged_reconciliation_start(source, target)},
                {":planning_notes", merged_notes(target, source)},
                {":display_order",
                 std::min(source.integer("display_order"), target.integer("display_order"))},
                {":institution", institution},
                {":legacy_snapshot_key", legacy_key},
                {":id", target["id"]}});
}

// Repoints the rows that count_references() counts, by id and then by name. The unique histories
// can move without a clash only because overlaps() found no shared key beforehand.
void move_references(Db& db, const Row& source, const Row& target) {
    for (const auto& ref : ACCOUNT_REFERENCES) {
        const std::string column(ref.column);
        const std::string sql = "UPDATE " + std::string(ref.table) + " SET " + column +
                                " = :target WHERE " + column + " = :source";
        db.execute(sql, {{":target", target["id"]}, {":source", source["id"]}});
    }
    // These two references go by name, so they take the target's name. Both use the source's name
    // from the row read earlier, not the archived name it gets later.
    db.execute(
        R"sql(
        UPDATE bank_sync_connections
        SET account_label = :target_name, updated_at = :now
        WHERE account_label = :source_name COLLATE NOCASE)sql",
        {{":target_name", target["name"]},
         {":source_name", source["name"]},
         {":now", clock::sql_timestamp(clock::now())}});
    rename_pending_review_account(db, source.text("name"), target.text("name"));
}

}  // namespace

// Zero means that nothing refers to the account, by id or by name; delete_empty_account() depends
// on this.
std::int64_t AccountReferenceSummary::total() const {
    std::int64_t sum = 0;
    for (const auto& [name, n] : counts) sum += n;
    return sum;
}

// An unknown key gives 0, just like a known one without rows, so a misspelled key goes unnoticed.
std::int64_t AccountReferenceSummary::count(std::string_view key) const {
    for (const auto& [name, n] : counts) {
        if (name == key) return n;
    }
    return 0;
}

nlohmann::json AccountReferenceSummary::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, n] : counts) out[name] = n;
    return out;
}

/*
** Checks that every reference to `accounts` in the schema is known, then counts the account's
** references. Only reads.
*/
AccountReferenceSummary account_reference_summary(Db& db, std::int64_t account_id) {
    require_known_references(db);
    const auto account = account_row(db, account_id);
    if (!account) throw ValidationError("That account no longer exists.");
    return count_references(db, *account);
}

/*
** Merges the source account into the target in one all-or-nothing step: checks in a fixed
** order, merged settings on the target, every reference moved, the source archived, one audit
** row. Moving transactions reopens their closed months through the schema's triggers.
*/
ConsolidationResult consolidate_accounts(Db& db, std::int64_t source_id, std::int64_t target_id) {
    if (source_id == target_id) {
        throw ValidationError("Choose two different accounts to consolidate.");
    }
    require_known_references(db);
    const auto source = account_row(db, source_id);
    const auto target = account_row(db, target_id);
    if (!source || !target) throw ValidationError("One of those accounts no longer exists.");
    if (!flag(*target, "active")) throw ValidationError("The surviving account must be active.");
    if (source->text("balance_side") != target->text("balance_side")) {
        throw ValidationError("An asset cannot be consolidated into a liability, or vice versa.");
    }
    // An account has room for one legacy key, so with two of them one history would lose its link.
    if (!(*source)["legacy_snapshot_key"].is_null() &&
        !(*target)["legacy_snapshot_key"].is_null()) {
        throw ValidationError(
            "Both accounts own different legacy balance "
            "histories; choose a non-legacy target.");
    }
    // Runs before the first write, so a refusal leaves both accounts as they were.
    if (const auto found = overlaps(db, source_id, target_id); !found.empty()) {
        throw ValidationError(
            "Consolidation stopped because the accounts overlap: " + join(found, "; ") +
            ". Resolve those records first so Quorvanta does not guess which "
            "one wins.");
    }
    // Counted before the move, while the rows still point at the source. The audit row and the
    // result both report these numbers.
    const AccountReferenceSummary references = count_references(db, *source);
    const std::string source_name = source->text("name");
    const std::string target_name = target->text("name");
    // For example, account 7 named "Savings" becomes "Savings (merged #7)". The id tells apart
    // archived accounts that once had the same name.
    const std::string archived_name = source_name + " (merged #" + std::to_string(source_id) + ")";

    detail::all_or_nothing(db, [&] {
        write_merged_settings(db, *source, *target);
        move_references(db, *source, *target);
        // The source row stays, but inactive and with its planning and reconciliation flags off,
        // so its settings now count only through the target.
        db.execute(R"sql(
            UPDATE accounts SET
                name = :name, active = 0, include_in_position = 0, include_in_retirement = 0,
                reconciliation_enabled = 0, legacy_snapshot_key = NULL
            WHERE id = :id)sql",
                   {{":name", archived_name}, {":id", source_id}});
        // Both rows were read before the block began, so they still show the settings from before
        // the merge.
        const nlohmann::json before = {{"source", row_json(*source)},
                                       {"target", row_json(*target)},
                                       {"references", references.to_json()}};
        // Read again from the database to record the merged values; both rows still exist, as the
        // source is archived and not deleted.
        const nlohmann::json after = {{"source", row_json(*account_row(db, source_id))},
                                      {"target", row_json(*account_row(db, target_id))}};
        record_audit(db, "account_consolidation",
                     std::to_string(source_id) + "->" + std::to_string(target_id), "consolidated",
                     before, after,
                     "Moved all account references from " + source_name + " to " + target_name +
                         " and archived the empty source account.");
    });
    return {source_id, source_name, archived_name, target_id, target_name, references};
}

/*
** Deletes the account after the checks (known references, exact typed name, no legacy
** history, nothing at all referring to it) and audits the row it removed.
*/
DeletedAccount delete_empty_account(Db& db, std::int64_t account_id,
                                    std::string_view confirmation) {
    require_known_references(db);
    const auto account = account_row(db, account_id);
    if (!account) throw ValidationError("That account no longer exists.");
    const std::string name = account->text("name");
    // Spaces around the typed text are forgiven, but upper and lower case must match the stored
    // name.
    if (text::trim(confirmation) != name) {
        throw ValidationError("Type the account name exactly to confirm permanent deletion.");
    }
    if (!(*account)["legacy_snapshot_key"].is_null()) {
        throw ValidationError(
            "This account owns legacy balance history. "
            "Consolidate it into the correct account "
            "instead.");
    }
    // Name matches count as well: a bank connection labelled with this name blocks deletion even
    // when no row holds the account's id.
    if (count_references(db, *account).total() != 0) {
        throw ValidationError(
            "That account still has linked data. Consolidate it "
            "instead of deleting it.");
    }
    // The audit row and the deletion share one block, so neither is meant to stand without the
    // other. The audit uses the row read above, which keeps the account's last values.
    detail::all_or_nothing(db, [&] {
        record_audit(db, "account", account_id, "deleted", row_json(*account), std::nullopt,
                     "Permanently deleted after verifying that no account-linked records "
                     "remained.");
        db.execute("DELETE FROM accounts WHERE id = :id", {{":id", account_id}});
    });
    return {account_id, name};
}

}  // namespace quorvanta::ledger
