/*
 * Checks the rows that record_audit writes to audit_log: the JSON text of the states before and
 * after, the form of ids and missing states, and the transaction it leaves open. Each test uses a
 * fresh temporary database holding that one table.
 */
#include "shell/audit.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace quorvanta;
using nlohmann::json;

namespace {

// The columns of the profile's audit table, so the test needs no full schema.
std::unique_ptr<Db> audit_db(const TempDir& dir) {
    auto db = Db::open(dir.path() / "finance.db");
    db->execute_script(R"sql(
        CREATE TABLE audit_log (
            id INTEGER PRIMARY KEY,
            entity_type TEXT NOT NULL,
            entity_id TEXT NOT NULL,
            action TEXT NOT NULL,
            before_json TEXT,
            after_json TEXT,
            details TEXT NOT NULL DEFAULT '',
            created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
        );)sql");
    return db;
}

}  // namespace

TEST(Audit, RowHoldsCanonicalJsonWithBlankSeparators) {
    TempDir dir;
    auto db = audit_db(dir);
    // The raw string leaves the escapes to the JSON parser, which joins the surrogate pair into
    // one character. Writing the row must split it into the same pair again.
    const json before = json::parse(
        R"({"name": "Caf\u00e9 \ud83c\udf70", "amount_cents": -1250, "tags": [{"z": 1, "a": 2}], "note": null})");
    const json after = {{"name", "Caf\u00e9"}, {"archived", true}, {"rate", 0.5}};
    record_audit(*db, "category", 42, "rename", before, after, "by hand");

    const auto row = db->query_one("SELECT * FROM audit_log");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("entity_type"), "category");
    EXPECT_EQ(row->text("entity_id"), "42");
    EXPECT_TRUE((*row)["entity_id"].is_text()) << "ids are stored as text";
    EXPECT_EQ(row->text("action"), "rename");
    // Keys are sorted at every depth, so the tag with z before a is stored with a first, and
    // characters outside ASCII are written as escapes.
    EXPECT_EQ(row->text("before_json"),
              R"({"amount_cents": -1250, "name": "Caf\u00e9 \ud83c\udf70", "note": null, )"
              R"("tags": [{"a": 2, "z": 1}]})");
    EXPECT_EQ(row->text("after_json"), R"({"archived": true, "name": "Caf\u00e9", "rate": 0.5})");
    EXPECT_EQ(row->text("details"), "by hand");
    EXPECT_EQ(json::parse(row->text("before_json")), before) << "the row must read back";
}

TEST(Audit, MissingStatesAreNullAndDetailsDefaultToEmpty) {
    TempDir dir;
    auto db = audit_db(dir);
    record_audit(*db, "transaction", "csv:abc", "delete");
    // nullopt and a JSON null both end as SQL NULL, while the empty object and array in the next
    // call are states and are stored as {} and [].
    record_audit(*db, "transaction", std::string("7"), "create", std::nullopt, json(nullptr));
    record_audit(*db, "setting", "x", "save", json::object(), json::array());

    const auto rows = db->query("SELECT * FROM audit_log ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text("entity_id"), "csv:abc");
    EXPECT_TRUE(rows[0]["before_json"].is_null());
    EXPECT_TRUE(rows[0]["after_json"].is_null());
    EXPECT_EQ(rows[0].text("details"), "");
    EXPECT_TRUE(rows[1]["after_json"].is_null()) << "a JSON null is no state";
    EXPECT_EQ(rows[2].text("before_json"), "{}");
    EXPECT_EQ(rows[2].text("after_json"), "[]");
}

TEST(Audit, LeavesTheCommitToTheCaller) {
    TempDir dir;
    auto db = audit_db(dir);
    record_audit(*db, "account", 1, "update");
    // The row sits in the caller's open transaction, so it commits or disappears together with the
    // caller's other changes.
    EXPECT_TRUE(db->in_transaction());
    db->rollback();
    EXPECT_EQ(db->scalar("SELECT count(*) FROM audit_log").as_int(), 0);
}
