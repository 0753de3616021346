// The bundle tool as a program: it waits for the maintenance lock, defers while an erasure is
// queued, and a kill at any moment leaves no bundle under its final name that fails verification.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "backup/bundle_verify.hpp"
#include "backup_fixture.hpp"
#include "core/crypto.hpp"
#include "shell/maintenance_lock.hpp"
#include "shell/storage_security.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::backup_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// These three options are the part of the command line that the tests share. Each test appends the
// lock, erasure marker or scratch options it needs, so leaving one out shows how the tool behaves
// without it.
std::vector<std::string> create_args(ReceiptProfile& profile, const fs::path& bundle) {
    return {"--source",   profile.database().string(),
            "--receipts", profile.receipt_dir().string(),
            "--output",   bundle.string()};
}

TEST(BundleToolProcess, WaitsForTheMaintenanceLockThenCreatesTheBundle) {
    ReceiptProfile profile;
    profile.add_receipt("r.jpg", "receipt");
    TempDir dir;
    const fs::path bundle = dir.path() / "quorvanta_2026-03-05_14-07-09-123.zip";
    const fs::path lock = profile.config().path("MAINTENANCE_LOCK_PATH");
    auto args = create_args(profile, bundle);
    args.insert(args.end(), {"--maintenance-lock", lock.string()});

    // This process takes the lease before the child starts, so the child meets a lock that is
    // already held. The optional lets held.reset() release it at a chosen moment.
    std::optional<shell::MaintenanceLease> held =
        shell::exclusive_maintenance(lock, "software update", /*blocking=*/false);
    const pid_t child = spawn(bundle_tool_program(), args, dir.path() / "out.txt");
    // The child gets 700 ms to start and run into the lock. Until the reset below, no bundle may
    // appear and the lock file must still carry the holder's label.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_THAT(read_bytes(lock), HasSubstr("software update"));
    held.reset();
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_THAT(read_bytes(dir.path() / "out.txt"), HasSubstr("\"files\": 2"));
    // The text in the lock file outlives the process that wrote it, so after the child's exit it
    // names the tool's operation and no longer the software update.
    EXPECT_THAT(read_bytes(lock), HasSubstr("\"operation\": \"scheduled backup\""));
    EXPECT_TRUE(fs::exists(bundle));
}

TEST(BundleToolProcess, DefersWhileAProfileErasureIsQueuedAndPassesDrainRefusalsOn) {
    ReceiptProfile profile;
    TempDir dir;
    const fs::path bundle = dir.path() / "b.zip";
    const fs::path lock = profile.config().path("MAINTENANCE_LOCK_PATH");
    const fs::path marker = profile.config().path("PROFILE_ERASURE_REQUEST_PATH");
    // An empty JSON object is enough to count as a queued erasure here.
    write_bytes(marker, "{}");
    auto args = create_args(profile, bundle);
    args.insert(args.end(),
                {"--maintenance-lock", lock.string(), "--erasure-marker", marker.string()});
    ToolRun run = bundle_tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Profile erasure is awaiting restart; scheduled backup was deferred.\n");
    // A deferred run must leave nothing behind, not even a partial file.
    EXPECT_TRUE(folder_names(dir.path()).empty());

    // Without the lock option the marker is not consulted.
    EXPECT_EQ(bundle_tool(create_args(profile, bundle)).status, 0);

    fs::remove(marker);
    // Both removals matter: the marker would explain the next refusal by itself, and the bundle
    // just created would break the empty folder check.
    fs::remove(bundle);
    shell::begin_update_drain(lock, {{"state", "awaiting_restore"}});
    run = bundle_tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(
        run.err,
        "A queued profile restore is awaiting restart; writes, sync, and backup are paused.\n");
    EXPECT_TRUE(folder_names(dir.path()).empty());
}

TEST(BundleToolProcess, AKillAtAnyMomentLeavesNoFinalBundleThatFailsVerification) {
    ReceiptProfile profile;
    // Random bytes hardly compress, so 40 receipts of 64 KiB keep about 2.5 MiB of real work in
    // each run for the kills to land in.
    for (int i = 0; i < 40; ++i) {
        profile.add_receipt("r" + std::to_string(i) + ".bin", crypto::random_bytes(64 * 1024));
    }
    TempDir dir;
    const fs::path bundle = dir.path() / "quorvanta_2026-03-05_14-07-09-123.zip";
    auto args = create_args(profile, bundle);
    args.insert(args.end(), {"--scratch-root", (dir.path() / "scratch").string()});
    shell::PosixStoragePlatform platform;

    // How long a whole run takes, so that the kills spread over all of it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_child(spawn(bundle_tool_program(), args, dir.path() / "out.txt")), 0);
    const auto whole = std::chrono::steady_clock::now() - started;
    // Each run starts with no bundle under the final name, so one found after a kill was put there
    // by that run.
    fs::remove(bundle);

    int finished = 0;
    for (int step = 0; step <= 12; ++step) {
        const pid_t child = spawn(bundle_tool_program(), args, dir.path() / "out.txt");
        // Step 0 kills at once, step 6 after half the measured time and step 12 after all of it.
        // With a whole run of 240 ms the delays are 0, 20, 40 and so on up to 240 ms.
        std::this_thread::sleep_for(whole * step / 12);
        ::kill(child, SIGKILL);
        // Waiting reaps the child before the folder is inspected, so it can no longer be writing.
        // Status 0 means it finished before the signal arrived.
        const int status = wait_child(child);
        if (status == 0) ++finished;
        // The file is checked whatever the exit status was, because a kill can land after the
        // bundle has its final name but before the process exits. Finding no bundle is fine too.
        if (fs::exists(bundle)) {
            EXPECT_NO_THROW(backup::verify_backup_bundle(platform, bundle, dir.path() / "scratch"))
                << "killed at step " << step;
        }
        for (const std::string& name : folder_names(dir.path())) {
            EXPECT_TRUE(name == bundle.filename().string() ||
                        name == bundle.filename().string() + ".partial" || name == "out.txt" ||
                        name == "scratch")
                << name << " at step " << step;
        }
        fs::remove(bundle);
    }
    // A later run removes what a killed one left under the partial name.
    EXPECT_EQ(bundle_tool(args).status, 0);
    EXPECT_FALSE(fs::exists(dir.path() / (bundle.filename().string() + ".partial")));
    // There are 13 steps, so at least one kill must have interrupted a run. Otherwise the loop
    // would have tested only completed bundles.
    EXPECT_LT(finished, 13);
}

}  // namespace
}  // namespace quorvanta::backup_test
