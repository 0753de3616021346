/*
 * Tests the SQLite wrapper `Db` on real database files: when transactions begin and end, how rows
 * are read, how failures are reported, and how long computed answers are kept. Each test creates
 * its own temporary directory and gets a fresh table from `scratch_db()`; several open the same
 * file a second time to see what another connection sees. The tests of kept answers change the
 * table between questions and count how often the answer is computed, so both a stale answer and a
 * needless recomputation show up.
 */
#include "core/db.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/errors.hpp"
#include "core/shared_answers.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;

namespace {

// Nothing here creates the "nested" directory, so opening has to. `name` is NOT NULL for the
// constraint test, while `n` may be null for the tests that read nulls.
std::unique_ptr<Db> scratch_db(const TempDir& dir) {
    auto db = Db::open(dir.path() / "nested" / "finance.db");
    db->execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n INTEGER)");
    return db;
}

}  // namespace

TEST(Db, DataChangingStatementBeginsATransactionThatWaitsForTheCaller) {
    TempDir dir;
    auto db = scratch_db(dir);
    EXPECT_FALSE(db->in_transaction());
    db->query("SELECT 1");
    EXPECT_FALSE(db->in_transaction()) << "a read must not open a transaction";
    db->execute("INSERT INTO t (name) VALUES (:name)", {{":name", "a"}});
    EXPECT_TRUE(db->in_transaction());
    db.reset();  // closing discards uncommitted work

    // A fresh connection sees the table but no row: the insert was lost with the closed
    // connection, the schema was not.
    auto again = Db::open(dir.path() / "nested" / "finance.db");
    EXPECT_EQ(again->scalar("SELECT count(*) FROM t").as_int(), 0);
    again->execute("INSERT INTO t (name) VALUES ('b')");
    again->commit();
    EXPECT_FALSE(again->in_transaction());
    EXPECT_EQ(again->scalar("SELECT count(*) FROM t").as_int(), 1);
}

TEST(Db, RowsAreAddressableByNameAndPosition) {
    TempDir dir;
    auto db = scratch_db(dir);
    // Numbered parameters are bound by their digits as names: "1" fills ?1 and "2" fills ?2.
    db->execute("INSERT INTO t (name, n) VALUES (?1, ?2)", {{"1", "x"}, {"2", nullptr}});
    const auto row = db->query_one("SELECT id, name, n FROM t");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["name"].as_text(), "x");
    // Positions count from 0 in the order of the SELECT, so 1 is `name`, after `id`.
    EXPECT_EQ((*row)[1].as_text(), "x");
    EXPECT_TRUE((*row)["n"].is_null());
    // No matching row is an empty result, not an error; an unknown column name, below, throws.
    EXPECT_FALSE(db->query_one("SELECT id FROM t WHERE id = 99"));
    EXPECT_THROW((*row)["missing"], std::out_of_range);
}

TEST(Db, RowsReadInPlaceGiveTextsNullsAndNumbers) {
    TempDir dir;
    auto db = scratch_db(dir);
    {
        // Bound texts are not copied: they only have to live for the call.
        std::string name = "a name longer than any short-string buffer";
        db->execute("INSERT INTO t (name, n) VALUES (:name, :n)", {{":name", name}, {":n", 7}});
        // Overwrites the buffer after the insert. The read below still expects the original text,
        // so the row must have been stored by the time `execute` returned.
        name.assign(name.size(), 'x');
    }
    db->execute("INSERT INTO t (name, n) VALUES ('b', NULL)");
    std::vector<std::tuple<std::string, std::optional<std::int64_t>, bool>> seen;
    // Ids start at 1, so `:after` 0 lets both rows through. The text is copied into a string, so
    // `seen` does not depend on the row view once the callback returns.
    db->for_each_view("SELECT name, n FROM t WHERE id > :after ORDER BY id", {{":after", 0}},
                      [&](const RowView& row) {
                          seen.emplace_back(std::string(row.text(0)), row.opt_int(1),
                                            row.is_null(1));
                      });
    using Seen = std::tuple<std::string, std::optional<std::int64_t>, bool>;
    EXPECT_EQ(seen, (std::vector<Seen>{{"a name longer than any short-string buffer", 7, false},
                                       {"b", std::nullopt, true}}));
}

TEST(Db, ConstraintFailuresAreReportedAsSuch) {
    TempDir dir;
    auto db = scratch_db(dir);
    try {
        db->execute("INSERT INTO t (name) VALUES (NULL)");
        // Reached when the insert succeeds: `FAIL` records the failure and leaves the test without
        // throwing, so the handler below does not hide it.
        FAIL() << "NOT NULL was not enforced";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_constraint()) << e.code();
    }
    // An unknown column fails while the statement is being prepared, and still arrives as a
    // `DbError`.
    EXPECT_THROW(db->execute("INSERT INTO t (nope) VALUES (1)"), DbError);
}

TEST(Db, ForeignKeysAndWriteAheadJournalAreOn) {
    TempDir dir;
    auto db = scratch_db(dir);
    // SQLite sets foreign key enforcement per connection, so it has to be turned on at every open.
    EXPECT_EQ(db->scalar("PRAGMA foreign_keys").as_int(), 1);
    EXPECT_EQ(db->scalar("PRAGMA journal_mode").as_text(), "wal");
    EXPECT_EQ(db->table_columns("t"), (std::vector<std::string>{"id", "name", "n"}));
    // An unknown table gives an empty list instead of throwing.
    EXPECT_TRUE(db->table_columns("absent").empty());
}

TEST(Db, RememberedAnswersLastUntilAnyConnectionChangesTheDatabase) {
    TempDir dir;
    auto db = scratch_db(dir);
    const auto count_rows = [&] {
        return std::vector<Value>{db->scalar("SELECT COUNT(*) FROM t")};
    };
    // Asks under one fixed key, so the count changes only when the wrapper decides that its kept
    // answer is out of date.
    const auto remembered_count = [&] { return db->remembered("rows", count_rows)[0].as_int(); };
    EXPECT_EQ(remembered_count(), 0);

    // A stale answer would show once the table changed behind it, so each step asks again.
    const auto other = Db::open(dir.path() / "nested" / "finance.db");
    other->execute("INSERT INTO t (name) VALUES ('committed elsewhere')");
    other->commit();
    EXPECT_EQ(remembered_count(), 1) << "another connection's commit";

    db->execute("INSERT INTO t (name) VALUES ('own, uncommitted')");
    EXPECT_EQ(remembered_count(), 2) << "this connection's own change";
    // The rollback has to discard the answer too: the 2 computed inside the transaction counted a
    // row that no longer exists.
    db->rollback();
    EXPECT_EQ(remembered_count(), 1) << "this connection's change rolled back";

    int computed = 0;
    const auto counted = [&] {
        ++computed;
        return count_rows();
    };
    // A new key, so the first call computes. The read before the third call changes nothing and
    // must not discard the answer.
    db->remembered("kept", counted);
    db->remembered("kept", counted);
    db->query("SELECT * FROM t");
    db->remembered("kept", counted);
    EXPECT_EQ(computed, 1) << "unchanged database, answer computed once";
}

TEST(Db, SharedAnswersServeEveryConnectionUntilAnyConnectionCommits) {
    TempDir dir;
    const auto file = dir.path() / "nested" / "finance.db";
    auto first = scratch_db(dir);
    const auto second = Db::open(file);
    // One store for the file, handed to both connections; without `share_answers` each would have
    // to compute for itself.
    const auto answers = std::make_shared<SharedAnswers>(file);
    first->share_answers(answers);
    second->share_answers(answers);
    int computed = 0;
    // Both connections use the same key and raise the same counter, so `computed` tells whether an
    // answer was really shared.
    const auto count_through = [&](Db& db) {
        return *db.remembered_as<std::int64_t>("rows", [&] {
            ++computed;
            return db.scalar("SELECT COUNT(*) FROM t").as_int();
        });
    };
    const auto insert_through = [](Db& db, const char* name) {
        db.execute("INSERT INTO t (name) VALUES (:name)", {{":name", name}});
        db.commit();
    };
    EXPECT_EQ(count_through(*first), 0);
    EXPECT_EQ(count_through(*second), 0);
    EXPECT_EQ(computed, 1) << "the second connection is served the first one's answer";

    // Each step changes the table behind the kept answer, so a stale one would show.
    insert_through(*second, "committed by a sharing connection");
    EXPECT_EQ(count_through(*first), 1);
    EXPECT_EQ(count_through(*second), 1);
    insert_through(*first, "committed by the one that computed it");
    EXPECT_EQ(count_through(*second), 2);
    // This temporary connection is not given the shared store, so its commit has to be noticed
    // through the database itself.
    insert_through(*Db::open(file), "committed by another process");
    EXPECT_EQ(count_through(*first), 3);

    first->execute("INSERT INTO t (name) VALUES ('uncommitted')");
    EXPECT_EQ(count_through(*first), 4) << "inside a transaction, its own view";
    // Asked right after `first` computed 4 under the same key: that answer must not have reached
    // the shared store.
    EXPECT_EQ(count_through(*second), 3) << "an uncommitted answer is never shared";
    first->rollback();
    EXPECT_EQ(count_through(*first), 3);

    // Both connections have settled on 3 by now, so neither call may compute again.
    computed = 0;
    EXPECT_EQ(count_through(*second), 3);
    EXPECT_EQ(count_through(*first), 3);
    EXPECT_EQ(computed, 0) << "unchanged since the last answer";
}

TEST(Db, RememberedAnswersOfAnyTypeAreKeptWholeAndByType) {
    TempDir dir;
    auto db = scratch_db(dir);
    int computed = 0;
    // Returns a handle to the kept vector rather than a copy, which is what lets the test compare
    // identity as well as content.
    const auto names = [&] {
        return db->remembered_as<std::vector<std::string>>("names", [&] {
            ++computed;
            std::vector<std::string> all;
            for (const Row& row : db->query("SELECT name FROM t ORDER BY id")) {
                all.push_back(row.text("name"));
            }
            return all;
        });
    };
    EXPECT_TRUE(names()->empty());
    db->execute("INSERT INTO t (name) VALUES ('one')");
    db->commit();
    EXPECT_EQ(*names(), std::vector<std::string>{"one"});
    // Compares the handles, not the names they lead to.
    EXPECT_EQ(names(), names()) << "the same kept answer is handed out";
    // Four calls, two computations: one for the empty table and one after the commit; the last two
    // calls reuse the second.
    EXPECT_EQ(computed, 2);
    EXPECT_EQ(*db->remembered_as<std::string>("names", [] { return std::string("text"); }), "text")
        << "the same key asked for another type is that type's answer";
}
