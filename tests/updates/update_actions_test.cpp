/*
 * Exercises update checks from the timed checker and from the settings page, with a fake GitHub
 * server in place of the real one. A round or a download stages a release by leaving pending.json
 * in the updates folder, and a refusal shows up in status.json or as a flashed message. The tests
 * delete pending.json between steps, since a staged update stops a round before it asks the
 * server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive_fixture.hpp"
#include "support/test_profile.hpp"
#include "updates/update_checker.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(UpdateChecker, WaitsAreBounded) {
    Config config;
    const std::tuple<double, double, std::int64_t, std::int64_t> cases[] = {
        // interval hours, initial delay seconds, expected interval ms, expected delay ms
        {24, 30, 86400000, 30000},
        {0, 0, 60000, 0},
        {0.001, -5, 60000, 0},
        {0.5, 1.5, 1800000, 1500},
    };
    // A tiny interval is raised to one minute and a negative delay to zero: 0.001 hours would be
    // 3600 ms and becomes 60000, while 0.5 hours stays 1800000.
    for (const auto& [hours, delay, interval_ms, delay_ms] : cases) {
        config.set("UPDATE_CHECK_INTERVAL_HOURS", hours);
        config.set("UPDATE_INITIAL_DELAY_SECONDS", delay);
        EXPECT_EQ(check_interval(config).count(), interval_ms) << hours;
        EXPECT_EQ(initial_delay(config).count(), delay_ms) << delay;
    }
}

TEST(UpdateChecker, RoundStagesOnlyWhileNothingIsStagedAndNeverThrows) {
    FakeGitHub github;
    publish_good(github, "v1.3", "1.3");
    const Config config = github.config();
    run_checker_round(config);
    EXPECT_TRUE(fs::exists(github.updates_dir() / "pending.json"));
    // An unchanged request count proves that the second round stopped before any network use; a
    // round that only declined to stage would still have raised it.
    const std::size_t requests = github.server().request_count();
    run_checker_round(config);
    EXPECT_EQ(github.server().request_count(), requests);

    // A refusal ends the round quietly; the status file carries it.
    fs::remove(github.updates_dir() / "pending.json");
    // With pending.json gone the round asks again. It is called outside any try, so an exception
    // from the bad asset would fail the test.
    github.publish(github.release("v1.4", "not a zip"), "not a zip");
    run_checker_round(config);
    EXPECT_EQ(nlohmann::json::parse(read_file(github.updates_dir() / "status.json"))["message"],
              "The GitHub release asset is not a valid ZIP archive.");
}

TEST(UpdateChecker, NotStartedUnderTestingOrWhenSwitchedOff) {
    TestProfile testing;
    EXPECT_FALSE(start_automatic_update_checks(testing.app()));
    // TESTING is turned off here so that only the switch can account for the refusal.
    TestProfile off({{"TESTING", false}, {"UPDATE_CHECK_ENABLED", false}});
    EXPECT_FALSE(start_automatic_update_checks(off.app()));
}

// Threads of this process whose system name is the checker's (15 characters of it).
int checker_threads() {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        // comm holds the name and a newline, which getline drops. Linux keeps at most 15
        // characters of a thread name, so the expected name is cut alike.
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == std::string(CHECKER_THREAD_NAME).substr(0, 15)) ++count;
    }
    return count;
}

TEST(UpdateChecker, FactoryStartsOneNamedThreadPerApplication) {
    const int before = checker_threads();
    TempDir updates;
    // The delay of 1e7 seconds, about 115 days, keeps a round from falling due while threads are
    // counted.
    TestProfile profile({{"TESTING", false},
                         {"UPDATE_CHECK_ENABLED", true},
                         {"UPDATE_INITIAL_DELAY_SECONDS", 1e7},
                         {"UPDATE_DIR", updates.path().string()}});
    EXPECT_EQ(checker_threads(), before + 1);
    // The profile has already started the checker for this app, so a second start is refused and
    // adds no thread.
    EXPECT_FALSE(start_automatic_update_checks(profile.app()));
    EXPECT_EQ(checker_threads(), before + 1);
}

TEST(UpdateActions, CheckAndDownloadFlashTheirOutcomeAndReturnToTheSettingsSection) {
    FakeGitHub github;
    publish_good(github, "v1.3", "1.3");
    nlohmann::json overrides = github.server().overrides();
    overrides["UPDATE_DIR"] = github.updates_dir().string();
    overrides["UPDATE_PUBLIC_KEY_PATH"] = (github.root() / "release-public-key.pem").string();
    overrides["APPLICATION_VERSION"] = "1.2";
    overrides["UPDATE_GITHUB_TOKEN"] = "ghp_TokenNotInTheDatabase7";
    TestProfile profile(overrides);
    auto client = profile.client();
    client.get("/settings");

    auto res = client.post("/settings/updates/check");
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), "/settings#software-updates");
    EXPECT_THAT(client.follow(res).body, HasSubstr("Quorvanta 1.3 is available."));

    res = client.post("/settings/updates/download");
    EXPECT_EQ(res.header("Location"), "/settings#software-updates");
    EXPECT_THAT(client.follow(res).body, HasSubstr("Quorvanta 1.3 is verified and ready."));
    EXPECT_TRUE(fs::exists(github.updates_dir() / "pending.json"));

    // A refusal is flashed as an error.
    fs::remove(github.updates_dir() / "pending.json");
    github.publish(github.release("v1.4", "not a zip"), "not a zip");
    res = client.post("/settings/updates/download");
    EXPECT_THAT(client.follow(res).body,
                HasSubstr("The GitHub release asset is not a valid ZIP archive."));

    // The token came in by configuration, so finding it in any file of the data folder means that
    // it was saved, and fails the test.
    for (const auto& entry : fs::recursive_directory_iterator(profile.data_dir())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).find("ghp_TokenNotInTheDatabase7"), std::string::npos)
                << entry.path();
        }
    }
}

TEST(UpdateActions, RemoteUsersAreRefused) {
    // The address and login are the allowed ones, so a 403 with this sentence shows that even an
    // admitted remote owner may not manage updates.
    TestProfile profile({{"TAILSCALE_SERVE_ENABLED", true},
                         {"TAILSCALE_TRUSTED_PROXY_IP", "100.64.0.1"},
                         {"TAILSCALE_ALLOWED_USERS", {"owner@example.com"}}});
    auto client = profile.client();
    client.remote_addr = "100.64.0.1";
    const web::Headers login = {{"Tailscale-User-Login", "owner@example.com"}};
    client.get("/settings", login);
    for (const char* path : {"/settings/updates/check", "/settings/updates/download"}) {
        const auto res = client.post(path, {}, login);
        EXPECT_EQ(res.status, 403) << path;
        EXPECT_THAT(res.body,
                    HasSubstr("Software updates can be managed only from the owner&apos;s "
                              "local computer."));
    }
}

}  // namespace
}  // namespace quorvanta::updates
