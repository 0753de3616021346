/*
 * Saves edits to the monthly snapshot grid and keeps the matching account balances in step. An
 * edit arrives as a whole month form, as one named cell or as one account's balance; each path
 * parses the text into cents or basis points, then writes the month's row and the balance dated on
 * the month's last day. Accounts and cells are linked by the column name stored as the account's
 * legacy key. Writes go out one after another without a commit, so a caller that gets an exception
 * must roll back.
 */
#include "ledger/reserves/snapshot_grid.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/reserves/reserves.hpp"

namespace quorvanta::ledger {

namespace {

constexpr std::string_view BAD_VALUES =
    "Snapshot values must be valid dollar amounts and percentages.";

// Tells the cells that mirror an account from the leftover, the savings rate and the notes, which
// live only in the grid. It also limits which field names a single-cell edit may turn into a
// column name.
bool is_balance_field(std::string_view field) {
    return std::find(SNAPSHOT_BALANCE_FIELDS.begin(), SNAPSHOT_BALANCE_FIELDS.end(), field) !=
           SNAPSHOT_BALANCE_FIELDS.end();
}

// The stored column of a form field; the names come only from the fixed lists above.
std::string column_of(std::string_view field) {
    if (field == "savings_rate") return "savings_rate_basis_points";
    if (field == "notes") return "notes";
    return std::string(field) + "_cents";
}

std::optional<std::int64_t> parse_amount(std::string_view text) {
    try {
        return optional_money_cents(text);
    } catch (const ValidationError&) {
        throw ValidationError(std::string(BAD_VALUES));
    }
}

std::optional<std::int64_t> parse_rate(std::string_view text) {
    // Every percent sign is removed before trimming, so "12.5 %" is read as 12.5 and stored as
    // 1250 basis points. A lone "%" leaves nothing and counts as blank.
    std::string digits(text);
    digits.erase(std::remove(digits.begin(), digits.end(), '%'), digits.end());
    digits = text::trim(digits);
    if (digits.empty()) return std::nullopt;
    try {
        return scaled_integer(digits, 100, "Savings rate");
    } catch (const ValidationError&) {
        throw ValidationError(std::string(BAD_VALUES));
    }
}

std::optional<std::int64_t> parse_field(std::string_view field, std::string_view text) {
    return field == "savings_rate" ? parse_rate(text) : parse_amount(text);
}

// Upserts the month's row with the given columns (and the source), leaving the others alone.
void write_row(Db& db, std::string_view month,
               const std::vector<std::pair<std::string, Value>>& columns, std::string_view source) {
    // The three lists grow together, one column per pass: for "cash_cents" the loop adds the name,
    // the parameter ":v0" and "cash_cents = excluded.cash_cents". Column names become part of the
    // SQL text, so they must come from the fixed names, while values are always bound. With no
    // columns, the row is still created or its source and time refreshed.
    std::string names = "month, source";
    std::string values = ":month, :source";
    std::string updates = "source = excluded.source, updated_at = CURRENT_TIMESTAMP";
    Params params = {{":month", month}, {":source", source}};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string parameter = ":v" + std::to_string(i);
        names += ", " + columns[i].first;
        values += ", " + parameter;
        updates += ", " + columns[i].first + " = excluded." + columns[i].first;
        params.emplace_back(parameter, columns[i].second);
    }
    db.execute("INSERT INTO financial_snapshots (" + names + ") VALUES (" + values +
                   ") ON CONFLICT (month) DO UPDATE SET " + updates,
               params);
}

// The key is the column name, such as "cash_cents", not the form's field name "cash".
std::optional<std::int64_t> account_with_key(Db& db, std::string_view column) {
    return db.scalar("SELECT id FROM accounts WHERE legacy_snapshot_key = :key", {{":key", column}})
        .opt_int();
}

// Evidence owns a balance when its row has an evidence type. A missing row and a row without a
// type both read as null and give false.
bool evidence_owns(Db& db, std::int64_t account_id, std::string_view date) {
    return !db.scalar(R"sql(
                   SELECT evidence_type FROM account_balance_snapshots
                   WHERE account_id = :account AND as_of_date = :date)sql",
                      {{":account", account_id}, {":date", date}})
                .is_null();
}

// Writes or (for none) deletes the mirrored balance; a balance that evidence owns is never
// deleted from the grid. Returns false when it was kept.
bool mirror_balance(Db& db, std::int64_t account_id, std::string_view date,
                    std::optional<std::int64_t> cents, std::string_view source,
                    std::string_view notes) {
    // Only clearing is held back here. A new amount goes on to save_balance even when evidence
    // exists for that date, and that function's refusals reach the caller as exceptions.
    if (!cents && evidence_owns(db, account_id, date)) return false;
    save_balance(db, account_id, date, cents, source, notes);
    return true;
}

}  // namespace

std::optional<std::string> snapshot_month(std::string_view text) {
    // The length is tested first, so the fixed positions read below exist. "2024-2" is refused
    // here although month_end takes it, because rows are keyed and compared by the padded form.
    if (text.size() != 7 || text[4] != '-') return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    }
    const int month = (text[5] - '0') * 10 + (text[6] - '0');
    if (month < 1 || month > 12 || text.substr(0, 4) == "0000") return std::nullopt;
    return std::string(text);
}

void save_snapshot_month(Db& db, std::string_view month, const SnapshotForm& form) {
    // Computed first so that an impossible month throws before any field is read or written.
    const std::string last_day = month_end(month);
    std::vector<std::pair<std::string, Value>> changed;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> changed_balances;
    // Only gathers changes. Each field is checked before the first write, so a bad last field does
    // not leave the earlier ones half saved.
    const auto check = [&](std::string_view field) {
        const auto found = form.find(field);
        if (found == form.end() || !found->second.value) return;
        const std::optional<std::int64_t> value = parse_field(field, *found->second.value);
        // The leftover and the savings rate may fall below zero in a month that spent more than it
        // earned; balances and debts are entered as magnitudes.
        if (value && *value < 0 && field != "leftover" && field != "savings_rate") {
            throw ValidationError("Snapshot balances and debts cannot be negative.");
        }
        if (found->second.original) {
            try {
                // Compares parsed values, not texts: "$1,200" against an original of "1200.00" is
                // 120000 on both sides and counts as unchanged. Two blanks match as well.
                if (parse_field(field, *found->second.original) == value) return;
            } catch (const ValidationError&) {
                // What the form showed no longer reads as a value: the typed one counts.
            }
        }
        changed.emplace_back(column_of(field), Value(value));
        if (is_balance_field(field)) changed_balances.emplace_back(column_of(field), value);
    };
    for (const auto field : SNAPSHOT_AMOUNT_FIELDS) check(field);
    check("savings_rate");

    // Filled whenever notes were sent, changed or not, because each changed balance is mirrored
    // with them. If the field was not sent, the text stays empty.
    std::string notes;
    if (const auto found = form.find("notes"); found != form.end() && found->second.value) {
        notes = text::trim(*found->second.value);
        if (!found->second.original || text::trim(*found->second.original) != notes) {
            changed.emplace_back("notes", Value(notes));
        }
    }
    write_row(db, month, changed, "manual");
    for (const auto& [column, cents] : changed_balances) {
        // A cell without a matching account is kept in the grid alone. The result of the mirroring
        // is not needed: a balance kept for its evidence does not stop the cell from being
        // cleared.
        if (const auto account = account_with_key(db, column)) {
            mirror_balance(db, *account, last_day, cents, "manual", notes);
        }
    }
}

SnapshotCellResult save_snapshot_cell(Db& db, std::string_view month, std::string_view field,
                                      std::string_view value) {
    if (!is_balance_field(field)) throw SnapshotCellError(400, "That balance is not editable.");
    std::optional<std::int64_t> cents;
    try {
        cents = optional_money_cents(value);
    } catch (const ValidationError&) {
        throw SnapshotCellError(400, "Enter a valid dollar amount.");
    }
    if (cents && *cents < 0) throw SnapshotCellError(400, "Balances cannot be negative.");
    const std::string column = column_of(field);
    // The month is stored as given, before month_end looks at it, so it must already be a valid
    // "YYYY-MM". If the mirroring below fails, this write is still pending and the caller must
    // roll it back.
    write_row(db, month, {{column, Value(cents)}}, "inline edit");
    if (const auto account = account_with_key(db, column)) {
        try {
            mirror_balance(db, *account, month_end(month), cents, "inline edit", "");
        } catch (const ValidationError& e) {
            throw SnapshotCellError(400, e.what());
        }
    }
    return {cents};
}

SnapshotCellResult save_snapshot_account_cell(Db& db, std::string_view month,
                                              std::int64_t account_id, std::string_view value) {
    std::optional<std::int64_t> cents;
    try {
        cents = parse_money_cents(value, /*allow_blank=*/true);
    } catch (const ValidationError& e) {
        throw SnapshotCellError(400, e.what());
    }
    // Finds no row for a missing or archived account, whereas an active account without a key
    // gives a row whose key is null. The first is refused; the second still gets its balance.
    const auto key =
        db.query_one("SELECT legacy_snapshot_key FROM accounts WHERE id = :id AND active = 1",
                     {{":id", account_id}});
    if (!key) throw SnapshotCellError(404, "That balance account is unavailable.");
    const std::string date = month_end(month);
    bool written = false;
    try {
        written = mirror_balance(db, account_id, date, cents, "inline edit", "");
    } catch (const ValidationError& e) {
        throw SnapshotCellError(400, e.what());
    }
    // The balance was kept for its evidence, so the grid cell is left alone too, and the editor
    // receives the stored amount in place of the blank that was typed.
    if (!written) {
        return {db.scalar(R"sql(
                      SELECT balance_cents FROM account_balance_snapshots
                      WHERE account_id = :account AND as_of_date = :date)sql",
                          {{":account", account_id}, {":date", date}})
                    .opt_int()};
    }
    const std::string column = (*key)["legacy_snapshot_key"].as_text();
    // The account's key is used as a column name only after it equals one of the fixed balance
    // columns. Any other key, or none, leaves the grid row untouched.
    for (const auto field : SNAPSHOT_BALANCE_FIELDS) {
        if (column_of(field) == column)
            write_row(db, month, {{column, Value(cents)}}, "inline edit");
    }
    return {cents};
}

// Both ends are included, and comparing texts works because the months are zero-padded. A month
// without a stored row is absent from the map, so callers must expect gaps.
std::map<std::string, Row> snapshot_rows(Db& db, std::string_view first, std::string_view last) {
    std::map<std::string, Row> rows;
    for (auto& row : db.query(R"sql(
            SELECT * FROM financial_snapshots WHERE month BETWEEN :first AND :last ORDER BY month)sql",
                              {{":first", first}, {":last", last}})) {
        rows.emplace(row.text("month"), std::move(row));
    }
    return rows;
}

}  // namespace quorvanta::ledger
