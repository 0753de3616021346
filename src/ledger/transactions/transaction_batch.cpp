/*
 * Puts rows into `transactions` either one at a time, with the id SQLite assigned, or through a
 * queue that numbers the rows itself and writes them in groups of 64. While no event waits, add()
 * writes a group as soon as it is full; once add_event() has queued one, rows pile up until
 * flush(), which writes the rows first and the events after them. write_rows() derives each id
 * from next_id_ and the length of rows_, so the two must change together.
 */
#include "ledger/transactions/transaction_batch.hpp"

#include <utility>

#include "ledger/transactions/transaction_events.hpp"

namespace quorvanta::ledger {

std::int64_t insert_transaction(Db& db, const NewTransaction& row) {
    // The id column is left out, so SQLite picks the id.
    db.execute(R"sql(
        INSERT INTO transactions (
            external_id, posted_date, merchant, raw_description, amount_cents, category_id,
            account_id, notes, source, status, excluded_from_reports, reporting_kind,
            duplicate_of_id, legacy_item_provenance)
        VALUES (
            :external_id, :posted_date, :merchant, :raw_description, :amount_cents, :category_id,
            :account_id, :notes, :source, :status, :excluded, :reporting_kind,
            :duplicate_of_id, :legacy_item_provenance))sql",
               {{":external_id", row.external_id},
                {":posted_date", row.posted_date},
                {":merchant", row.merchant},
                {":raw_description", row.raw_description},
                {":amount_cents", row.amount_cents},
                {":category_id", row.category_id},
                {":account_id", row.account_id},
                {":notes", row.notes},
                {":source", row.source},
                {":status", row.status},
                {":excluded", row.excluded_from_reports},
                {":reporting_kind", row.reporting_kind},
                {":duplicate_of_id", row.duplicate_of_id},
                {":legacy_item_provenance", row.source.starts_with("workbook:")}});
    // Read before any other insert on this connection, which would replace the value.
    return db.last_insert_rowid();
}

namespace {

// 64 rows of 15 columns make 960 parameters, below the 999 that older SQLite builds allow by
// default.
constexpr std::size_t ROWS_PER_STATEMENT = 64;
constexpr std::string_view INSERT_COLUMNS =
    "INSERT INTO transactions (id, external_id, posted_date, merchant, raw_description, "
    "amount_cents, category_id, account_id, notes, source, status, excluded_from_reports, "
    "reporting_kind, duplicate_of_id, legacy_item_provenance) VALUES ";
// The column list above, this count and the bind calls in write_rows() must agree.
constexpr int INSERTED_COLUMNS = 15;

/// The multi-row insert for `count` rows, with numbered parameters.
std::string insert_statement(std::size_t count) {
    std::string sql(INSERT_COLUMNS);
    int parameter = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sql += i ? ",(" : "(";
        for (int column = 0; column < INSERTED_COLUMNS; ++column) {
            sql += column ? ",?" : "?";
            // Numbering runs on across rows: the second row starts at ?16.
            sql += std::to_string(++parameter);
        }
        sql += ")";
    }
    return sql;
}

}  // namespace

// The highest id is read once, and an empty table starts at 1. A row inserted by other means while
// the batch is in use would take an id that next_id_ also hands out.
TransactionBatch::TransactionBatch(Db& db)
    : db_(db),
      next_id_(db.scalar("SELECT COALESCE(MAX(id), 0) FROM transactions").as_int() + 1),
      one_row_sql_(insert_statement(1)),
      many_rows_sql_(insert_statement(ROWS_PER_STATEMENT)) {}

std::int64_t TransactionBatch::add(NewTransaction row) {
    rows_.push_back(std::move(row));
    const std::int64_t id = next_id_++;
    // The queue passes 64 only while events wait, and flush() empties both, so a test for equality
    // misses no full group.
    if (rows_.size() == ROWS_PER_STATEMENT && events_.empty()) {
        write_rows(0, rows_.size());
        rows_.clear();
    }
    return id;
}

void TransactionBatch::add_event(std::int64_t transaction_id, std::string action,
                                 std::optional<int> score, std::string details) {
    events_.push_back({transaction_id, std::move(action), score, std::move(details)});
    // add() writes nothing while an event waits, so the number of events has to trigger a flush as
    // well.
    if (events_.size() >= ROWS_PER_STATEMENT) flush();
}

void TransactionBatch::flush() {
    std::size_t first = 0;
    // 130 queued rows go out as two statements of 64 and two of one row.
    while (rows_.size() - first >= ROWS_PER_STATEMENT) {
        write_rows(first, ROWS_PER_STATEMENT);
        first += ROWS_PER_STATEMENT;
    }
    // The rest one by one, so that only two statements are ever prepared.
    for (; first < rows_.size(); ++first) write_rows(first, 1);
    rows_.clear();
    for (const Event& event : events_) {
        record_reconciliation_event(db_, event.transaction_id, event.action, event.score,
                                    event.details);
    }
    events_.clear();
}

// `count` must be 1 or ROWS_PER_STATEMENT, the two sizes with a statement ready. The strings are
// moved out of the rows, so a row can be written only once and the callers clear rows_ afterwards.
void TransactionBatch::write_rows(std::size_t first, std::size_t count) {
    // The ids of the rows still queued count back from the next free one.
    std::int64_t id = next_id_ - static_cast<std::int64_t>(rows_.size() - first);
    // With next_id_ at 171 and 70 rows queued, the group at 0 starts with id 101 and the single
    // row at 64 gets 165.
    Params params;
    params.reserve(count * INSERTED_COLUMNS);
    const auto bind = [&](Value value) {
        params.emplace_back(std::to_string(params.size() + 1), std::move(value));
    };
    for (std::size_t i = first; i < first + count; ++i) {
        NewTransaction& row = rows_[i];
        // Taken before row.source is moved away below.
        const bool workbook = row.source.starts_with("workbook:");
        bind(id++);
        bind(std::move(row.external_id));
        bind(std::move(row.posted_date));
        bind(std::move(row.merchant));
        bind(std::move(row.raw_description));
        bind(row.amount_cents);
        bind(row.category_id);
        bind(row.account_id);
        bind(std::move(row.notes));
        bind(std::move(row.source));
        bind(std::move(row.status));
        bind(row.excluded_from_reports);
        bind(std::move(row.reporting_kind));
        bind(row.duplicate_of_id);
        bind(workbook);
    }
    db_.execute(count == 1 ? one_row_sql_ : many_rows_sql_, params);
}

}  // namespace quorvanta::ledger
