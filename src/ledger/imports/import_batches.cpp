/*
 * Stores one row of counters per import run and reads those rows back, with ids serving as the
 * order of the runs.
 */
#include "ledger/imports/import_batches.hpp"

namespace quorvanta::ledger {

std::int64_t record_import_batch(Db& db, std::string_view filename, const ImportResult& counts) {
    db.execute(R"sql(
        INSERT INTO import_batches (
            filename, imported_count, duplicate_count, matched_count, review_count)
        VALUES (:filename, :imported, :duplicates, :matched, :review))sql",
               {{":filename", filename},
                {":imported", counts.imported},
                {":duplicates", counts.duplicates},
                {":matched", counts.matched},
                {":review", counts.review}});
    // Read straight after the INSERT, since another insert on this connection would replace the
    // value.
    return db.last_insert_rowid();
}

// A limit of 0 gives no rows; SQLite treats a negative one as no limit.
std::vector<Row> recent_import_batches(Db& db, int limit) {
    return db.query("SELECT * FROM import_batches ORDER BY id DESC LIMIT :n", {{":n", limit}});
}

std::int64_t import_batch_count(Db& db) {
    return db.scalar("SELECT COUNT(*) FROM import_batches").as_int();
}

}  // namespace quorvanta::ledger
