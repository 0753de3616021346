/*
 * Takes real leases on a lock file in a temporary folder and checks the outcome of a call together
 * with the text it leaves behind and what the next lease then gets. The clock is pinned, so the
 * evidence line written on a grant can be compared whole. A lease is an object whose destruction
 * releases the lock, so blocks and discarded return values decide when it ends. A drain marker
 * beside the lock file can refuse a lease too. The last test covers write_state_file alone.
 */
#include "shell/maintenance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "shell/state_file.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
using namespace quorvanta::shell;
namespace fs = std::filesystem;

namespace {

// These sentences are compared in full, so a change of wording has to be made here as well.
constexpr const char* BUSY =
    "Quorvanta is finishing another update, sync, or backup. Try again shortly.";
constexpr const char* NOT_OWNED =
    "The configured maintenance lock is not owned by Quorvanta; it was not changed.";
constexpr const char* SYMLINK = "The maintenance lock cannot be a symbolic link.";
constexpr const char* RESTORE_DRAIN =
    "A queued profile restore is awaiting restart; writes, sync, and backup are paused.";
constexpr const char* UPDATE_DRAIN =
    "A software update is awaiting its startup health check; sync and backup work are paused.";

// A file that cannot be opened also reads as "", so a comparison with "" does not prove that the
// file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces existing content but creates no folders; callers make the parent first, or nothing is
// written and no error is raised.
void write_file(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The sentence of the MaintenanceBusy that `take` throws, or "" when it succeeds.
template <class Take>
std::string refusal(Take&& take) {
    // Only MaintenanceBusy becomes a sentence. Another exception, such as std::system_error,
    // passes through and fails the test. Callers discard the lease inside take, so a granted one
    // is already released when this returns.
    try {
        take();
    } catch (const MaintenanceBusy& e) {
        return e.what();
    }
    return "";
}

// Builds the expected line by hand, with keys in sorted order and this process's pid. The
// arguments are inserted without escaping, so they must not hold quotes or backslashes.
std::string evidence(const std::string& acquired_at, const std::string& operation) {
    return R"({"acquired_at": ")" + acquired_at +
           R"(", "application": "quorvanta", "kind": "maintenance_lock", "operation": ")" +
           operation + R"(", "pid": )" + std::to_string(::getpid()) + "}\n";
}

class MaintenanceLockTest : public ::testing::Test {
protected:
    void SetUp() override { clock::pin(clock::parse_iso("2026-03-04T05:06:07.250000+00:00")); }
    // The pin belongs to the process, not to the fixture, and would carry over into later tests.
    void TearDown() override { clock::pin(std::nullopt); }

    // Must stay above lock: members are initialized in order of declaration, and lock is built
    // from dir.path().
    TempDir dir;
    fs::path lock = dir.path() / "data" / "maintenance.lock";
};

}  // namespace

TEST_F(MaintenanceLockTest, AFirstLeaseCreatesAPrivateFileHoldingItsEvidenceAsOneLine) {
    {
        // The "data" folder does not exist yet, so this call also has to create the parent.
        auto lease = exclusive_maintenance(lock, "scheduled backup");
        EXPECT_EQ(lease.path(), lock);
        EXPECT_EQ(read_file(lock),
                  evidence("2026-03-04T05:06:07.250000+00:00", "scheduled backup"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    // The mask drops the file type bits; what remains is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(lock), evidence("2026-03-04T05:06:07.250000+00:00", "scheduled backup"))
        << "the last holder's evidence stays after release";
}

TEST_F(MaintenanceLockTest, AWrongFileNameIsRefusedBeforeAnythingIsTouched) {
    // The parent folder is missing on purpose: if it is still missing afterwards, the name was
    // checked before any folder was made.
    const fs::path wrong = dir.path() / "missing" / "maintenance.lck";
    EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(wrong, "x"); }),
              "The maintenance boundary must use the managed maintenance.lock filename.");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(MaintenanceLockTest, ASymbolicLinkAsTheFileOrAParentFolderIsRefused) {
    const fs::path real = dir.path() / "real";
    fs::create_directories(real);
    // A blank file is one that a lease would accept, so only the link can be the reason for the
    // refusals below.
    write_file(real / "maintenance.lock", "");
    fs::create_directory_symlink(real, dir.path() / "linked");
    fs::create_directories(dir.path() / "direct");
    fs::create_symlink(real / "maintenance.lock", dir.path() / "direct" / "maintenance.lock");
    fs::create_directories(dir.path() / "dangling");
    // A dangling link needs its own case because fs::exists follows links and reports it as
    // absent, while opening it for creation could create the target.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling" / "maintenance.lock");

    for (const fs::path& path :
         {dir.path() / "linked" / "maintenance.lock", dir.path() / "direct" / "maintenance.lock",
          dir.path() / "dangling" / "maintenance.lock"}) {
        EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(path, "x", false); }), SYMLINK)
            << "input: " << path;
    }
    EXPECT_EQ(read_file(real / "maintenance.lock"), "");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST_F(MaintenanceLockTest, ContentThatIsNotQuorvantasIsRefusedAndKept) {
    // The first two carry a wrong application or kind. The next three resemble the older three-key
    // form but have a pid given as text, an extra member, or a fractional pid. The binary case
    // passes its length, 12, because it starts with a zero byte that would otherwise end the
    // string.
    const std::string cases[] = {
        R"({"application": "other", "kind": "maintenance_lock"})",
        R"({"application": "quorvanta", "kind": "lock"})",
        R"({"pid": "12", "operation": "x", "acquired_at": "y"})",
        R"({"pid": 12, "operation": "x", "acquired_at": "y", "host": "z"})",
        R"({"pid": 12.5, "operation": "x", "acquired_at": "y"})",
        R"(["quorvanta", "maintenance_lock"])",
        "pid=12\n",
        std::string("\x00\x01\x02\xff\xfe binary", 12),
        "\xc3\x28 not utf-8",
    };
    fs::create_directories(lock.parent_path());
    for (const std::string& content : cases) {
        write_file(lock, content);
        EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(lock, "x", false); }), NOT_OWNED)
            << "input: " << content;
        // A refused file must keep its bytes, since it may belong to another program.
        EXPECT_EQ(read_file(lock), content) << "input: " << content;
    }
}

TEST_F(MaintenanceLockTest, BlankOwnAndOlderContentIsTakenAndGetsNewEvidence) {
    // Two blank files, the current form with application and kind, and the older form with just
    // three keys. Process 1 exists on a Unix system, yet its file is taken: the recorded pid does
    // not decide whether the lock is held.
    const std::string cases[] = {
        "",
        " \n\t ",
        R"({"acquired_at": "x", "application": "quorvanta", "kind": "maintenance_lock", )"
        R"("operation": "a", "pid": 1})",
        R"({"pid": 77, "operation": "verified local backup", )"
        R"("acquired_at": "2025-01-01T00:00:00"})",
    };
    fs::create_directories(lock.parent_path());
    for (const std::string& content : cases) {
        write_file(lock, content);
        EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(lock, "software update", false); }), "")
            << "input: " << content;
        EXPECT_EQ(read_file(lock), evidence("2026-03-04T05:06:07.250000+00:00", "software update"))
            << "input: " << content;
    }
}

// A full disk: the write that crosses the limit is cut short and the next one fails. The lease
// fails, and the file it leaves is one that the next lease takes.
TEST_F(MaintenanceLockTest, AnEvidenceWriteThatFailsLeavesTheFileBlankForTheNextLease) {
    {
        // Twenty bytes are fewer than the evidence line needs, so its write cannot finish. The
        // block ends the limit before the next lease is tried.
        const FileSizeLimit full_disk(20);
        EXPECT_THROW((void)exclusive_maintenance(lock, "first", false), std::system_error);
    }
    EXPECT_EQ(read_file(lock), "") << "the file is created, but blank";
    (void)exclusive_maintenance(lock, "second", false);
    EXPECT_EQ(read_file(lock), evidence("2026-03-04T05:06:07.250000+00:00", "second"));
    {
        const FileSizeLimit full_disk(20);
        EXPECT_THROW((void)exclusive_maintenance(lock, "third", false), std::system_error);
    }
    // The file held the evidence of "second" before this failure, so a failed write leaves neither
    // the old line nor part of the new one.
    EXPECT_EQ(read_file(lock), "");
    EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(lock, "fourth", false); }), "");
    EXPECT_EQ(read_file(lock), evidence("2026-03-04T05:06:07.250000+00:00", "fourth"));
}

// Files that an earlier release, or a process killed mid-write, left with a cut line.
TEST_F(MaintenanceLockTest, AnEvidenceLineCutShortIsTakenButOtherUnfinishedTextIsNot) {
    // The accepted texts start as an evidence line does, with acquired_at as first key, and then
    // stop. The refused ones depart from that: one key ends at "acquired", one text starts with
    // kind, and one goes on after a line break.
    const std::pair<std::string, bool> cases[] = {
        {"{", true},
        {R"({"acquired_at": "2026-03-04T05:0)", true},
        {R"({"acquired_at": "x", "application": "quorvanta", "ki)", true},
        {R"({"acquired_at": "x", "operation": "verified local backup", "pi)", true},
        {R"({"acquired": 1)", false},
        {R"({"kind": "maintenance_lock", "appl)", false},
        {"{\"acquired_at\": \"x\"\nsomething else", false},
    };
    fs::create_directories(lock.parent_path());
    for (const auto& [content, taken] : cases) {
        write_file(lock, content);
        EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(lock, "next", false); }),
                  taken ? "" : NOT_OWNED)
            << "input: " << content;
        // Both outcomes are checked in the file: new evidence after a grant, the unchanged text
        // after a refusal.
        EXPECT_EQ(read_file(lock),
                  taken ? evidence("2026-03-04T05:06:07.250000+00:00", "next") : content)
            << "input: " << content;
    }
}

TEST_F(MaintenanceLockTest, OnlyTheFirst16385BytesAreExamined) {
    fs::create_directories(lock.parent_path());
    // The blanks fill the examined part exactly, so "foreign" starts just past it and the file
    // counts as blank. One blank fewer would bring its first letter into view.
    write_file(lock, std::string(16385, ' ') + "foreign");
    EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(lock, "x", false); }), "");
}

TEST_F(MaintenanceLockTest, ALongOperationWithLineBreaksIsStoredAsOneLineCutTo80) {
    std::string operation;
    for (int i = 0; i < 20; ++i) operation += "step\r\n  number ";
    // Twenty rounds of 15 characters make 300, cut here to 200. Thirteen whole rounds remain,
    // still about 160 characters once runs of white space shrink to one space, so the limit of 80
    // is really reached.
    operation.resize(200, 'x');
    (void)exclusive_maintenance(lock, operation);

    const std::string content = read_file(lock);
    ASSERT_FALSE(content.empty());
    // The only line break is the last byte, which keeps the evidence on one line.
    EXPECT_EQ(content.find('\n'), content.size() - 1) << content;
    const auto stored = nlohmann::json::parse(content).at("operation").get<std::string>();
    EXPECT_EQ(stored.size(), 80u) << stored;
    // One round shrinks to "step number " with 12 characters, so 27 characters cover two rounds
    // and "ste".
    EXPECT_EQ(stored.substr(0, 27), "step number step number ste");
    EXPECT_EQ(stored.find("  "), std::string::npos) << stored;
}

TEST_F(MaintenanceLockTest, TheDrainMarkerDecidesWhichLeasesPass) {
    // An empty sentence means that the lease is granted.
    struct Case {
        const char* marker;
        DrainPass pass;
        const char* sentence;
    };
    // restore_only passes a restore drain but not an update drain. A marker that cannot be parsed,
    // or whose state is empty, is treated as an update drain, so damage to the marker blocks work
    // instead of letting it through.
    const Case cases[] = {
        {R"({"state": "awaiting_restore"})", DrainPass::none, RESTORE_DRAIN},
        {R"({"state": "awaiting_restore"})", DrainPass::restore_only, ""},
        {R"({"state": "awaiting_restore"})", DrainPass::any, ""},
        {R"({"state": "awaiting_update_health"})", DrainPass::none, UPDATE_DRAIN},
        {R"({"state": "awaiting_update_health"})", DrainPass::restore_only, UPDATE_DRAIN},
        {R"({"state": "awaiting_update_health"})", DrainPass::any, ""},
        {"not json at all", DrainPass::none, UPDATE_DRAIN},
        {"not json at all", DrainPass::restore_only, UPDATE_DRAIN},
        {R"({"state": ""})", DrainPass::restore_only, UPDATE_DRAIN},
    };
    (void)exclusive_maintenance(lock, "first holder");
    for (const Case& c : cases) {
        write_file(update_drain_path(lock), c.marker);
        // Taken anew for each case, because a granted lease in an earlier case has rewritten the
        // evidence.
        const std::string before = read_file(lock);
        EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(lock, "next", false, c.pass); }),
                  c.sentence)
            << "input: " << c.marker << " pass " << static_cast<int>(c.pass);
        // Only refusals are compared; a grant replaces the evidence with its own.
        if (*c.sentence != '\0') {
            EXPECT_EQ(read_file(lock), before) << "a refusal changes nothing: " << c.marker;
        }
    }
}

TEST_F(MaintenanceLockTest, TheDrainStateReadsAbsentUnknownOrTheMarkersState) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"state": "awaiting_restore", "selector": "x"})", "awaiting_restore"},
        {R"({"state": "something_else"})", "something_else"},
        {"{}", "unknown"},
        {R"({"state": ""})", "unknown"},
        {R"({"state": 3})", "unknown"},
        {R"(["awaiting_restore"])", "unknown"},
        {"{broken", "unknown"},
        {"\xff\xfe", "unknown"},
    };
    // No marker and no folder exist yet. That gives "", which differs from "unknown", the answer
    // for a marker without a usable state.
    EXPECT_EQ(maintenance_drain_state(lock), "");
    EXPECT_FALSE(update_drain_active(lock));
    fs::create_directories(lock.parent_path());
    for (const auto& [marker, state] : cases) {
        write_file(update_drain_path(lock), marker);
        // The presence of the marker is enough to make the drain active, even when its content is
        // broken.
        EXPECT_TRUE(update_drain_active(lock)) << "input: " << marker;
        EXPECT_EQ(maintenance_drain_state(lock), state) << "input: " << marker;
    }
}

TEST_F(MaintenanceLockTest, BeginningADrainWritesTheMarkerAtomicallyAndEndingRemovesIt) {
    const fs::path fresh = dir.path() / "not-yet" / "maintenance.lock";
    // The members passed here hold neither created_at nor state; both are added, with
    // awaiting_update_health as the default state.
    begin_update_drain(fresh, {{"project_root", "/opt/q"}, {"data_dir", "/opt/q/var"}});
    const fs::path marker = dir.path() / "not-yet" / "maintenance-update-pending.json";
    EXPECT_EQ(update_drain_path(fresh), marker);
    EXPECT_EQ(read_file(marker),
              "{\n"
              "  \"created_at\": \"2026-03-04T05:06:07.250000+00:00\",\n"
              "  \"data_dir\": \"/opt/q/var\",\n"
              "  \"project_root\": \"/opt/q\",\n"
              "  \"state\": \"awaiting_update_health\"\n"
              "}\n");
    EXPECT_EQ(maintenance_drain_state(fresh), "awaiting_update_health");

    // A state given by the caller wins over the default, and a second begin replaces the marker
    // instead of failing.
    begin_update_drain(fresh, {{"state", "awaiting_restore"}, {"operation", "profile restore"}});
    EXPECT_EQ(maintenance_drain_state(fresh), "awaiting_restore");
    // A count of one also shows that beginning a drain does not create the lock file.
    EXPECT_EQ(std::distance(fs::directory_iterator(marker.parent_path()), fs::directory_iterator()),
              1)
        << "no temporary file is left beside the marker";

    end_update_drain(fresh);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(maintenance_drain_state(fresh), "");
    // Ending a drain that is already over is allowed, so callers need not check first.
    EXPECT_NO_THROW(end_update_drain(fresh));
}

TEST_F(MaintenanceLockTest, TwoNonWaitingLeasesInOneProcessConflict) {
    {
        auto first = exclusive_maintenance(lock, "verified local backup", false);
        // Moves the clock so that evidence written by a refused lease would show 06:00 and be
        // caught by the file comparison after the block.
        clock::pin(clock::parse_iso("2026-03-04T06:00:00+00:00"));
        EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(lock, "second", false); }), BUSY);
        // The lock follows the object it is moved to. Both objects end with the block, after which
        // a new lease must succeed.
        auto moved = std::move(first);
        EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(lock, "third", false); }), BUSY)
            << "a moved lease still holds the lock";
    }
    EXPECT_EQ(read_file(lock),
              evidence("2026-03-04T05:06:07.250000+00:00", "verified local backup"));
    EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(lock, "after", false); }), "");
}

TEST_F(MaintenanceLockTest, AWaitingLeaseQueuesBehindAHolderInAnotherThread) {
    std::atomic<bool> holding{false};
    std::atomic<bool> releasing{false};
    std::thread holder([&] {
        auto lease = exclusive_maintenance(lock, "software update");
        // Set only once the lease is held, so the main thread cannot get in first and pass without
        // waiting.
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Set while the lease still exists, because it is released when the lambda ends. A waiter
        // that sees false was therefore let in too early.
        releasing = true;
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        auto lease = exclusive_maintenance(lock, "scheduled backup", /*blocking=*/true);
        // An ASSERT would return from the test on failure with the thread still joinable, and
        // destroying a joinable std::thread terminates the process.
        EXPECT_TRUE(releasing) << "the waiting lease was granted while the holder still held it";
        EXPECT_EQ(nlohmann::json::parse(read_file(lock)).at("operation"), "scheduled backup");
    }
    holder.join();
}

TEST_F(MaintenanceLockTest, AFailureOfTheWorkReleasesTheLease) {
    try {
        // The lease lives inside the try block, so unwinding destroys it before the handler runs.
        auto lease = exclusive_maintenance(lock, "receipt deletion", false);
        throw std::runtime_error("work failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "work failed");
    }
    EXPECT_EQ(refusal([&] { (void)exclusive_maintenance(lock, "next", false); }), "");
}

TEST(MaintenanceLockStateFile, WritesSortedIndentedAsciiJsonAndReplacesTheOldFile) {
    TempDir dir;
    const fs::path path = dir.path() / "nested" / "status.json";
    write_state_file(path, {{"old", true}});
    // The second write shares no key with the first, so leftovers of "old" would show. Sorting
    // applies to the nested object too, and the accented letter is written as an ASCII escape.
    write_state_file(path, {{"zeta", {{"b", 1}, {"a", nlohmann::json::array()}}}, {"alpha", "é"}});
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"alpha\": \"\\u00e9\",\n"
              "  \"zeta\": {\n"
              "    \"a\": [],\n"
              "    \"b\": 1\n"
              "  }\n"
              "}\n");
    // Only status.json may remain, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);
}
