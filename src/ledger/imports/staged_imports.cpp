/*
 * Holds uploaded files in staged_imports between a preview and its approval, each addressed by a
 * random token. stage_import() stores the bytes beside their hash, and staged_import() checks the
 * token's form and then the hash before it hands them back. Staging and discarding join the
 * caller's transaction, but the expiry sweep commits, so it must not run in the middle of work
 * that may still be rolled back.
 */
#include "ledger/imports/staged_imports.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/statements/history_store.hpp"

namespace quorvanta::ledger {

namespace {

// Shared by malformed and unknown tokens, so the message does not tell which it was.
constexpr std::string_view STAGED_INVALID = "That staged preview is invalid or has expired.";

// Tokens are URL-safe Base64 of the length stage_import makes, give or take.
bool is_staged_token(std::string_view token) {
    // Both bounds are allowed: 20 and 80 characters pass, 19 and 81 do not.
    if (token.size() < 20 || token.size() > 80) return false;
    for (char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string stage_import(Db& db, std::string_view filename, std::string_view content,
                         std::string_view institution, std::string_view account_label) {
    std::string token = crypto::token_urlsafe(24);
    // The parameters are built in place, so the file is copied once (into its Blob) rather
    // than again out of an initializer list.
    Params params;
    // One slot for each parameter below, so growth does not move entries already built.
    params.reserve(7);
    params.emplace_back(":token", token);
    params.emplace_back(":filename", filename);
    params.emplace_back(":content", Blob{std::string(content)});
    params.emplace_back(":sha", crypto::sha256_hex(content));
    params.emplace_back(":institution", institution);
    params.emplace_back(":account", account_label);
    params.emplace_back(":now", clock::sql_timestamp(clock::now()));
    db.execute(R"sql(
        INSERT INTO staged_imports (token, filename, content, content_sha256, institution,
                                    account_label, created_at)
        VALUES (:token, :filename, :content, :sha, :institution, :account, :now))sql",
               params);
    return token;
}

StagedImport staged_import(Db& db, std::string_view token) {
    if (!is_staged_token(token)) throw ValidationError(std::string(STAGED_INVALID));
    const auto staged =
        db.query_one("SELECT * FROM staged_imports WHERE token = :token", {{":token", token}});
    if (!staged) throw ValidationError(std::string(STAGED_INVALID));
    StagedImport out;
    out.content = (*staged)["content"].as_text();
    // Hashes the bytes as read back, before the other fields are filled, so a mismatch returns
    // nothing.
    if (crypto::sha256_hex(out.content) != staged->text("content_sha256")) {
        throw ValidationError("The staged import failed its integrity check.");
    }
    out.filename = staged->text("filename");
    out.institution = staged->text("institution");
    out.account_label = staged->text("account_label");
    return out;
}

void discard_staged_import(Db& db, std::string_view token) {
    db.execute("DELETE FROM staged_imports WHERE token = :token", {{":token", token}});
}

int remove_expired_staged_imports(Db& db) {
    // stage_import() writes created_at through the same sql_timestamp(), which keeps the two
    // comparable. The test is strict, so a row exactly at the cutoff stays.
    const std::string cutoff = clock::sql_timestamp(clock::now() - std::chrono::hours(24));
    db.execute("DELETE FROM staged_imports WHERE created_at < :cutoff", {{":cutoff", cutoff}});
    // Read at once, because the next sweep runs statements of its own that would replace the
    // count.
    int removed = db.changes();
    removed += remove_expired_staged_histories(db);
    db.commit();
    return removed;
}

}  // namespace quorvanta::ledger
