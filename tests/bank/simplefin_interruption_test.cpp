// Synchronisations that stop half-way: every step they commit is whole, nothing is half-written,
// and the next run picks up what is missing.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "bank/simplefin_sync.hpp"
#include "support/test_client.hpp"
#include "sync_fixture.hpp"

namespace quorvanta {
namespace {

using nlohmann::json;

// Two mapped accounts: checking with two rows, savings with one.
void two_accounts(SyncFixture& f) {
    f.hold(json::array(
        {SyncFixture::checking({SyncFixture::tx("c1", "2024-03-20", "-10.00", "Grocer"),
                                SyncFixture::tx("c2", "2024-06-12", "-20.00", "Pharmacy")}),
         SyncFixture::checking({SyncFixture::tx("s1", "2024-06-13", "5.00", "Interest")},
                               "acct-sav", "Savings")}));
    f.connect();
    f.map("acct-chk", f.ledger_account("Checking"));
    f.map("acct-sav", f.ledger_account("Savings", "savings"));
    // Old coverage makes the next sync ask for three windows starting on 2024-03-02, so c1 comes
    // in the first reply and c2 and s1 in the last. The same date is what expect_whole_accounts
    // takes as the mark of an untouched account.
    f.db().execute("UPDATE simplefin_accounts SET last_covered_date = '2024-03-07'");
    f.db().commit();
}

// Each provider account is either wholly imported (rows, links, batch, coverage) or untouched.
void expect_whole_accounts(SyncFixture& f, const std::string& context) {
    // The row counts repeat what two_accounts puts in the bridge; change both together.
    const std::pair<const char*, int> expected[] = {{"acct-chk", 2}, {"acct-sav", 1}};
    int imported_accounts = 0;
    for (const auto& [provider_id, rows] : expected) {
        const Row account =
            *f.db().query_one("SELECT * FROM simplefin_accounts WHERE simplefin_account_id = :id",
                              {{":id", provider_id}});
        const std::int64_t ledger_rows =
            f.db()
                .scalar("SELECT COUNT(*) FROM transactions WHERE account_id = :a",
                        {{":a", account.integer("ledger_account_id")}})
                .as_int();
        const std::int64_t links = f.db()
                                       .scalar(
                                           "SELECT COUNT(*) FROM simplefin_transaction_links "
                                           "WHERE simplefin_account_row_id = :id",
                                           {{":id", account.integer("id")}})
                                       .as_int();
        // A partial import shows here: one ledger row for checking is neither 0 nor 2.
        EXPECT_TRUE(ledger_rows == 0 || ledger_rows == rows) << context << " " << provider_id;
        EXPECT_EQ(links, ledger_rows) << context << " " << provider_id;
        // Coverage may move to the pinned today only together with the rows. Moved without them,
        // it would let a later sync skip the missing days.
        EXPECT_EQ(account.text("last_covered_date"), ledger_rows ? "2024-06-15" : "2024-03-07")
            << context << " " << provider_id;
        imported_accounts += ledger_rows ? 1 : 0;
    }
    // One batch per imported account, so a batch without rows fails as surely as rows without a
    // batch.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM import_batches"), imported_accounts) << context;
}

// The first window's reply has already delivered c1 when the second breaks off. Finding no ledger
// rows therefore shows that windows are not imported one by one as they arrive.
TEST(SimpleFinInterruption, AReplyBrokenOffMidWayWritesNoneOfTheRun) {
    SyncFixture f;
    two_accounts(f);
    f.break_transaction_request(2);
    const auto failed = f.sync();
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.message,
              "SimpleFIN connection sync failed. SimpleFIN Bridge could not be reached securely. "
              "Try again later.");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 0);
    expect_whole_accounts(f, "broken reply");
    // The failure itself is recorded, on both the run and the connection, although nothing was
    // imported.
    EXPECT_EQ(f.db().scalar("SELECT status FROM simplefin_sync_runs").as_text(), "failed");
    EXPECT_EQ(f.db().scalar("SELECT status FROM simplefin_connections").as_text(), "error");

    // Requests are counted from 1, so 0 matches none and the bridge answers in full again.
    f.break_transaction_request(0);
    const auto recovered = f.sync();
    EXPECT_EQ(recovered.status, "success");
    EXPECT_EQ(recovered.imported, 3);
    expect_whole_accounts(f, "after recovery");
}

// The child stops dead at its `kill_at`-th commit, as a killed process would: that commit and
// everything after it never happen.
struct CommitKill {
    int commits = 0;
    int kill_at = 0;
};

// SQLite calls the hook just before a commit takes effect, and returning 0 lets it go ahead. _exit
// runs no destructors or exit handlers, so no rollback or tidy-up softens the stop.
int stop_at_commit(void* state) {
    auto& kill = *static_cast<CommitKill*>(state);
    if (++kill.commits == kill.kill_at) ::_exit(3);
    return 0;
}

// Round k kills the sync at its k-th commit, each time with a fresh profile, until a round has
// fewer than k commits and the child returns normally. The number of commits in a sync thus need
// not be known here.
TEST(SimpleFinInterruption, AProcessKilledAtAnyCommitLeavesEveryStepWhole) {
    bool completed = false;
    for (int kill_at = 1; kill_at <= 20 && !completed; ++kill_at) {
        SyncFixture f;
        two_accounts(f);
        const std::string context = "killed at commit " + std::to_string(kill_at);
        const pid_t pid = ::fork();
        // The child holds a copy of the whole test, so both ways out of this block end in _exit;
        // falling through would run the parent's checks twice.
        if (pid == 0) {
            // A connection of its own: a connection never crosses a fork.
            auto db = Db::open(f.config().path("DATABASE"));
            CommitKill kill{0, kill_at};
            // Set after opening, so commits made while the database is being opened are not
            // counted.
            sqlite3_commit_hook(db->handle(), stop_at_commit, &kill);
            // The parent tells three endings apart: 0 for a sync that returned, 1 for one that
            // threw, and 3 for a stop in the hook.
            int code = 0;
            try {
                bank::sync_simplefin_connection(*db, f.config(), f.connection_id(), "manual");
            } catch (const std::exception&) {
                code = 1;
            }
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Rules out death by a signal, such as a crash, which would otherwise pass for an intended
        // stop.
        ASSERT_TRUE(WIFEXITED(status)) << context;
        ASSERT_NE(WEXITSTATUS(status), 1) << context;
        completed = WEXITSTATUS(status) == 0;

        const std::int64_t runs = f.count("SELECT COUNT(*) FROM simplefin_sync_runs");
        // The first commit is the one that makes the run row visible: killed there, no run exists;
        // killed at any later one, the row is already stored.
        EXPECT_EQ(runs, kill_at == 1 ? 0 : 1) << context;
        // Nobody was left to close the run, so its row still says running.
        if (!completed && runs == 1) {
            EXPECT_EQ(f.db().scalar("SELECT status FROM simplefin_sync_runs").as_text(), "running")
                << context;
        }
        expect_whole_accounts(f, context);

        // The next run finishes the work exactly once.
        const auto next = f.sync();
        // The abandoned running row must not block the next sync.
        EXPECT_EQ(next.status, "success") << context;
        // Three rows are right whether the killed run had imported both accounts, one or none; a
        // repeated import would give more.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 3) << context;
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_transaction_links"), 3) << context;
        expect_whole_accounts(f, context + ", then run again");
    }
    // Without this check, a sync still being killed at the twentieth commit would end the loop
    // unnoticed.
    EXPECT_TRUE(completed) << "the run never got past its commits";
}

// A file that cannot be opened yields an empty string, which suits a -wal file that may not exist.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs one good sync and one refused with 401, so that error texts are searched as well as
// ordinary data.
TEST(SimpleFinSecrecy, TheAccessUrlAndTokenAppearNowhereOutsideTheSeal) {
    SyncFixture f;
    f.hold(
        json::array({SyncFixture::checking({SyncFixture::tx("c1", "2024-06-12", "-1", "Shop")})}));
    ::testing::internal::CaptureStderr();
    f.connect();
    f.map("acct-chk", f.ledger_account("Checking"));
    f.sync();
    f.bridge().fail_accounts(401, R"({"errors": ["expired"]})");
    f.sync("scheduled");
    const std::string standard_error = ::testing::internal::GetCapturedStderr();

    TestClient client = f.profile().client();
    std::string pages;
    for (const char* page : {"/", "/imports", "/transactions", "/accounts"}) {
        const auto response = client.get(page);
        EXPECT_EQ(response.status, 200) << page;
        pages += response.body;
    }
    std::string stored;
    for (const auto& table : f.db().query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        // Table names from the database's own catalogue, quoted.
        for (const auto& row : f.db().query("SELECT * FROM \"" + table.text("name") + "\"")) {
            for (const auto& value : row.values()) stored += value.as_text() + "\n";
        }
    }
    const std::filesystem::path database = f.config().path("DATABASE");
    // Raw bytes can still hold deleted values that queries no longer return, and recent commits
    // may sit in the -wal file alone.
    const std::string files = file_bytes(database) + file_bytes(database.string() + "-wal");
    // Proves that the search works: this error text must be among the collected rows, or the
    // missing secrets below would mean nothing.
    EXPECT_NE(stored.find("HTTP 401: expired"), std::string::npos) << "the search saw no rows";

    // Fragments are listed beside the full URL and token, so that a secret stored cut up or in
    // part is found too.
    const std::string secrets[] = {FakeBridge::ACCESS_URL, "s3cr%3At", "demo:s3cr",
                                   FakeBridge::setup_token(), "claim/T0KEN"};
    for (const std::string& secret : secrets) {
        EXPECT_EQ(stored.find(secret), std::string::npos) << "database rows hold " << secret;
        EXPECT_EQ(files.find(secret), std::string::npos) << "database files hold " << secret;
        EXPECT_EQ(standard_error.find(secret), std::string::npos)
            << "standard error holds " << secret;
        EXPECT_EQ(pages.find(secret), std::string::npos) << "a page holds " << secret;
    }
}

}  // namespace
}  // namespace quorvanta
