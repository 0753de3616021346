/*
 * Keeps statement-history uploads in `statement_history_imports` as they go from staged to
 * imported. A batch is inserted as 'staged' with its statements as JSON, its evidence ZIP and a
 * digest, and is found again by its token for one day. After that day it is no longer found and
 * can be deleted, while a batch marked imported stays for the listing and the evidence download.
 * The statements pass through statement_json on the way in and statement_from_json on the way out,
 * so those two must stay in step.
 */
#include "ledger/statements/history_store.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"

namespace quorvanta::ledger {

namespace {

using nlohmann::json;

constexpr std::size_t TOKEN_BYTES = 32;

// Formatted by the same function that writes created_at, so the SQL can compare the two values
// directly.
std::string one_day_ago() { return clock::sql_timestamp(clock::now() - std::chrono::hours(24)); }

std::vector<std::string> filenames_of(const std::string& stored) {
    return json::parse(stored).get<std::vector<std::string>>();
}

}  // namespace

std::string insert_staged_history(Db& db, const NewStagedHistory& batch) {
    // Starting from an explicit array stores a batch without statements as [] rather than null.
    nlohmann::ordered_json statements = nlohmann::ordered_json::array();
    for (const Statement& s : batch.statements) statements.push_back(statement_json(s));
    std::string token = crypto::token_urlsafe(TOKEN_BYTES);
    db.execute(R"sql(
        INSERT INTO statement_history_imports
            (token, account_id, filenames, content, statements_json, preview_digest, status,
             created_at)
        VALUES (:token, :account, :filenames, :content, :statements, :digest, 'staged', :now))sql",
               {{":token", token},
                {":account", batch.account_id},
                {":filenames", json(batch.filenames).dump()},
                {":content", Blob{batch.evidence_zip}},
                {":statements", statements.dump()},
                {":digest", batch.preview_digest},
                {":now", clock::sql_timestamp(clock::now())}});
    return token;
}

std::optional<StagedHistory> staged_history(Db& db, std::string_view token) {
    // An unknown token, an imported batch and an expired batch all end as no row, so the caller
    // can't tell them apart. A batch created exactly at the cutoff still counts as staged.
    const auto row = db.query_one(R"sql(
        SELECT id, account_id, statements_json, preview_digest FROM statement_history_imports
        WHERE token = :token AND status = 'staged' AND created_at >= :cutoff)sql",
                                  {{":token", token}, {":cutoff", one_day_ago()}});
    if (!row) return std::nullopt;
    StagedHistory out;
    out.id = row->integer("id");
    out.account_id = row->integer("account_id");
    out.preview_digest = row->text("preview_digest");
    for (const json& s : json::parse(row->text("statements_json"))) {
        out.statements.push_back(statement_from_json(s));
    }
    return out;
}

void replace_preview_digest(Db& db, std::int64_t batch_id, std::string_view digest) {
    // Matches on the id alone, so the caller must have found the batch through staged_history
    // first.
    db.execute("UPDATE statement_history_imports SET preview_digest = :digest WHERE id = :id",
               {{":digest", digest}, {":id", batch_id}});
}

void mark_history_imported(Db& db, std::int64_t batch_id) {
    db.execute(R"sql(
        UPDATE statement_history_imports SET status = 'imported', imported_at = :now
        WHERE id = :id)sql",
               {{":now", clock::sql_timestamp(clock::now())}, {":id", batch_id}});
}

int remove_expired_staged_histories(Db& db) {
    // The strict comparison complements the >= in staged_history: a batch is either still readable
    // or removable, not both.
    db.execute(R"sql(
        DELETE FROM statement_history_imports WHERE status = 'staged' AND created_at < :cutoff)sql",
               {{":cutoff", one_day_ago()}});
    // Must be read before another statement runs on this connection.
    return db.changes();
}

std::vector<ImportedHistory> imported_histories(Db& db, int limit) {
    std::vector<ImportedHistory> out;
    for (const Row& row : db.query(R"sql(
            SELECT id, account_id, imported_at, filenames FROM statement_history_imports
            WHERE status = 'imported' ORDER BY imported_at DESC, id DESC LIMIT :limit)sql",
                                   {{":limit", limit}})) {
        out.push_back({row.integer("id"), row.integer("account_id"), row.text("imported_at"),
                       filenames_of(row.text("filenames"))});
    }
    return out;
}

std::optional<std::string> imported_history_evidence(Db& db, std::int64_t batch_id) {
    const auto row = db.query_one(R"sql(
        SELECT content FROM statement_history_imports WHERE id = :id AND status = 'imported')sql",
                                  {{":id", batch_id}});
    if (!row) return std::nullopt;
    return (*row)["content"].as_text();
}

}  // namespace quorvanta::ledger
