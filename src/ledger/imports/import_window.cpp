/*
 * Keeps the ledger rows of a span of days in memory, indexed by day and amount, together with a
 * map from import identity to row id. The constructor fills both from the database; `add` later
 * sends inserted rows through the same `keep`, so lookups see them at once. The indexes hold
 * pointers into deques that only grow at the end, and the texts read from the ledger sit in blocks
 * that do not move, so both stay valid as the window grows. `row` and `canonical` can still query
 * the database for rows outside the span.
 */
#include "ledger/imports/import_window.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/dates.hpp"
#include "ledger/imports/import_support.hpp"

namespace quorvanta::ledger::import_detail {

namespace {

// `read_row` picks these columns by position, 0 for id to 8 for duplicate_of_id, so the order here
// and the numbers there must change together.
constexpr std::string_view ROW_COLUMNS =
    "id, external_id, source, account_id, posted_date, amount_cents, merchant, raw_description, "
    "duplicate_of_id";

// The rows `transaction_candidates` searches with `provisional_only`; keep the two in step.
bool is_provisional(std::string_view source, std::string_view external_id) {
    // The first two sources must match in full, the workbook one by prefix. An external id
    // starting with receipt: is enough whatever the source.
    return source == "manual" || source == "receipt" || source.starts_with("workbook:") ||
           external_id.starts_with("receipt:");
}

// Lookups return a reference, so a miss needs an empty list that outlives the call.
const LedgerWindow::Rows NO_ROWS;

}  // namespace

std::string_view TextStore::keep(std::string_view text) {
    if (text.empty()) return {};
    // A text that does not fit starts a new block, and the tail of the old one stays unused. A
    // text of 70000 bytes exceeds the 65536 of a normal block and gets one of exactly its own
    // size, leaving `left_` at 0.
    if (text.size() > left_) {
        const std::size_t size = std::max(BLOCK_SIZE, text.size());
        blocks_.push_back(std::make_unique<char[]>(size));
        next_ = blocks_.back().get();
        left_ = size;
    }
    char* const kept = next_;
    std::copy(text.begin(), text.end(), kept);
    next_ += text.size();
    left_ -= text.size();
    return {kept, text.size()};
}

std::string_view LedgerRow::description() const {
    return description_text(raw_description, merchant);
}

LedgerWindow::LedgerWindow(Db& db, std::int64_t first_day, std::int64_t last_day) : db_(db) {
    if (first_day <= last_day) {
        // The id order lets `keep` append each row to `rows_`, which `row` searches by halves.
        db.for_each_view("SELECT " + std::string(ROW_COLUMNS) + R"sql(
            FROM transactions WHERE posted_date BETWEEN :first AND :last ORDER BY id)sql",
                         {{":first", date_of_day(first_day)}, {":last", date_of_day(last_day)}},
                         [&](const RowView& stored) {
                             if (const auto row = read_row(stored)) keep(*row, /*earlier=*/true);
                         });
    }
    // Identities come from the whole table, even when the span is empty, so a row imported under
    // the same identity is found whatever its date.
    db.for_each_view("SELECT external_id, id FROM transactions WHERE external_id IS NOT NULL", {},
                     [&](const RowView& stored) {
                         // The map's keys are views, so the text must first be copied into the
                         // store, which lives as long as the window.
                         identities_.emplace(texts_.keep(stored.text(0)), stored.integer(1));
                     });
}

// The row with its texts copied into the store, or none when its stored date is not a calendar
// date (such a row is never near any other).
std::optional<LedgerRow> LedgerWindow::read_row(const RowView& stored) {
    const std::string_view posted_date = stored.text(4);
    const auto date = dates::parse(posted_date);
    if (!date) return std::nullopt;
    LedgerRow row;
    row.id = stored.integer(0);
    row.source = kept_source(stored.text(2));
    row.account_id = stored.opt_int(3);
    row.posted_date = texts_.keep(posted_date);
    row.day = date->time_since_epoch().count();
    row.amount_cents = stored.integer(5);
    row.merchant = texts_.keep(stored.text(6));
    row.raw_description = texts_.keep(stored.text(7));
    row.duplicate_of_id = stored.opt_int(8);
    // The external id is used only for this flag and is not kept in the row.
    row.provisional = is_provisional(row.source, stored.text(1));
    return row;
}

// A file's rows share a handful of sources, so each is stored once.
std::string_view LedgerWindow::kept_source(std::string_view source) {
    // The lookup comes before the copy, so a repeated source takes no more room in the store.
    if (const auto found = sources_.find(source); found != sources_.end()) return *found;
    return *sources_.insert(texts_.keep(source)).first;
}

const LedgerRow* LedgerWindow::keep(const LedgerRow& row, bool earlier) {
    const LedgerRow* kept = nullptr;
    // With 40 as the last id in `rows_`, row 41 is appended there, while row 12 goes to `others_`
    // and `by_id_`. Appending it to `rows_` would break the binary search in `row`.
    if (rows_.empty() || row.id > rows_.back().id) {
        kept = &rows_.emplace_back(row);
    } else {
        kept = &others_.emplace_back(row);
        by_id_.emplace(kept->id, kept);
    }
    const DayAmount key{kept->day, kept->amount_cents};
    all_[key].push_back(kept);
    if (earlier) earlier_[key].push_back(kept);
    if (kept->provisional) provisional_[key].push_back(kept);
    return kept;
}

// The result is the live list of the index, not a copy. A later `keep` for the same day and amount
// can reallocate it, so rows must not be added while a caller loops over it.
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

std::optional<std::int64_t> LedgerWindow::identity_owner(
    std::initializer_list<std::string_view> ids) const {
    std::optional<std::int64_t> owner;
    for (const std::string_view id : ids) {
        const auto found = identities_.find(id);
        // Unknown identities are skipped; if two are owned by rows 9 and 4, the answer is 4.
        if (found != identities_.end() && (!owner || found->second < *owner)) owner = found->second;
    }
    return owner;
}

const LedgerRow* LedgerWindow::row(std::int64_t id) {
    const auto at = std::lower_bound(
        rows_.begin(), rows_.end(), id,
        [](const LedgerRow& kept, std::int64_t wanted) { return kept.id < wanted; });
    if (at != rows_.end() && at->id == id) return &*at;
    if (const auto found = by_id_.find(id); found != by_id_.end()) return found->second;
    std::optional<LedgerRow> found;
    db_.for_each_view("SELECT " + std::string(ROW_COLUMNS) + " FROM transactions WHERE id = :id",
                      {{":id", id}}, [&](const RowView& stored) { found = read_row(stored); });
    // Null covers both a missing row and one whose date cannot be parsed. Neither is remembered,
    // so asking again repeats the query.
    if (!found) return nullptr;
    // Outside the span: found by id from now on, never by day.
    return by_id_.emplace(id, &others_.emplace_back(*found)).first->second;
}

std::int64_t LedgerWindow::canonical(std::int64_t id) {
    // Ids already visited, so that a loop in the links ends the walk. A chain 7, 5, 3 gives 3,
    // while 7, 5, 7 gives back the starting id 7.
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
        // This also ends the walk at an id that has no row, so the result can be an id that is not
        // in the table.
        if (!next) return current;
        if (!seen.insert(*next).second) return id;
        current = *next;
    }
}

void LedgerWindow::add(LedgerRow row, const std::string& external_id) {
    // Replaces whatever flag the caller set, by the same rule as for rows read from the ledger.
    // `day` is not worked out here and must already match the posted date, because `keep` files
    // the row under it.
    row.provisional = is_provisional(row.source, external_id);
    keep(row, /*earlier=*/false);
    add_identity(external_id, row.id);
}

void LedgerWindow::add_identity(const std::string& external_id, std::int64_t id) {
    // An empty id means no identity, so such rows do not come to share one. The text is copied, so
    // the caller's string may go afterwards, and an identity already recorded keeps its first
    // owner.
    if (!external_id.empty()) identities_.emplace(texts_.keep(external_id), id);
}

}  // namespace quorvanta::ledger::import_detail
