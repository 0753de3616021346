/*
 * Reads and writes `accounts` and `account_aliases` over a connection the caller supplies, and
 * leaves the commit to that caller. The centre is save_account: it checks the input first, then
 * writes the row, reads it back, reopens closed months and audits, all inside one savepoint, so
 * those steps stand or fall together. Its helpers find the date from which reconciliation covers
 * an account and turn a clash of names into a sentence for the owner. Dates travel as "YYYY-MM-DD"
 * text throughout, so comparing strings compares days. The list queries and the small writers for
 * names, aliases and defaults are plain statements around that core.
 */
#include "ledger/accounts/accounting.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/accounts/accounting_support.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace detail {

// Selects every column because save_account compares single fields of the old and new row and
// audits both rows whole.
std::optional<Row> account_row(Db& db, std::int64_t account_id) {
    return db.query_one("SELECT * FROM accounts WHERE id = :id", {{":id", account_id}});
}

std::string today() { return clock::local_date(clock::now()); }

}  // namespace detail

// Gives callers the row without making them include the support header.
std::optional<Row> account_record(Db& db, std::int64_t account_id) {
    return detail::account_row(db, account_id);
}

namespace {

using detail::account_row;

// A trimmed optional date of a form: empty means absent, anything else must be
// a real date.
std::optional<std::string> optional_date(std::string_view value, const char* refusal) {
    // Trimming comes first, so a field of blanks counts as absent and not as a bad date.
    const std::string trimmed = text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    auto date = parse_iso_date(trimmed);
    // The sentence comes from the caller, so one helper can serve both date fields and still name
    // the field that was refused.
    if (!date) throw ValidationError(refusal);
    return date;
}

// The first date that reconciliation of this account covers: its start, or,
// without one, the first posted date of its transactions.
std::optional<std::string> reconciliation_cutoff(Db& db, const Row& account) {
    // An empty string counts as no start, the same as NULL, and falls through to the transactions.
    if (auto start = account["reconciliation_start_date"].opt_text(); start && !start->empty()) {
        return start;
    }
    // MIN over no rows yields NULL, so an account with neither a start nor transactions has no
    // cut-off and reopens nothing.
    return db
        .scalar("SELECT MIN(posted_date) FROM transactions WHERE account_id = :id",
                {{":id", account["id"]}})
        .opt_text();
}

// Both flags must be set: an account that is inactive or not reconciled contributes no cut-off to
// save_account.
bool is_active_and_reconciled(const Row& account) {
    return account.integer("active") == 1 && account.integer("reconciliation_enabled") == 1;
}

// Runs an insert or update of `accounts` and turns a clash of names into the
// owner's sentence.
void write_account(Db& db, std::string_view sql, const Params& params) {
    try {
        db.execute(sql, params);
    } catch (const DbError& e) {
        const std::string_view message = e.what();
        // SQLite names the column in the message of a uniqueness failure. Any other error is
        // thrown on unchanged, so a different broken constraint is not reported as a duplicate
        // name.
        if (!e.is_constraint() || message.find("accounts.name") == std::string_view::npos) throw;
        throw ValidationError("Another account already has that name.");
    }
}

}  // namespace

// The match is exact: "cash" is a kind, while "Cash" or " cash" is not, so form text has to be
// trimmed before it gets here.
bool is_account_kind(std::string_view kind) {
    return std::find(ACCOUNT_KINDS.begin(), ACCOUNT_KINDS.end(), kind) != ACCOUNT_KINDS.end();
}

// Falls back to "asset" for every kind outside the liability list, including an unknown one. For
// example "mortgage" gives "liability" and "checking" gives "asset".
std::string_view default_balance_side(std::string_view kind) {
    const bool debt = std::find(LIABILITY_DEFAULT_KINDS.begin(), LIABILITY_DEFAULT_KINDS.end(),
                                kind) != LIABILITY_DEFAULT_KINDS.end();
    return debt ? "liability" : "asset";
}

// Returns the trimmed copy and not the caller's text, so what is stored or compared afterwards
// carries no outer blanks.
std::optional<std::string> parse_iso_date(std::string_view value) {
    std::string s = text::trim(value);
    if (!dates::is_valid(s)) return std::nullopt;
    return s;
}

/*
** Reads the active accounts that count in the household position, in list order.
*/
std::vector<Row> position_accounts(Db& db) {
    // The id settles ties between names that differ only in case, which keeps the order the same
    // from one read to the next.
    return db.query(R"sql(
        SELECT * FROM accounts
        WHERE active = 1 AND include_in_position = 1
        ORDER BY display_order, name COLLATE NOCASE, id)sql");
}

/*
** Reads every account with the date and magnitude of its latest dated balance (both NULL when
** it has none), active accounts first.
*/
std::vector<Row> all_accounts(Db& db) {
    // The inner query picks one snapshot id for each account, so an account with many balances
    // still gives one row. Joining on account_id alone would repeat the account once per balance.
    return db.query(R"sql(
        SELECT a.*, latest.as_of_date AS latest_balance_date,
               latest.balance_cents AS latest_balance_cents
        FROM accounts a
        LEFT JOIN account_balance_snapshots latest
          ON latest.id = (SELECT s.id FROM account_balance_snapshots s
                          WHERE s.account_id = a.id
                          ORDER BY s.as_of_date DESC LIMIT 1)
        ORDER BY a.active DESC, a.display_order, a.name COLLATE NOCASE, a.id)sql");
}

/*
** Validates the settings in a fixed order, then inserts or updates the account. When the
** account's reconciliation (enabled, start or active) changes, every closed month from the
** earliest cut-off before or after the change is reopened, since the statement gap walk of
** those months now covers different ground. Audits the whole row before and after.
*/
std::int64_t save_account(Db& db, std::optional<std::int64_t> account_id,
                          const AccountInput& input) {
    // The name is trimmed before the test, so a name of blanks is refused and the stored name has
    // no outer blanks.
    const std::string name = text::trim(input.name);
    if (name.empty()) throw ValidationError("Enter an account name.");
    if (!is_account_kind(input.kind)) throw ValidationError("Choose a supported account type.");
    if (input.balance_side != "asset" && input.balance_side != "liability") {
        throw ValidationError("Choose whether the account is an asset or liability.");
    }
    // Both ends are allowed. Two accounts may share an order, since the lists then sort by name.
    if (input.display_order < 0 || input.display_order > 10000) {
        throw ValidationError("Display order must be between 0 and 10,000.");
    }
    const std::string notes = text::trim(input.planning_notes);
    // Measured after trimming, so outer blanks do not use up the limit.
    if (text::length(notes) > PLANNING_NOTES_LIMIT) {
        throw ValidationError("Keep account planning context under 1,000 characters.");
    }
    std::optional<std::string> reconciliation_start =
        optional_date(input.reconciliation_start_date, "Choose a valid reconciliation start date.");
    const std::optional<std::string> position_start =
        optional_date(input.position_start_date, "Choose a valid position tracking start date.");

    // Stays empty for a new account, and from here on that is what chooses between insert and
    // update. An id without a row is refused here, so it never turns into an insert.
    std::optional<Row> before;
    if (account_id) {
        before = account_row(db, *account_id);
        if (!before) throw ValidationError("That account no longer exists.");
    }

    // From here on a throw undoes everything, so a failed reopening or audit also takes back the
    // account row.
    return detail::all_or_nothing(db, [&] {
        std::vector<std::string> cutoffs;
        // The old state counts as well as the new. Moving the start from 2024-01-15 to 2024-03-01
        // collects both dates, and the months from January on reopen because January and February
        // were covered before. Switching reconciliation off leaves just the old date.
        if (before && is_active_and_reconciled(*before)) {
            if (auto cutoff = reconciliation_cutoff(db, *before)) cutoffs.push_back(*cutoff);
        }
        // Reconciliation that is on must have a start. A blank field keeps the stored date, or
        // takes today when none is stored; with reconciliation off, a blank field clears the date.
        if (input.reconciliation_enabled && !reconciliation_start) {
            std::optional<std::string> stored;
            if (before) stored = (*before)["reconciliation_start_date"].opt_text();
            reconciliation_start = stored && !stored->empty() ? *stored : detail::today();
        }

        const Params params = {{":name", name},
                               {":kind", input.kind},
                               {":institution", text::trim(input.institution)},
                               {":balance_side", input.balance_side},
                               {":include_in_position", input.include_in_position},
                               {":include_in_retirement", input.include_in_retirement},
                               {":reconciliation_enabled", input.reconciliation_enabled},
                               {":reconciliation_start_date", reconciliation_start},
                               {":position_start_date", position_start},
                               {":planning_notes", notes},
                               {":display_order", input.display_order},
                               {":active", input.active}};
        std::int64_t id = 0;
        // The update names its columns one by one and leaves out `legacy_snapshot_key`, so saving
        // settings does not disturb that link.
        if (before) {
            id = *account_id;
            // Only the update has an :id parameter, so it is added to a copy and the shared list
            // stays fit for the insert.
            Params update = params;
            update.emplace_back(":id", id);
            write_account(db, R"sql(
                UPDATE accounts SET
                    name = :name, kind = :kind, institution = :institution,
                    balance_side = :balance_side, include_in_position = :include_in_position,
                    include_in_retirement = :include_in_retirement,
                    reconciliation_enabled = :reconciliation_enabled,
                    reconciliation_start_date = :reconciliation_start_date,
                    position_start_date = :position_start_date, planning_notes = :planning_notes,
                    display_order = :display_order, active = :active
                WHERE id = :id)sql",
                          update);
        } else {
            write_account(db, R"sql(
                INSERT INTO accounts (
                    name, kind, institution, balance_side, include_in_position,
                    include_in_retirement, reconciliation_enabled, reconciliation_start_date,
                    position_start_date, planning_notes, display_order, active)
                VALUES (
                    :name, :kind, :institution, :balance_side, :include_in_position,
                    :include_in_retirement, :reconciliation_enabled, :reconciliation_start_date,
                    :position_start_date, :planning_notes, :display_order, :active))sql",
                          params);
            // Must be read before the reopening and the audit below, as another insert on this
            // connection would replace the value.
            id = db.last_insert_rowid();
        }

        // Read back so that the comparisons and the audit use what the database holds, column
        // defaults included, and not what the form sent.
        const Row after = *account_row(db, id);
        // A new account counts as changed. Edits to the name, kind, notes or order leave closed
        // months closed.
        const bool reconciliation_changed =
            !before || (*before)["reconciliation_enabled"] != after["reconciliation_enabled"] ||
            (*before)["reconciliation_start_date"] != after["reconciliation_start_date"] ||
            (*before)["active"] != after["active"];
        if (reconciliation_changed && is_active_and_reconciled(after)) {
            if (auto cutoff = reconciliation_cutoff(db, after)) cutoffs.push_back(*cutoff);
        }
        // The list is empty when the account was not reconciled before and is not now; min_element
        // needs at least one entry. The smallest text is the earliest day.
        if (reconciliation_changed && !cutoffs.empty()) {
            // Every closed month from the cut-off's month on.
            reopen_months_overlapping(db, *std::min_element(cutoffs.begin(), cutoffs.end()),
                                      std::nullopt);
        }

        record_audit(db, "account", id, before ? "updated" : "created",
                     before ? std::optional<nlohmann::json>(row_json(*before)) : std::nullopt,
                     row_json(after));
        return id;
    });
}

std::optional<std::int64_t> get_or_create_account(Db& db, std::string_view name) {
    const std::string trimmed = text::trim(name);
    if (trimmed.empty()) return std::nullopt;
    // An account "Checking" is found by "CHECKING" and keeps its own spelling.
    if (const auto id = db.scalar("SELECT id FROM accounts WHERE name = :name COLLATE NOCASE",
                                  {{":name", trimmed}});
        !id.is_null()) {
        return id.as_int();
    }
    db.execute("INSERT INTO accounts (name) VALUES (:name)", {{":name", trimmed}});
    return db.last_insert_rowid();
}

// Trims the alias just as remember_account_alias does before storing it. The two must stay alike,
// or a remembered alias would not be found again.
std::optional<std::int64_t> account_for_alias(Db& db, std::string_view institution_key,
                                              std::string_view alias) {
    return db
        .scalar(R"sql(
            SELECT account_id FROM account_aliases
            WHERE institution_key = :key AND alias_name = :name)sql",
                {{":key", institution_key}, {":name", text::trim(alias)}})
        .opt_int();
}

void remember_account_alias(Db& db, std::string_view institution_key, std::string_view alias,
                            std::int64_t account_id) {
    const std::string label = text::trim(alias);
    if (label.empty()) return;
    // One row is kept for each institution and alias. A repeat points it at the new account and
    // renews `created_at`, which therefore tells when the present meaning was set.
    db.execute(R"sql(
        INSERT INTO account_aliases (institution_key, alias_name, account_id, created_at)
        VALUES (:key, :name, :account_id, :now)
        ON CONFLICT (institution_key, alias_name) DO UPDATE
        SET account_id = excluded.account_id, created_at = excluded.created_at)sql",
               {{":key", institution_key},
                {":name", label},
                {":account_id", account_id},
                {":now", clock::sql_timestamp(clock::now())}});
}

// An unknown id matches no row, so nothing changes and no error is raised.
void deactivate_account(Db& db, std::int64_t account_id) {
    db.execute("UPDATE accounts SET active = 0 WHERE id = :id", {{":id", account_id}});
}

std::vector<std::string> active_account_names(Db& db) {
    std::vector<std::string> names;
    for (const auto& row : db.query(R"sql(
            SELECT name FROM accounts WHERE active = 1
            ORDER BY display_order, name COLLATE NOCASE)sql")) {
        names.push_back(row[0].as_text());
    }
    return names;
}

// NULL and an empty string both count as missing. Dates already set stay as they are, so running
// it again changes only accounts that still lack one.
void default_reconciliation_start_dates(Db& db) {
    db.execute(R"sql(
        UPDATE accounts SET reconciliation_start_date = :today
        WHERE reconciliation_enabled = 1 AND COALESCE(reconciliation_start_date, '') = '')sql",
               {{":today", clock::utc_date(clock::now())}});
}

void ensure_cash_account(Db& db) {
    // An existing Cash account in any letter case stops the insert, and a uniqueness clash skips
    // it without an error. The two updates below then work on whichever row is there.
    db.execute(R"sql(
        INSERT INTO accounts (name, kind, balance_side, include_in_position, display_order,
                              legacy_snapshot_key)
        SELECT 'Cash', 'cash', 'asset', 0, 10, 'cash_cents'
        WHERE NOT EXISTS (SELECT 1 FROM accounts WHERE name = 'Cash' COLLATE NOCASE)
        ON CONFLICT DO NOTHING)sql");
    // Runs on each call, so kind, side and display order of the Cash account return to these
    // values even after the owner edits them. Other settings, such as whether it is active, are
    // left alone.
    db.execute(R"sql(
        UPDATE accounts SET kind = 'cash', balance_side = 'asset', display_order = 10
        WHERE name = 'Cash' COLLATE NOCASE)sql");
    // The key is taken only when Cash has none and no other account holds it, so an existing link
    // to `cash_cents` is not moved.
    db.execute(R"sql(
        UPDATE accounts SET legacy_snapshot_key = 'cash_cents'
        WHERE name = 'Cash' COLLATE NOCASE AND COALESCE(legacy_snapshot_key, '') = ''
          AND NOT EXISTS (SELECT 1 FROM accounts WHERE legacy_snapshot_key = 'cash_cents'))sql");
}

}  // namespace quorvanta::ledger
