#include "ledger/imports/import_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/text.hpp"
#include "ledger/imports/import_engine.hpp"
#include "ledger/matching/normalization.hpp"
#include "ledger/matching/similarity.hpp"
#include "ledger/categories/categories.hpp"

namespace quorvanta::ledger {

namespace import_detail {

std::int64_t day_number(std::string_view date) {
    const auto day = dates::parse(date);
    if (!day) throw std::invalid_argument("not a YYYY-MM-DD date: " + std::string(date));
    return day->time_since_epoch().count();
}

std::string date_of_day(std::int64_t day) {
    return dates::format(std::chrono::sys_days{std::chrono::days{day}});
}

std::string institution_key_of(std::string_view source) {
    return std::string(source.substr(0, source.find(':')));
}

std::string_view description_text(std::string_view raw_description, std::string_view merchant) {
    return raw_description.empty() ? merchant : raw_description;
}

std::string now_timestamp() { return clock::sql_timestamp(clock::now()); }

std::int64_t insert_transaction(Db& db, const NewTransaction& row) {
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
    return db.last_insert_rowid();
}

namespace {

constexpr std::size_t ROWS_PER_STATEMENT = 64;
constexpr std::string_view INSERT_COLUMNS =
    "INSERT INTO transactions (id, external_id, posted_date, merchant, raw_description, "
    "amount_cents, category_id, account_id, notes, source, status, excluded_from_reports, "
    "reporting_kind, duplicate_of_id, legacy_item_provenance) VALUES ";
constexpr int INSERTED_COLUMNS = 15;

/// The multi-row insert for `count` rows, with numbered parameters.
std::string insert_statement(std::size_t count) {
    std::string sql(INSERT_COLUMNS);
    int parameter = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sql += i ? ",(" : "(";
        for (int column = 0; column < INSERTED_COLUMNS; ++column) {
            sql += column ? ",?" : "?";
            sql += std::to_string(++parameter);
        }
        sql += ")";
    }
    return sql;
}

}  // namespace

TransactionBatch::TransactionBatch(Db& db)
    : db_(db),
      next_id_(db.scalar("SELECT COALESCE(MAX(id), 0) FROM transactions").as_int() + 1),
      one_row_sql_(insert_statement(1)),
      many_rows_sql_(insert_statement(ROWS_PER_STATEMENT)) {}

std::int64_t TransactionBatch::add(NewTransaction row) {
    rows_.push_back(std::move(row));
    const std::int64_t id = next_id_++;
    if (rows_.size() == ROWS_PER_STATEMENT && events_.empty()) {
        write_rows(0, rows_.size());
        rows_.clear();
    }
    return id;
}

void TransactionBatch::add_event(std::int64_t transaction_id, std::string action,
                                 std::optional<int> score, std::string details) {
    events_.push_back({transaction_id, std::move(action), score, std::move(details)});
    if (events_.size() >= ROWS_PER_STATEMENT) flush();
}

void TransactionBatch::flush() {
    std::size_t first = 0;
    while (rows_.size() - first >= ROWS_PER_STATEMENT) {
        write_rows(first, ROWS_PER_STATEMENT);
        first += ROWS_PER_STATEMENT;
    }
    // The rest one by one, so that only two statements are ever prepared.
    for (; first < rows_.size(); ++first) write_rows(first, 1);
    rows_.clear();
    for (const Event& event : events_) {
        import_detail::add_event(db_, event.transaction_id, event.action, event.score,
                                 event.details);
    }
    events_.clear();
}

void TransactionBatch::write_rows(std::size_t first, std::size_t count) {
    // The ids of the rows still queued count back from the next free one.
    std::int64_t id = next_id_ - static_cast<std::int64_t>(rows_.size() - first);
    Params params;
    params.reserve(count * INSERTED_COLUMNS);
    const auto bind = [&](Value value) {
        params.emplace_back(std::to_string(params.size() + 1), std::move(value));
    };
    for (std::size_t i = first; i < first + count; ++i) {
        NewTransaction& row = rows_[i];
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

void add_event(Db& db, std::optional<std::int64_t> transaction_id, std::string_view action,
               std::optional<int> score, std::string_view details,
               std::optional<std::int64_t> receipt_id) {
    db.execute(R"sql(
        INSERT INTO reconciliation_events (
            transaction_id, receipt_id, action, score, details, created_at)
        VALUES (:transaction_id, :receipt_id, :action, :score, :details, :created_at))sql",
               {{":transaction_id", transaction_id},
                {":receipt_id", receipt_id},
                {":action", action},
                {":score", score},
                {":details", details},
                {":created_at", now_timestamp()}});
}

bool has_event(Db& db, std::int64_t transaction_id, std::string_view action) {
    return !db.scalar(R"sql(
        SELECT 1 FROM reconciliation_events
        WHERE transaction_id = :id AND action = :action LIMIT 1)sql",
                      {{":id", transaction_id}, {":action", action}})
                .is_null();
}

}  // namespace import_detail

}  // namespace quorvanta::ledger
