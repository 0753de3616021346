/*
 * Drives an update through apply, confirm and rollback on a test installation and compares the
 * file tree, database rows, state files and maintenance drain. Applying leaves the update awaiting
 * its health check; confirming then makes it final, while a rollback puts the old files and rows
 * back and blocks the version. The drain lasts from the apply until one of the two ends it. State
 * lives on disk, so the order of calls matters and a later call, even from another process,
 * resumes from what the earlier one left.
 */
#include "updates/update_apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "install_fixture.hpp"
#include "shell/maintenance_lock.hpp"
#include "updates/update_error.hpp"
#include "updates/update_rollback.hpp"

namespace quorvanta::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Returns the sentence of the UpdateError that the work throws. Work that succeeds gives a text no
// expected sentence equals, and other exceptions pass through and fail the test.
std::string refusal(const std::function<void()>& work) {
    try {
        work();
    } catch (const UpdateError& e) {
        return e.what();
    }
    return "(no UpdateError)";
}

std::string drain_state(const Installation& install) {
    return shell::maintenance_drain_state(install.data() / "maintenance.lock");
}

// The programs and the files directly in scripts/ are 0700, everything else 0600.
void expect_modes_by_path(const Installation& install) {
    for (const auto& [path, mode] : install.modes()) {
        // The search starts at 8, just past "scripts/", so scripts/apply_update counts as a
        // program while a file in a folder below scripts/ does not.
        const bool program =
            path == "app" || path == "quorvanta_updates" ||
            (path.starts_with("scripts/") && path.find('/', 8) == std::string::npos);
        EXPECT_EQ(mode, program ? 0700u : 0600u) << path;
    }
}

// An installation with 0.1.2 staged but not yet applied. The tree and rows are recorded before
// staging, so a test can demand them back exactly after a rollback.
struct Applied {
    Installation install;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> incoming;
    std::string rows_before;

    Applied() {
        before = install.tree();
        rows_before = install.database_rows();
        // One new file goes into the static folder and one into docs/guide, so a rollback has to
        // remove single files as well as folders.
        incoming = install.release("0.1.2", {{"quorvanta_app/static/new-only.css", "new\n"},
                                             {"docs/guide/start.md", "# Start\n"}});
        install.stage(incoming, "0.1.2");
    }
    std::string apply() { return apply_pending_update(install.root(), install.data(), {}); }
};

TEST(ApplyUpdate, InstallsExactlyTheReleaseAndConfirmsAfterTheHealthCheck) {
    Applied t;
    EXPECT_EQ(t.apply(), "applied");
    EXPECT_EQ(t.install.tree(), t.incoming);  // the old release's own file is gone
    expect_modes_by_path(t.install);
    EXPECT_EQ(t.install.status()["state"], "awaiting_health");
    EXPECT_EQ(t.install.status()["message"],
              "Quorvanta 0.1.2 was installed and is awaiting its startup health check.");
    EXPECT_EQ(t.install.state_file("apply-state.json")["state"], "awaiting_health");
    EXPECT_EQ(drain_state(t.install), "awaiting_update_health");
    const auto marker = nlohmann::json::parse(
        std::ifstream(shell::update_drain_path(t.install.data() / "maintenance.lock")));
    EXPECT_EQ(marker["project_root"], fs::canonical(t.install.root()).string());
    EXPECT_EQ(marker["data_dir"], fs::canonical(t.install.data()).string());

    // A second apply before the probe changes nothing and keeps the drain.
    EXPECT_EQ(t.apply(), "awaiting_health");
    EXPECT_EQ(drain_state(t.install), "awaiting_update_health");

    // Only now is the update final: the drain ends, the rollback folder is emptied and the
    // manifest is kept as the installed one.
    EXPECT_EQ(confirm_applied_update(t.install.root(), t.install.data(), {}), "confirmed");
    EXPECT_EQ(drain_state(t.install), "");
    EXPECT_FALSE(fs::exists(t.install.updates() / "pending.json"));
    EXPECT_TRUE(fs::is_empty(t.install.updates() / "rollback"));
    EXPECT_EQ(t.install.status()["state"], "up_to_date");
    EXPECT_EQ(t.install.status()["message"], "Quorvanta 0.1.2 is installed and healthy.");
    EXPECT_EQ(t.install.state_file("installed-manifest.json")["version"], "0.1.2");
    EXPECT_EQ(t.apply(), "none");
}

TEST(ApplyUpdate, RollbackRestoresEveryFileAndTheDatabaseAndBlocksTheVersion) {
    Applied t;
    ASSERT_EQ(t.apply(), "applied");
    // A row added after the apply, which a rollback that left the database alone would keep.
    t.install.write_row("written by the new version");
    EXPECT_EQ(rollback_unconfirmed_update(t.install.root(), t.install.data(), {}), "rolled_back");

    EXPECT_EQ(t.install.tree(), t.before);
    EXPECT_FALSE(fs::exists(t.install.root() / "docs"));  // folders made by the update go too
    expect_modes_by_path(t.install);
    EXPECT_EQ(t.install.database_rows(), t.rows_before);
    const nlohmann::json status = t.install.status();
    EXPECT_EQ(status["state"], "rolled_back");
    EXPECT_EQ(status["message"],
              "Quorvanta 0.1.2 did not pass startup checks. Version 0.1.1 was restored.");
    EXPECT_EQ(status["installed_version"], "0.1.1");
    EXPECT_EQ(status["blocked_version"], "0.1.2");
    EXPECT_EQ(t.install.state_file("failed-pending.json")["version"], "0.1.2");
    EXPECT_FALSE(fs::exists(t.install.updates() / "pending.json"));
    // A confirmed update leaves this manifest behind; one that was rolled back must not.
    EXPECT_FALSE(fs::exists(t.install.updates() / "installed-manifest.json"));
    EXPECT_TRUE(fs::is_empty(t.install.updates() / "rollback"));
    EXPECT_EQ(drain_state(t.install), "");
    EXPECT_EQ(rollback_unconfirmed_update(t.install.root(), t.install.data(), {}), "none");
}

TEST(ApplyUpdate, ConfirmingTheOldVersionFailsAndKeepsTheDrain) {
    Applied t;
    ASSERT_EQ(t.apply(), "applied");
    // Makes the installed tree claim 0.1.1 while 0.1.2 is pending, as if the old version had
    // answered the health check.
    std::ofstream(t.install.root() / "quorvanta_version") << version_text("0.1.1");
    EXPECT_EQ(refusal([&] { confirm_applied_update(t.install.root(), t.install.data(), {}); }),
              "The healthy application version does not match the pending update.");
    EXPECT_EQ(drain_state(t.install), "awaiting_update_health");
    // The value needs its quotes; without them the file is invalid rather than merely a mismatch.
    std::ofstream(t.install.root() / "quorvanta_version") << "APPLICATION_VERSION = 0.1.2\n";
    EXPECT_EQ(refusal([&] { confirm_applied_update(t.install.root(), t.install.data(), {}); }),
              "The installed Quorvanta version file is invalid.");
    EXPECT_EQ(rollback_unconfirmed_update(t.install.root(), t.install.data(), {}), "rolled_back");
    EXPECT_EQ(t.install.tree(), t.before);
    EXPECT_EQ(t.install.status()["blocked_version"], "0.1.2");
}

TEST(ApplyUpdate, AnotherDatabaseThanTheInstallationsIsRefusedBeforeAnythingIsRestored) {
    Applied t;
    ASSERT_EQ(t.apply(), "applied");
    const auto applied_tree = t.install.tree();
    // FINANCE_DATABASE names the database, so a rollback under this environment would restore the
    // old rows into a file the update never touched.
    const Environment other = {{"FINANCE_DATABASE", (t.install.data() / "other.db").string()}};
    EXPECT_EQ(
        refusal([&] { rollback_unconfirmed_update(t.install.root(), t.install.data(), other); }),
        "The rollback database target does not match this installation.");
    EXPECT_EQ(t.install.tree(), applied_tree);
    EXPECT_FALSE(fs::exists(t.install.data() / "other.db"));
    // The state has to stay as it was, since the next call, with the right environment, must still
    // find an update to roll back.
    EXPECT_EQ(t.install.state_file("apply-state.json")["state"], "awaiting_health");
    EXPECT_EQ(rollback_unconfirmed_update(t.install.root(), t.install.data(), {}), "rolled_back");
}

TEST(ApplyUpdate, AStagedUpdateFailingItsChecksIsSetAsideWithTheInstallationUntouched) {
    struct Case {
        const char* name;
        std::function<void(Installation&)> spoil;
        std::string sentence;
    };
    const Case cases[] = {
        {"altered file",
         [](Installation& i) {
             std::ofstream(i.staged_folder() / "quorvanta_app/templates/base.html") << "<p>x</p>\n";
         },
         "A staged update file changed after verification: quorvanta_app/templates/base.html."},
        {"removed file",
         [](Installation& i) { fs::remove(i.staged_folder() / "scripts/apply_update"); },
         "A staged update file is missing or invalid."},
        {"self-check fails",
         [](Installation& i) {
             // Stages a complete release whose app exits with 1, so the refusal comes from running
             // the check and not from a changed file.
             i.stage(i.release("0.1.2", {{"app", fake_program(1)}}), "0.1.2");
         },
         "The staged update failed syntax validation."},
        {"app is no program",
         [](Installation& i) {
             // The literal is split because E is a hex digit and would otherwise be read into the
             // \x7f escape.
             i.stage(i.release("0.1.2", {{"app",
                                          "\x7f"
                                          "ELF but not really"}}),
                     "0.1.2");
         },
         "The staged update failed syntax validation."},
        {"version file names another version",
         [](Installation& i) {
             i.stage(i.release("0.1.2", {{"quorvanta_version", version_text("0.1.3")}}), "0.1.2");
         },
         "The staged update failed syntax validation."},
        {"not newer", [](Installation& i) { i.stage(i.release("0.1.1"), "0.1.1"); },
         "The staged update is not newer than this installation."},
        {"signature replaced",
         [](Installation& i) {
             std::ofstream(i.staged_folder() / "quorvanta-update.sig") << std::string(64, 'x');
         },
         "The update manifest signature is invalid."},
        {"unsafe stage name",
         [](Installation& i) {
             // The stage name must not lead out of the folder that holds the staged updates.
             std::ofstream(i.updates() / "pending.json")
                 << R"({"schema": 1, "version": "0.1.2", "stage": "../staged"})";
         },
         "The pending update does not identify a safe staging directory."},
    };
    for (const Case& c : cases) {
        Applied t;
        c.spoil(t.install);
        EXPECT_EQ(refusal([&] { t.apply(); }), c.sentence) << c.name;
        EXPECT_EQ(t.install.tree(), t.before) << c.name;
        EXPECT_FALSE(fs::exists(t.install.updates() / "pending.json")) << c.name;
        // The record is kept under its failed name, while the next apply has nothing left to try
        // and returns "none".
        EXPECT_TRUE(fs::exists(t.install.updates() / "failed-pending.json")) << c.name;
        EXPECT_EQ(t.install.status()["state"], "error") << c.name;
        EXPECT_EQ(t.install.status()["message"], c.sentence) << c.name;
        // The bootstrap rolls back after a failed apply: nothing to restore, the drain ends.
        EXPECT_EQ(rollback_unconfirmed_update(t.install.root(), t.install.data(), {}), "none");
        EXPECT_EQ(drain_state(t.install), "") << c.name;
        EXPECT_EQ(t.apply(), "none") << c.name;
    }
}

TEST(ApplyUpdate, TheDrainFollowsTheEntryPoints) {
    Applied t;
    const fs::path lock = t.install.data() / "maintenance.lock";
    // This drain belongs to a restore, not to an update, so apply must leave both it and the
    // staged update alone, and confirm must not end it.
    shell::begin_update_drain(lock, {{"state", "awaiting_restore"}});
    EXPECT_EQ(t.apply(), "restore_pending");
    EXPECT_EQ(drain_state(t.install), "awaiting_restore");
    EXPECT_TRUE(fs::exists(t.install.updates() / "pending.json"));
    EXPECT_EQ(confirm_applied_update(t.install.root(), t.install.data(), {}), "none");
    EXPECT_EQ(drain_state(t.install), "awaiting_restore");

    // A leftover update drain without anything staged ends with "none", from every entry point.
    fs::remove(t.install.updates() / "pending.json");
    for (int entry = 0; entry < 3; ++entry) {
        // Begun anew for each entry point, because the one before has just ended it.
        shell::begin_update_drain(lock, {});
        const fs::path root = t.install.root(), data = t.install.data();
        const std::string result = entry == 0   ? apply_pending_update(root, data, {})
                                   : entry == 1 ? confirm_applied_update(root, data, {})
                                                : rollback_unconfirmed_update(root, data, {});
        EXPECT_EQ(result, "none") << entry;
        EXPECT_EQ(drain_state(t.install), "") << entry;
    }
}

TEST(ApplyUpdate, UnsafePathsAreRefused) {
    Installation install;
    const fs::path root = install.root(), data = install.data();
    // Equal folders are refused even when spelled differently, as with root and root/., and so is
    // the filesystem root on either side.
    const std::pair<fs::path, fs::path> cases[] = {{root, root}, {root / ".", root},
                                                   {"/", data},  {root, "/"},
                                                   {data, root}, {root / "x", data}};
    for (const auto& [r, d] : cases) {
        EXPECT_EQ(refusal([&] { apply_pending_update(r, d, {}); }),
                  "The updater received unsafe project or data paths.")
            << r << " " << d;
    }
}

TEST(ApplyUpdate, DependencyChecksRunOnlyForAChangedLockedList) {
    // Runs with and without a change of dependencies.lock and reads the calls back from a record
    // to which the fake app adds its arguments.
    for (const bool changed : {false, true}) {
        Applied t;
        const std::string record = (t.install.data() / "checks.txt").string();
        const std::string lock = changed ? "sqlite3 3.41.0\n" : "sqlite3 3.40.1\n";
        t.install.install({{"app", fake_program(0, 0, record)}});
        t.install.stage(t.install.release("0.1.2", {{"app", fake_program(0, 0, record)},
                                                    {"dependencies.lock", lock}}),
                        "0.1.2");
        ASSERT_EQ(t.apply(), "applied");
        ASSERT_EQ(rollback_unconfirmed_update(t.install.root(), t.install.data(), {}),
                  "rolled_back");
        std::string staged = "--self-check " + fs::canonical(t.install.staged_folder()).string();
        std::string expected = staged + "\n";
        // A changed list is checked twice, first against the staged folder and then against the
        // installation; an unchanged one leaves the self-check as the only line.
        if (changed) {
            expected += "--check-dependencies " +
                        fs::canonical(t.install.staged_folder()).string() +
                        "\n--check-dependencies " + fs::canonical(t.install.root()).string() + "\n";
        }
        // Read after the rollback, so the record also shows that undoing the update runs no
        // further check.
        EXPECT_EQ(read_file(record), expected) << changed;
    }
}

TEST(ApplyUpdate, AFailingDependencyCheckRollsTheApplyBack) {
    Applied t;
    // The staged app passes its self-check but not the dependency check.
    const std::string script = "#!/bin/sh\n[ \"$1\" = --check-dependencies ] && exit 1\nexit 0\n";
    t.install.stage(
        t.install.release("0.1.2", {{"app", script}, {"dependencies.lock", "sqlite3 9.0.0\n"}}),
        "0.1.2");
    EXPECT_EQ(refusal([&] { t.apply(); }),
              "The update's locked dependencies could not be verified on this computer.");
    EXPECT_EQ(t.install.tree(), t.before);
    // Unlike a staged update refused up front, which ends as "error", this one counts as rolled
    // back and its version is blocked.
    EXPECT_EQ(t.install.status()["state"], "rolled_back");
    EXPECT_EQ(t.install.status()["blocked_version"], "0.1.2");
}

// A crash (the process ending at once) at each point of an apply leaves the installation as the
// next apply rolls it back: exactly as it was.
TEST(ApplyUpdate, ACrashDuringTheApplyIsRolledBackByTheNextStart) {
    for (const char* point : {"applying", "removed", "copied_one", "copied"}) {
        Applied t;
        // The crash happens in a child process, so that this one survives to inspect the disk.
        // Both work on the same folders, but the child's changes to memory stay its own.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ApplyOptions options;
            // _exit ends the process without running destructors, so neither the updater nor t can
            // tidy up, much as in a real crash.
            options.checkpoint = [point](std::string_view step) {
                if (step == point) ::_exit(9);
            };
            apply_pending_update(t.install.root(), t.install.data(), {}, options);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // 9 proves that the named point was reached; a name that never comes up lets the apply
        // finish and the child exit with 0.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << point;
        // The state is already on disk at each of these points, which is how the next start can
        // tell that an apply was cut short.
        EXPECT_EQ(t.install.state_file("apply-state.json")["state"], "applying") << point;

        // The next apply undoes the broken attempt instead of trying it again, and blocks the
        // version although it was never probed.
        EXPECT_EQ(t.apply(), "rolled_back") << point;
        EXPECT_EQ(t.install.tree(), t.before) << point;
        expect_modes_by_path(t.install);
        EXPECT_EQ(t.install.database_rows(), t.rows_before) << point;
        EXPECT_EQ(t.install.status()["blocked_version"], "0.1.2") << point;
        EXPECT_EQ(drain_state(t.install), "") << point;
    }
}

}  // namespace
}  // namespace quorvanta::updates
