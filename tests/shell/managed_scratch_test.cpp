/*
 * Checks the life of scratch folders on the real file system: a lease makes a private folder under
 * a root and removes it when destroyed, and a sweep clears what earlier runs left behind. The
 * sweep tests age entries by setting modification times and pass in the same "now", so an age does
 * not depend on how long the test takes. Refusals are compared by their full message. The last
 * test changes a process-wide environment variable to see which source supplies the root.
 */
#include "shell/managed_scratch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "shell/config.hpp"
#include "shell/storage_security.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
using namespace quorvanta::shell;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

constexpr const char* LINKED_ROOT = "The managed scratch directory cannot use symbolic links.";

// Gives 0 when the path cannot be read, which matches none of the expected modes. It follows
// links, so it reports the target's mode.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Sets the entry's own modification time (never a link's target).
void set_mtime(const fs::path& path, clock::TimePoint at) {
    // Splits the time into whole seconds and the remaining nanoseconds. It needs a time at or
    // after the epoch: an earlier one could give a negative remainder, which utimensat rejects.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Returns the message of a PrivateStorageError, or "" when the work succeeds. Other exceptions
// pass through and fail the test.
std::string failure(const std::function<void()>& work) {
    try {
        work();
    } catch (const PrivateStorageError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ManagedScratch, APrefixOutsideTheManagedNamespaceIsRefused) {
    TempDir dir;
    PosixStoragePlatform platform;
    const fs::path root = dir.path() / "scratch";
    EXPECT_EQ(failure([&] { (void)private_temporary_directory(platform, "backup-", root); }),
              "Managed scratch directory prefixes must start with quorvanta-.");
    // The prefix is checked before the root is created.
    EXPECT_FALSE(fs::exists(root));
}

TEST(ManagedScratch, ALeaseGivesAPrivateFolderThatIsRemovedOnEveryExit) {
    TempDir dir;
    PosixStoragePlatform platform;
    const fs::path root = dir.path() / "scratch";
    fs::path first;
    {
        auto lease = private_temporary_directory(platform, "quorvanta-backup-", root);
        first = lease.path();
        EXPECT_EQ(first.parent_path(), root);
        EXPECT_TRUE(first.filename().string().starts_with("quorvanta-backup-")) << first;
        EXPECT_EQ(mode_of(root), 0700u);
        EXPECT_EQ(mode_of(first), 0700u);
        // Nested content makes the removal prove that it is recursive; removing just an empty
        // folder would fail here.
        fs::create_directories(first / "home" / ".claude");
        std::ofstream(first / "home" / ".claude" / ".credentials.json") << "{}";
        // The same prefix under the same root must still give a different folder, so two runs can
        // work side by side.
        auto second = private_temporary_directory(platform, "quorvanta-backup-", root);
        EXPECT_NE(second.path(), first);
    }
    EXPECT_FALSE(fs::exists(first));

    fs::path failed;
    try {
        auto lease = private_temporary_directory(platform, "quorvanta-verify-", root);
        failed = lease.path();
        throw std::runtime_error("bundle check failed");
    } catch (const std::runtime_error&) {
    }
    // Needed because an empty path does not exist either: without this check, a lease that failed
    // to start would pass the next line.
    EXPECT_FALSE(failed.empty());
    EXPECT_FALSE(fs::exists(failed));
    EXPECT_TRUE(fs::is_empty(root));
}

TEST(ManagedScratch, ARootReachedThroughALinkedParentIsRefusedForTheLeaseAndTheSweep) {
    TempDir dir;
    PosixStoragePlatform platform;
    fs::create_directories(dir.path() / "real" / "scratch");
    // The link is the parent, not the root itself, so checking only the last path component would
    // miss it.
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    const fs::path root = dir.path() / "linked" / "scratch";
    EXPECT_EQ(failure([&] { (void)private_temporary_directory(platform, "quorvanta-pdf-", root); }),
              LINKED_ROOT);
    EXPECT_EQ(failure([&] { (void)cleanup_stale_scratch(platform, root); }), LINKED_ROOT);
    EXPECT_TRUE(fs::is_empty(dir.path() / "real" / "scratch"));
}

TEST(ManagedScratch, ALeaseWhoseFolderBecameALinkRemovesOnlyTheLink) {
    TempDir dir;
    PosixStoragePlatform platform;
    const fs::path target = dir.path() / "keep";
    fs::create_directories(target);
    std::ofstream(target / "precious.txt") << "owner data";
    fs::path folder;
    {
        auto lease = private_temporary_directory(platform, "quorvanta-portable-", dir.path() / "s");
        folder = lease.path();
        // Swaps the folder for a link while the lease is held. A removal that followed the link
        // would delete the owner's file.
        fs::remove_all(folder);
        fs::create_directory_symlink(target, folder);
    }
    // symlink_status looks at the link itself; fs::exists on the plain path would follow it and
    // report the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::exists(target / "precious.txt"));
}

TEST(ManagedScratch, TheSweepRemovesStaleLeftoversAndKeepsEverythingElse) {
    TempDir dir;
    PosixStoragePlatform platform;
    const fs::path root = dir.path() / "scratch";
    fs::create_directories(root);
    // Starts with wider rights than the 0700 expected at the end.
    fs::permissions(root, fs::perms(0755));
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    const clock::TimePoint now = std::chrono::floor<std::chrono::microseconds>(clock::now());

    // A run that is still going, holding a copied sign-in file.
    auto live = private_temporary_directory(platform, "quorvanta-claude-insight-", root);

    struct Entry {
        const char* name;
        enum { folder, file, link } kind;
        clock::TimePoint mtime;
        bool removed;
    };
    // An age equal to the limit already counts as stale. A name outside the quorvanta- namespace
    // stays however old it is, while files and links inside it go like folders. Of the two receipt
    // folders, both one minute old, only the claude one is removed.
    const Entry entries[] = {
        {"quorvanta-backup-old", Entry::folder, now - hours(25), true},
        {"quorvanta-backup-at-cutoff", Entry::folder, now - seconds(DEFAULT_STALE_SECONDS), true},
        {"quorvanta-verify-recent", Entry::folder, now - hours(1), false},
        {"other-ancient", Entry::folder, now - hours(24 * 400), false},
        {"quorvanta-stray.tmp", Entry::file, now - hours(25), true},
        {"quorvanta-link-old", Entry::link, now - hours(25), true},
        {"quorvanta-claude-receipt-crashed", Entry::folder, now - minutes(1), true},
        {"quorvanta-codex-receipt-recent", Entry::folder, now - minutes(1), false},
    };
    for (const Entry& e : entries) {
        const fs::path path = root / e.name;
        if (e.kind == Entry::folder) {
            fs::create_directories(path / "home" / ".claude");
            std::ofstream(path / "home" / ".claude" / ".credentials.json") << "{}";
        } else if (e.kind == Entry::file) {
            std::ofstream(path) << "x";
        } else {
            fs::create_directory_symlink(outside, path);
        }
        // Has to come last: creating something inside a folder updates the folder's modification
        // time and would undo the ageing.
        set_mtime(path, e.mtime);
    }

    const ScratchSweep sweep = cleanup_stale_scratch(platform, root, DEFAULT_STALE_SECONDS, now);
    int removed = 0;
    for (const Entry& e : entries) {
        // Links are judged by their own presence, since the target outside stays in place either
        // way.
        EXPECT_EQ(!fs::exists(fs::symlink_status(root / e.name)), e.removed) << "input: " << e.name;
        removed += e.removed ? 1 : 0;
    }
    EXPECT_TRUE(fs::exists(live.path())) << "a live run's folder is never swept";
    EXPECT_TRUE(fs::exists(outside)) << "a link's target is never followed";
    EXPECT_EQ(sweep.removed, removed);
    // Eight entries less five removed leaves three, plus the live lease's folder: four retained.
    // Names outside the namespace are counted as retained too.
    EXPECT_EQ(sweep.retained, static_cast<int>(std::size(entries)) - removed + 1);
    EXPECT_EQ(mode_of(root), 0700u);
}

TEST(ManagedScratch, ANegativeStaleAgeCountsAsZero) {
    TempDir dir;
    PosixStoragePlatform platform;
    const clock::TimePoint now = clock::now();
    fs::create_directories(dir.path() / "quorvanta-pdf-a");
    fs::create_directories(dir.path() / "quorvanta-pdf-future");
    set_mtime(dir.path() / "quorvanta-pdf-a", now - minutes(1));
    set_mtime(dir.path() / "quorvanta-pdf-future", now + minutes(1));
    // Taken literally, -3600 would put the cutoff an hour after now and remove both folders. As
    // zero, the cutoff is now: the folder from a minute ago goes, the one dated a minute ahead
    // stays.
    const ScratchSweep sweep = cleanup_stale_scratch(platform, dir.path(), -3600, now);
    EXPECT_EQ(sweep.removed, 1);
    EXPECT_EQ(sweep.retained, 1);
    EXPECT_TRUE(fs::exists(dir.path() / "quorvanta-pdf-future"));
}

TEST(ManagedScratch, TheRootComesFromTheValueThenTheConfigurationThenTheEnvironment) {
    ::setenv("FINANCE_MANAGED_SCRATCH_DIR", "/env/scratch", 1);
    Config config;
    config.set("MANAGED_SCRATCH_DIR", "/config/scratch/");
    EXPECT_EQ(configured_scratch_root(fs::path("/given"), &config), fs::path("/given"));
    // A value of blanks counts as not given, so the configuration is asked next; its trailing
    // slash is dropped.
    EXPECT_EQ(configured_scratch_root(fs::path("  "), &config), fs::path("/config/scratch"));
    EXPECT_EQ(configured_scratch_root(std::nullopt, nullptr), fs::path("/env/scratch"));
    config.set("MANAGED_SCRATCH_DIR", " ");
    // A blank configuration entry is skipped in the same way and does not hide the environment.
    EXPECT_EQ(configured_scratch_root(std::nullopt, &config), fs::path("/env/scratch"));
    ::setenv("FINANCE_MANAGED_SCRATCH_DIR", "", 1);
    // With all three sources blank there is no root at all, not an empty path.
    EXPECT_EQ(configured_scratch_root(std::nullopt, &config), std::nullopt);
    ::unsetenv("FINANCE_MANAGED_SCRATCH_DIR");

    const char* home = std::getenv("HOME");
    // The tilde case has a known answer only when HOME is an absolute path, so it is skipped
    // otherwise.
    if (home != nullptr && *home == '/') {
        EXPECT_EQ(configured_scratch_root(fs::path("~/scratch")), fs::path(home) / "scratch");
    }
    // A relative root is resolved against the current directory.
    EXPECT_EQ(configured_scratch_root(fs::path("relative/x")), fs::current_path() / "relative/x");
}
