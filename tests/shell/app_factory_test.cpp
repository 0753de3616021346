/*
 * Boots the whole application on temporary data folders and checks what start-up leaves on disk
 * and in the configuration. start() runs create_app with the folder set in the environment, and
 * the tests then look at file modes, secrets and database rows, the latter through a separate
 * connection. Several tests start the application again on the same folder after the earlier
 * instance has been destroyed, to see what is kept.
 */
#include "app/app_factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/errors.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;

namespace {

// The temporary folder replaces any FINANCE_DATA_DIR in env, and create_app gets no overrides, so
// the environment and the defaults alone decide the configuration.
std::unique_ptr<web::App> start(const TempDir& dir, Environment env = {}) {
    env["FINANCE_DATA_DIR"] = dir.path().string();
    return app::create_app(std::nullopt, env);
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int mode_of(const std::filesystem::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // The mask drops the file type bits, so a private regular file compares equal to 0600.
    return st.st_mode & 0777;
}

}  // namespace

TEST(CreateApp, ANewDataFolderGetsAPrivateProfileAndASecondStartChangesNothing) {
    TempDir dir;
    std::string first_key;
    {
        auto app = start(dir);
        auto db = Db::open(dir.path() / "finance.db");
        first_key = db->scalar("SELECT profile_key FROM household_profile").as_text();
        EXPECT_EQ(db->scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                             "LIKE 'sqlite_%'")
                      .as_int(),
                  46);
    }
    EXPECT_EQ(mode_of(dir.path() / "finance.db"), 0600);
    EXPECT_EQ(mode_of(dir.path() / ".quorvanta-session-secret"), 0600);
    for (const char* folder :
         {"receipts", "scratch", "browser-profile", "bank-downloads", "backups"}) {
        EXPECT_EQ(mode_of(dir.path() / folder), 0700) << folder;
    }
    EXPECT_TRUE(
        std::filesystem::exists(dir.path() / "browser-profile" / ".quorvanta-browser-profile"));
    const std::string secret = read(dir.path() / ".quorvanta-session-secret");
    {
        auto app = start(dir);
        auto db = Db::open(dir.path() / "finance.db");
        EXPECT_EQ(db->scalar("SELECT profile_key FROM household_profile").as_text(), first_key);
        EXPECT_EQ(db->scalar("SELECT count(*) FROM categories").as_int(), 23);
        EXPECT_EQ(db->scalar("SELECT count(*) FROM accounts").as_int(), 1);
    }
    EXPECT_EQ(read(dir.path() / ".quorvanta-session-secret"), secret);
}

TEST(CreateApp, SessionsSurviveARestartButNotAChangeOfEitherSecret) {
    TempDir dir;
    const std::string deployment(32, 'd');
    // The GET gives the client a session, which carried_to takes along. The first server ends with
    // the lambda, so browser serves below just as the source for further carried_to calls.
    TestClient browser = [&] {
        auto first = start(dir, {{"FINANCE_SECRET_KEY", deployment}});
        TestClient client(*first);
        client.get("/settings");
        return client.carried_to(*first);
    }();
    {
        auto same = start(dir, {{"FINANCE_SECRET_KEY", deployment}});
        auto client = browser.carried_to(*same);
        EXPECT_EQ(client.post("/settings").status, 302) << "the restarted server lost the session";
    }
    {
        // The data folder, and so the profile's own secret, is unchanged; the other deployment
        // secret alone makes the old session fail with 400.
        auto other_deployment = start(dir, {{"FINANCE_SECRET_KEY", std::string(32, 'e')}});
        auto client = browser.carried_to(*other_deployment);
        EXPECT_EQ(client.post("/settings").status, 400);
    }
    {
        // With no deployment secret the signing key is the first 64 characters of the secret file.
        // The earlier key also depended on FINANCE_SECRET_KEY, so the session is refused.
        auto profile_only = start(dir);
        EXPECT_EQ(profile_only->config().str("SECRET_KEY"),
                  read(dir.path() / ".quorvanta-session-secret").substr(0, 64));
        auto client = browser.carried_to(*profile_only);
        EXPECT_EQ(client.post("/settings").status, 400);
    }
}

TEST(CreateApp, AShortDeploymentSecretStopsStartUp) {
    TempDir dir;
    try {
        start(dir, {{"FINANCE_SECRET_KEY", std::string(31, 'x')}});
        FAIL() << "a 31-character secret was accepted";
    } catch (const StartupError& e) {
        EXPECT_STREQ(e.what(),
                     "FINANCE_SECRET_KEY must be at least 32 characters when configured.");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "finance.db"))
        << "nothing is created before the check";
}

TEST(CreateApp, TheLegacySecretIsUsedWhileItAloneExists) {
    TempDir dir;
    // The newline must not reach the key: 65 characters are written and 64 are expected back.
    const std::string legacy = std::string(64, 'a') + "\n";
    std::ofstream(dir.path() / ".tovrel-session-secret") << legacy;
    chmod((dir.path() / ".tovrel-session-secret").c_str(), 0600);
    EXPECT_EQ(start(dir)->config().str("SECRET_KEY"), std::string(64, 'a'));
    // The legacy file stays in place, so this start shows that the new name wins when both exist.
    std::ofstream(dir.path() / ".quorvanta-session-secret") << std::string(64, 'b') << "\n";
    EXPECT_EQ(start(dir)->config().str("SECRET_KEY"), std::string(64, 'b'));
}

TEST(CreateApp, ABrowserProfileHoldingOtherFilesStaysUnmarked) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "browser-profile");
    // One foreign file is enough to withhold the marker that a newly made folder gets in the first
    // test.
    std::ofstream(dir.path() / "browser-profile" / "prefs.js") << "user_pref();";
    start(dir);
    EXPECT_FALSE(
        std::filesystem::exists(dir.path() / "browser-profile" / ".quorvanta-browser-profile"));
}

TEST(CreateApp, ASchemaFailureLeavesNoHalfMadeProfile) {
    TempDir dir;
    {
        // A category chain that loops makes the alias step fail after the seeds were written.
        auto db = Db::open(dir.path() / "finance.db");
        // Category 1 points to 2 and 2 back to 1. SQLite checks the references at the end of the
        // statement, so a single INSERT can write both rows.
        db->execute_script(R"sql(
            CREATE TABLE categories (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE UNIQUE,
                active INTEGER NOT NULL DEFAULT 1, essential INTEGER NOT NULL DEFAULT 0,
                display_order INTEGER NOT NULL DEFAULT 100,
                merged_into_id INTEGER REFERENCES categories(id) ON DELETE RESTRICT,
                created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
            INSERT INTO categories (id, name, merged_into_id) VALUES (1, 'Refunds', 2), (2, 'Rebates', 1);
        )sql");
    }
    try {
        start(dir);
        FAIL() << "a merge cycle did not stop start-up";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("Default category merge chain contains a cycle."));
    }
    auto db = Db::open(dir.path() / "finance.db");
    // The table itself exists, or the query would fail, but start-up left no row in it. The two
    // categories counted next are the ones inserted above, without the seeds.
    EXPECT_EQ(db->scalar("SELECT count(*) FROM household_profile").as_int(), 0);
    EXPECT_EQ(db->scalar("SELECT count(*) FROM categories").as_int(), 2);
}

TEST(CreateApp, OverridesBootACopyThatNeverTouchesTheLiveProfile) {
    TempDir live;
    TempDir copy;
    // The environment names the live folder and the override a database in the copy. The folder of
    // that database, restored, becomes DATA_DIR, and the lock and the session secret follow it.
    auto app = app::create_app(
        nlohmann::json{{"DATABASE", (copy.path() / "restored" / "finance.db").string()},
                       {"TESTING", true}},
        {{"FINANCE_DATA_DIR", live.path().string()}});
    const auto& config = app->config();
    EXPECT_EQ(config.path("DATA_DIR"), copy.path() / "restored");
    EXPECT_EQ(config.path("MAINTENANCE_LOCK_PATH"), copy.path() / "restored" / "maintenance.lock");
    EXPECT_EQ(config.path("SESSION_SECRET_PATH"),
              copy.path() / "restored" / ".quorvanta-session-secret");
    EXPECT_EQ(config.str("SECRET_KEY").size(), 64u);
    EXPECT_FALSE(std::filesystem::exists(live.path() / ".quorvanta-session-secret"));
    EXPECT_FALSE(std::filesystem::exists(live.path() / "finance.db"));
}
