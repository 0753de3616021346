/*
 * Keeps the ledger rows of a span of days in memory, indexed by day and amount, so that an import
 * can look for matches without a query each time. The constructor loads the span and the external
 * ids of the whole table. Nothing here writes to the database, so after inserting a row the caller
 * passes it to add to keep this copy in step. Rows outside the span are fetched by id when asked
 * for and then cached.
 */
#include "ledger/import_window.hpp"

#include <unordered_set>

#include "core/dates.hpp"
#include "ledger/import_support.hpp"

namespace quorvanta::ledger::import_detail {

namespace {

// read_row takes these columns by position, 0 to 8, so a change of order here must be made there
// too.
constexpr std::string_view ROW_COLUMNS =
    "id, external_id, source, account_id, posted_date, amount_cents, merchant, raw_description, "
    "duplicate_of_id";

// Either argument is enough: a row from another source still counts when its external id starts
// with "receipt:". "manual" and "receipt" must match whole, "workbook:" only as a prefix.
bool is_provisional(std::string_view source, std::string_view external_id) {
    return source == "manual" || source == "receipt" || source.starts_with("workbook:") ||
           external_id.starts_with("receipt:");
}

// Lets find return a reference even when nothing matches.
const LedgerWindow::Rows NO_ROWS;

}  // namespace

std::string_view LedgerRow::description() const {
    return description_text(raw_description, merchant);
}

// A first day after the last means an empty span: no rows are loaded, but the identities still
// are. Rows arrive by ascending id, and each day-and-amount list keeps that order.
LedgerWindow::LedgerWindow(Db& db, std::int64_t first_day, std::int64_t last_day) : db_(db) {
    if (first_day <= last_day) {
        db.for_each("SELECT " + std::string(ROW_COLUMNS) + R"sql(
            FROM transactions WHERE posted_date BETWEEN :first AND :last ORDER BY id)sql",
                    {{":first", date_of_day(first_day)}, {":last", date_of_day(last_day)}},
                    [&](const Row& stored) {
                        if (const auto row = read_row(stored)) keep(*row, /*earlier=*/true);
                    });
    }
    // Covers every date, not just the span, so an external id stored long ago is still recognised.
    db.for_each(
        "SELECT external_id, id FROM transactions WHERE external_id IS NOT NULL", {},
        [&](const Row& stored) { identities_.emplace(stored[0].as_text(), stored[1].as_int()); });
}

// The row with its texts copied into the store, or none when its stored date is not a calendar
// date (such a row is never near any other).
std::optional<LedgerRow> LedgerWindow::read_row(const Row& stored) {
    const std::string posted_date = stored[4].as_text();
    const auto date = dates::parse(posted_date);
    if (!date) return std::nullopt;
    // The row holds views into texts_, so that container must not move its elements as it grows.
    const auto text = [&](std::string value) -> std::string_view {
        return texts_.emplace_back(std::move(value));
    };
    LedgerRow row;
    row.id = stored[0].as_int();
    row.source = text(stored[2].as_text());
    row.account_id = stored[3].opt_int();
    row.posted_date = text(posted_date);
    row.day = date->time_since_epoch().count();
    row.amount_cents = stored[5].as_int();
    row.merchant = text(stored[6].as_text());
    row.raw_description = text(stored[7].as_text());
    row.duplicate_of_id = stored[8].opt_int();
    // The external id is not kept in the row, so this is settled while the stored columns are at
    // hand.
    row.provisional = is_provisional(row.source, stored[1].is_null() ? "" : stored[1].as_text());
    return row;
}

// The indexes hold pointers into rows_, whose elements must therefore stay at fixed addresses.
// Rows from add come with `earlier` false, which keeps earlier_ to what the table held at
// construction. An id already in by_id_ keeps its first entry.
const LedgerRow* LedgerWindow::keep(const LedgerRow& row, bool earlier) {
    const LedgerRow* kept = &rows_.emplace_back(row);
    by_id_.emplace(kept->id, kept);
    const DayAmount key{kept->day, kept->amount_cents};
    all_[key].push_back(kept);
    if (earlier) earlier_[key].push_back(kept);
    if (kept->provisional) provisional_[key].push_back(kept);
    return kept;
}

const LedgerWindow::Rows& LedgerWindow::find(const Index& index, std::int64_t day,
                                             std::int64_t amount_cents) {
    if (index.empty()) return NO_ROWS;
    const auto found = index.find({day, amount_cents});
    return found == index.end() ? NO_ROWS : found->second;
}

const LedgerWindow::Rows& LedgerWindow::on(std::int64_t day, std::int64_t amount_cents) const {
    return find(all_, day, amount_cents);
}

const LedgerWindow::Rows& LedgerWindow::earlier_on(std::int64_t day,
                                                   std::int64_t amount_cents) const {
    return find(earlier_, day, amount_cents);
}

const LedgerWindow::Rows& LedgerWindow::provisional_on(std::int64_t day,
                                                       std::int64_t amount_cents) const {
    return find(provisional_, day, amount_cents);
}

// When the ids belong to different rows the lowest row id wins: owners 12 and 7 give 7. Unknown
// ids are ignored, and the result is empty when none is known.
std::optional<std::int64_t> LedgerWindow::identity_owner(
    std::initializer_list<std::string_view> ids) const {
    std::optional<std::int64_t> owner;
    for (const std::string_view id : ids) {
        const auto found = identities_.find(id);
        if (found != identities_.end() && (!owner || found->second < *owner)) owner = found->second;
    }
    return owner;
}

// Null means no such row or a stored date that does not parse. Neither outcome is cached, so
// asking again queries again.
const LedgerRow* LedgerWindow::row(std::int64_t id) {
    if (const auto found = by_id_.find(id); found != by_id_.end()) return found->second;
    const auto stored = db_.query_one(
        "SELECT " + std::string(ROW_COLUMNS) + " FROM transactions WHERE id = :id", {{":id", id}});
    if (!stored) return nullptr;
    const auto row = read_row(*stored);
    if (!row) return nullptr;
    // Outside the span: found by id from now on, never by day.
    return by_id_.emplace(id, &rows_.emplace_back(*row)).first->second;
}

// Follows duplicate links to their end: with 9 pointing at 5 and 5 at 2, the answer for 9 is 2.
std::int64_t LedgerWindow::canonical(std::int64_t id) {
    std::unordered_set<std::int64_t> seen{id};
    std::int64_t current = id;
    while (true) {
        std::optional<std::int64_t> next;
        if (const LedgerRow* found = row(current)) {
            next = found->duplicate_of_id;
        } else {
            // Missing, or stored with a date that is no date: ask the table itself.
            const auto stored = db_.query_one(
                "SELECT duplicate_of_id FROM transactions WHERE id = :id", {{":id", current}});
            if (stored) next = (*stored)[0].opt_int();
        }
        if (!next) return current;
        // A loop has no end to return, so the starting id is its own answer: for 9 to 5 to 9,
        // asking for 9 gives 9.
        if (!seen.insert(*next).second) return id;
        current = *next;
    }
}

// Called after the insert, since the row needs its id. The texts are not copied into texts_, so
// the caller must keep them alive as long as the window; `provisional` is worked out afresh
// whatever the caller set.
void LedgerWindow::add(LedgerRow row, const std::string& external_id) {
    row.provisional = is_provisional(row.source, external_id);
    keep(row, /*earlier=*/false);
    add_identity(external_id, row.id);
}

void LedgerWindow::add_identity(const std::string& external_id, std::int64_t id) {
    // An empty id is left out so that rows without one never appear to share an identity. An id
    // already known keeps its first owner.
    if (!external_id.empty()) identities_.emplace(external_id, id);
}

}  // namespace quorvanta::ledger::import_detail
