#pragma once
/// The monthly snapshot grid (`financial_snapshots`): one row per month of a fixed set of
/// balances and debts, the month's leftover and the savings rate. Each balance cell mirrors the
/// month-end balance of the account that carries the cell's legacy key. A save writes only what
/// it changed, and a cleared cell never deletes a balance that evidence (a statement or a
/// payment) owns. Every function leaves the commit to the caller.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// The grid's balance cells, as the forms name them (the columns add "_cents").
inline constexpr std::array<std::string_view, 7> SNAPSHOT_BALANCE_FIELDS = {
    "cash",      "ally_savings",  "merrill_taxable", "roth_ira",
    "roth_401k", "mortgage_debt", "parents_debt"};
/// Every amount of the month form: the leftover, then the balance cells.
inline constexpr std::array<std::string_view, 8> SNAPSHOT_AMOUNT_FIELDS = {
    "leftover", "cash",      "ally_savings",  "merrill_taxable",
    "roth_ira", "roth_401k", "mortgage_debt", "parents_debt"};

/// The month when the text is "YYYY-MM" with a month from 01 to 12, else none.
std::optional<std::string> snapshot_month(std::string_view text);

/// One field of the month form: the value sent and the value the form was drawn with.
struct SnapshotField {
    std::optional<std::string> value{};     ///< none: the form did not send the field
    std::optional<std::string> original{};  ///< none: the form did not say what it showed
};

/// The month form: the eight amounts, `savings_rate` and `notes`, by name.
using SnapshotForm = std::map<std::string, SnapshotField, std::less<>>;

/*
** Saves the month form. Every field sent is checked: amounts are optional dollar texts ("$" and
** "," dropped, blank for none, whole cents halves away from zero), the savings rate a percentage
** ("%" dropped) in basis points halves away from zero. A field counts as changed when it was sent
** and differs from the value the form was drawn with (or the form did not say); only changed
** fields are written, with source "manual". A changed balance cell writes the month-end balance
** of the account carrying its key, with source "manual" and the form's notes; a cleared one
** deletes it, unless evidence owns that balance. Throws ValidationError "Snapshot values must be
** valid dollar amounts and percentages.", "Snapshot balances and debts cannot be negative." or
** the balance writer's sentences. Never commits.
*/
void save_snapshot_month(Db& db, std::string_view month, const SnapshotForm& form);

/// A refused cell edit: the status and the sentence (`what()`) the cell editor answers with.
class SnapshotCellError : public std::runtime_error {
public:
    SnapshotCellError(int status, const std::string& sentence)
        : std::runtime_error(sentence), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

/// What a cell edit stored.
struct SnapshotCellResult {
    std::optional<std::int64_t> value_cents{};
};

/*
** Sets one balance cell of the month by its name: the column (source "inline edit") and the
** month-end balance of the account that carries its key; a blank value empties the cell and
** deletes that balance unless evidence owns it. Throws SnapshotCellError 400 "That balance is not
** editable.", "Enter a valid dollar amount." or "Balances cannot be negative.". Never commits.
*/
SnapshotCellResult save_snapshot_cell(Db& db, std::string_view month, std::string_view field,
                                      std::string_view value);

/*
** Sets one account's month-end balance from the grid (source "inline edit", no notes) and, when
** the account carries one of the grid's keys, that cell too. A blank value deletes the balance
** unless evidence owns it, and then the stored balance is answered. Throws SnapshotCellError 400
** with the money parser's or the balance writer's sentence, or 404 "That balance account is
** unavailable." for a missing or archived account. Never commits.
*/
SnapshotCellResult save_snapshot_account_cell(Db& db, std::string_view month,
                                              std::int64_t account_id, std::string_view value);

/// The grid rows of the months from `first` to `last` ("YYYY-MM"), by month.
std::map<std::string, Row> snapshot_rows(Db& db, std::string_view first, std::string_view last);

}  // namespace quorvanta::ledger
