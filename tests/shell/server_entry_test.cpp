/*
 * Checks how the server's settings are read from the environment and how the launcher decides
 * between opening a browser, starting an installer and serving. The settings tests pass a map to
 * serve_settings and compare the text of the StartupError, with an empty text meaning the settings
 * were accepted. The launcher tests run launcher_main against FakeLauncher, whose callbacks
 * replace the platform and leave their traces in its fields. A test sets those fields first, calls
 * run() once, then reads what was probed, opened, served or written to the environment.
 */
#include "app/server_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/launcher.hpp"
#include "core/errors.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;

namespace {

const char* LOOPBACK_REFUSAL =
    "Quorvanta has no remote-user authentication and refuses to bind outside the local computer. "
    "Use 127.0.0.1/localhost, or explicitly enable the Tailscale Serve identity guard before "
    "binding to the WSL interface.";

// The returned settings are dropped because the callers compare just the refusal text. An
// exception other than StartupError is not caught here, so it fails the test instead of passing as
// a refusal.
std::string refusal(const Environment& env) {
    try {
        app::serve_settings(env);
        return "";
    } catch (const StartupError& e) {
        return e.what();
    }
}

}  // namespace

TEST(ServerEntry, BindsOnlyToTheLocalComputerUnlessTailscaleServeIsTrusted) {
    const std::pair<Environment, std::string> cases[] = {
        {{}, ""},
        {{{"FINANCE_HOST", "LocalHost"}}, ""},
        {{{"FINANCE_HOST", "127.8.9.10"}}, ""},
        {{{"FINANCE_HOST", "::1"}}, ""},
        {{{"FINANCE_HOST", "0.0.0.0"}}, LOOPBACK_REFUSAL},
        {{{"FINANCE_HOST", "example.com"}}, LOOPBACK_REFUSAL},
        {{{"FINANCE_HOST", "0.0.0.0"}, {"FINANCE_TRUST_TAILSCALE_SERVE", " Yes "}}, ""},
    };
    for (const auto& [env, sentence] : cases) {
        EXPECT_EQ(refusal(env), sentence)
            << "host: " << (env.contains("FINANCE_HOST") ? env.at("FINANCE_HOST") : "(unset)");
    }
}

// Both bounds are approached from outside, 1 and 33, and both are accepted themselves, 2 and 32.
// Text that is not a whole number gets its own sentence, so 2.5 is refused for its form although
// it lies within the range.
TEST(ServerEntry, ThreadCountIsAWholeNumberFromTwoToThirtyTwo) {
    const std::pair<std::string, std::string> cases[] = {
        {"1", "FINANCE_SERVER_THREADS must be between 2 and 32."},
        {"33", "FINANCE_SERVER_THREADS must be between 2 and 32."},
        {"many", "FINANCE_SERVER_THREADS must be a whole number."},
        {"2.5", "FINANCE_SERVER_THREADS must be a whole number."},
        {"32", ""},
        {" 2 ", ""},
    };
    for (const auto& [value, sentence] : cases) {
        EXPECT_EQ(refusal({{"FINANCE_SERVER_THREADS", value}}), sentence) << "threads: " << value;
    }
    EXPECT_EQ(app::serve_settings({}).threads, 6);
    // The value x would be refused as not a whole number if it were read, so returning at all
    // shows that development mode skips it.
    const auto dev =
        app::serve_settings({{"FINANCE_DEV_SERVER", "on"}, {"FINANCE_SERVER_THREADS", "x"}});
    EXPECT_TRUE(dev.development) << "the development server does not read the thread setting";
}

namespace {

// The callbacks capture this, so an instance must stay where it was built: a copy would still
// write to the fields of the first one.
struct FakeLauncher {
    TempDir dir;
    std::map<std::string, std::string> env;
    std::vector<std::string> opened;
    int probes = 0;
    int answering_after = -1;  // probes that fail before the server answers; -1 never
    bool installer_starts = false;
    bool served = false;
    app::LauncherPlatform platform;

    FakeLauncher() {
        // Points the application data folder into the temporary directory, so the folder the
        // launcher creates there disappears with the test.
        env["LOCALAPPDATA"] = (dir.path() / "AppData" / "Local").string();
        platform.get_env = [this](const std::string& k) -> std::optional<std::string> {
            const auto it = env.find(k);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        platform.set_env = [this](const std::string& k, const std::string& v) { env[k] = v; };
        platform.answers = [this](const std::string&, std::chrono::milliseconds) {
            // The counter is read before it is raised, so attempts count from 0. With
            // answering_after at 3, attempts 0, 1 and 2 fail and the fourth succeeds.
            const int attempt = probes++;
            return answering_after >= 0 && attempt >= answering_after;
        };
        platform.open_browser = [this](const std::string& url) { opened.push_back(url); };
        platform.launch_pending_installer = [this](const app::InstallerSettings&) {
            return installer_starts;
        };
        platform.serve = [this] { served = true; };
        // Returns at once, so a run through all the readiness tries costs no real waiting.
        platform.sleep = [](std::chrono::milliseconds) {};
        // The tests read probes and opened straight after run() returns, so the readiness work has
        // to be finished by then.
        platform.join_readiness = true;
    }
    int run() { return app::launcher_main(platform, dir.path() / "install"); }
};

}  // namespace

TEST(Launcher, ASecondLaunchOnlyOpensTheBrowser) {
    FakeLauncher launcher;
    launcher.answering_after = 0;
    EXPECT_EQ(launcher.run(), 0);
    EXPECT_FALSE(launcher.served);
    EXPECT_EQ(launcher.opened, (std::vector<std::string>{"http://127.0.0.1:7337/"}));
}

TEST(Launcher, FillsOnlyMissingDefaultsThenServesAndOpensTheBrowserWhenReady) {
    FakeLauncher launcher;
    launcher.env["FINANCE_PORT"] = "8123";
    launcher.env["FINANCE_DATA_DIR"] = "/elsewhere";
    // Attempt 0 finds no running server, attempts 1 and 2 fail while waiting, and attempt 3
    // answers and opens the browser.
    launcher.answering_after = 3;  // the first probe is the "already running" check
    EXPECT_EQ(launcher.run(), 0);
    EXPECT_TRUE(launcher.served);
    EXPECT_EQ(launcher.env["FINANCE_DATA_DIR"], "/elsewhere");
    EXPECT_EQ(launcher.env["FINANCE_PORT"], "8123");
    EXPECT_EQ(launcher.env["FINANCE_HOST"], "127.0.0.1");
    EXPECT_EQ(launcher.env["FINANCE_PACKAGED_INSTALL"], "1");
    EXPECT_EQ(launcher.env["FINANCE_UPDATE_PUBLIC_KEY_PATH"],
              (launcher.dir.path() / "install" / "release-public-key.pem").string());
    EXPECT_TRUE(
        std::filesystem::is_directory(launcher.dir.path() / "AppData" / "Local" / "Quorvanta"));
    EXPECT_EQ(launcher.opened, (std::vector<std::string>{"http://127.0.0.1:8123/"}));
}

TEST(Launcher, GivesUpOnReadinessAfterEightyTries) {
    FakeLauncher launcher;
    EXPECT_EQ(launcher.run(), 0);
    // One check for a running server plus eighty readiness tries makes 81.
    EXPECT_EQ(launcher.probes, 81);
    EXPECT_TRUE(launcher.opened.empty());
}

TEST(Launcher, AStartedInstallerEndsTheLaunchAndAMissingAppDataStopsIt) {
    FakeLauncher launcher;
    launcher.installer_starts = true;
    EXPECT_EQ(launcher.run(), 0);
    EXPECT_FALSE(launcher.served);
    // No probe at all means the installer is tried before the check for a running server.
    EXPECT_EQ(launcher.probes, 0);

    FakeLauncher without;
    // The variable is present but blank, which must count the same as not being provided.
    without.env["LOCALAPPDATA"] = "  ";
    try {
        without.run();
        FAIL() << "no LOCALAPPDATA was accepted";
    } catch (const StartupError& e) {
        EXPECT_STREQ(e.what(), "Windows did not provide LOCALAPPDATA.");
    }
}
