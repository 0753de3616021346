// Requests served on a kept connection: each one sees the connection exactly as a newly opened
// one, and the connection follows the database file when it is replaced.

#include "web/kept_connection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "web/app.hpp"

using namespace quorvanta;
using namespace quorvanta::web;

namespace {

// `/write` inserts a row and leaves it uncommitted, `/begin` leaves an empty transaction open,
// `/commit` inserts and commits, `/fail` inserts and then fails; `/state` tells whether a
// transaction is open, how many rows are kept and which connection answered.
struct KeptApp {
    // Members are destroyed in reverse order: the kept connection first, then the application, and
    // last the directory that holds the database.
    TempDir dir;
    std::unique_ptr<App> app;
    KeptConnection kept;

    KeptApp() {
        Config config;
        config.set("SECRET_KEY", "test-secret");
        config.set("SESSION_COOKIE_NAME", "quorvanta_session");
        config.set("MAX_CONTENT_LENGTH", 1000);
        config.set("DATABASE", database().string());
        std::filesystem::create_directories(dir.path() / "templates");
        app = std::make_unique<App>(config, dir.path() / "templates");
        make_table();
        app->route({"GET"}, "/write", "write", [](RequestContext& ctx) {
            ctx.db().execute("INSERT INTO t VALUES (1)");
            return Response::text("written");
        });
        app->route({"GET"}, "/begin", "begin", [](RequestContext& ctx) {
            ctx.db().begin();
            return Response::text("begun");
        });
        app->route({"GET"}, "/commit", "commit", [](RequestContext& ctx) {
            ctx.db().execute("INSERT INTO t VALUES (2)");
            ctx.db().commit();
            return Response::text("committed");
        });
        // The return type is spelled out because the body only throws, and the compiler would
        // otherwise deduce void.
        app->route({"GET"}, "/fail", "fail", [](RequestContext& ctx) -> Response {
            ctx.db().execute("INSERT INTO t VALUES (3)");
            throw std::runtime_error("kaput");
        });
        app->route({"GET"}, "/bulk", "bulk", [](RequestContext& ctx) {
            // The recursive query counts from 1 to 10000 and inserts each number, a change large
            // enough for the statistics to be gathered again.
            ctx.db().execute(R"sql(
                WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
                INSERT INTO t SELECT i FROM n)sql");
            ctx.db().commit();
            return Response::text("imported");
        });
        app->route({"GET"}, "/state", "state", [](RequestContext& ctx) {
            Db& db = ctx.db();
            // The answer has three fields split by spaces: the transaction, the row count and the
            // address of the handle. A first request gives "none 0 " and then the address, which
            // serves as the identity of the connection.
            return Response::text(std::string(db.in_transaction() ? "open" : "none") + " " +
                                  db.scalar("SELECT count(*) FROM t").as_text() + " " +
                                  std::to_string(reinterpret_cast<std::uintptr_t>(db.handle())));
        });
    }

    std::filesystem::path database() const { return dir.path() / "finance.db"; }

    // Works through a connection of its own that lasts only for this call, so the kept connection
    // plays no part in it. The index matters to the statistics test, which looks for an entry
    // under the name t_x.
    void make_table() {
        auto db = Db::open(database());
        db->execute("CREATE TABLE t (x INTEGER)");
        db->execute("CREATE INDEX t_x ON t (x)");
    }

    std::string get(const std::string& path) {
        Request request;
        request.method = "GET";
        request.path = path;
        request.remote_addr = "127.0.0.1";
        // Every request passes the same kept connection, which is what lets one request's
        // leftovers reach the next if they are not cleared.
        return app->handle(std::move(request), &kept).body;
    }
};

std::string connection_of(const std::string& state) { return state.substr(state.rfind(' ') + 1); }

}  // namespace

TEST(KeptConnection, EachRequestBeginsAsOnANewlyOpenedConnection) {
    const char* const paths[] = {"/write", "/begin", "/fail"};
    for (const char* path : paths) {
        // A new application for each path keeps the expected row count at 0 for every round.
        KeptApp served;
        const std::string before = served.get("/state");
        served.get(path);
        const std::string after = served.get("/state");
        // Seven characters take in the space after the count, so "none 0 " matches a count of
        // exactly 0.
        EXPECT_EQ(after.substr(0, 7), "none 0 ") << path;
        // An equal address shows that the leftovers were cleared on the same connection and not by
        // opening another.
        EXPECT_EQ(connection_of(after), connection_of(before)) << path << ": connection kept";
        // The connection must be given back even after the handler that throws.
        EXPECT_FALSE(served.kept.borrowed()) << path;
    }
}

TEST(KeptConnection, CommittedWorkStaysAndOtherConnectionsCommitsAreSeen) {
    KeptApp served;
    served.get("/commit");
    EXPECT_EQ(served.get("/state").substr(0, 7), "none 1 ");
    {
        auto other = Db::open(served.database());
        other->execute("INSERT INTO t VALUES (4)");
        other->commit();
    }
    // One row comes from /commit and one from the other connection, which was closed at the end of
    // its block.
    EXPECT_EQ(served.get("/state").substr(0, 7), "none 2 ");
}

TEST(KeptConnection, FollowsTheFileWhenItIsReplaced) {
    KeptApp served;
    served.get("/commit");
    // The kept connection is still open on the old file here, and that file held one row. The -wal
    // and -shm files go as well, because SQLite would otherwise find the old database's log beside
    // the new file. Removing a file that does not exist is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(served.database().string() + suffix);
    }
    served.make_table();
    // Answering from the old file would give 1 row, so a count of 0 proves that the new one was
    // opened.
    const std::string after = served.get("/state");
    EXPECT_EQ(after.substr(0, 7), "none 0 ");
}

TEST(KeptConnection, GathersPlannerStatisticsWhenTheFileHasNoneAndAfterALargeChange) {
    KeptApp served;
    // Looks from outside through a separate connection. SQLite creates sqlite_stat1 when
    // statistics are first gathered, so its existence is checked first; querying a table that does
    // not exist would fail. The result is "none" without the table, else the number of entries for
    // the index.
    auto statistics_of_t = [&] {
        auto db = Db::open(served.database());
        if (db->scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'").as_int() ==
            0) {
            return std::string("none");
        }
        return db->scalar("SELECT COUNT(*) FROM sqlite_stat1 WHERE idx = 't_x'").as_text();
    };
    EXPECT_EQ(statistics_of_t(), "none");
    served.get("/state");
    EXPECT_EQ(statistics_of_t(), "0") << "gathered, and an empty table has nothing to say";
    served.get("/commit");
    EXPECT_EQ(statistics_of_t(), "0") << "a small change leaves them";
    served.get("/bulk");
    EXPECT_EQ(statistics_of_t(), "1") << "a large change gathers them again";
    // One row from /commit and 10000 from /bulk make 10001.
    EXPECT_EQ(served.get("/state").substr(0, 11), "none 10001 ");
}

TEST(KeptConnections, RequestThreadsShareTheirRememberedAnswers) {
    TempDir dir;
    const auto file = dir.path() / "finance.db";
    Db::open(file)->execute_script("CREATE TABLE t (n INTEGER)");
    KeptConnections connections;
    // A plain int is enough, as the second call to ask starts after the first has finished and
    // both threads are joined before the value is read.
    int computed = 0;
    const auto ask = [&] {
        KeptConnection& kept = connections.for_this_thread();
        // The function runs only when no answer is remembered under this key, so the counter tells
        // how often the work was really done.
        kept.borrow(file).remembered_as<int>("answer", [&] { return ++computed; });
        kept.give_back();
    };
    // The second thread starts while the first still runs, so each has a connection of its own.
    std::thread([&] {
        ask();
        std::thread(ask).join();
    }).join();
    EXPECT_EQ(computed, 1) << "the second thread's connection is served the first one's answer";
}
