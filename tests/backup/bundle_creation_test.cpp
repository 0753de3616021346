// Making bundles: the tool's output, the members and their digests, and the refusals that
// leave nothing behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/bundle_create.hpp"
#include "backup/bundle_format.hpp"
#include "backup_fixture.hpp"
#include "core/crypto.hpp"
#include "core/regex.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::backup_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The members keep the order in which they are passed, so an ElementsAre on the result checks the
// archive order as well as the set of names.
std::vector<std::string> names(const std::vector<zip_writer::Member>& members) {
    std::vector<std::string> out;
    for (const auto& member : members) out.push_back(member.first);
    return out;
}

TEST(BundleCreation, TheToolWritesTheDatabaseReceiptsAndManifestAndPrintsOneJsonLine) {
    ReceiptProfile profile;
    // The receipt whose name sorts last is added first and so gets the lower id. Sorting by name
    // would put a1.png first and break the order expected below.
    profile.add_receipt("b2.jpg", "second receipt");
    // The explicit length keeps the NUL byte inside the string: 5 for "first", 1 for the NUL and 7
    // for "receipt" make 13. Without it the literal would end at "first" and the test would not
    // cover binary content.
    profile.add_receipt("a1.png", std::string("first\0receipt", 13));
    TempDir out;
    // The "nested" folder does not exist yet, so the run can only succeed if the tool creates the
    // parent folders of its output.
    const fs::path bundle = out.path() / "nested" / "quorvanta_2026-03-05_14-07-09-123.zip";

    const ToolRun run = bundle_tool({"--source", profile.database().string(), "--receipts",
                                     profile.receipt_dir().string(), "--output", bundle.string(),
                                     "--scratch-root", (out.path() / "scratch").string()});
    ASSERT_EQ(run.status, 0) << run.err;

    const auto members = zip_members(bundle);
    // Receipts follow the database in ascending receipt id; the manifest is last.
    ASSERT_THAT(names(members),
                ElementsAre("finance.db", "receipts/b2.jpg", "receipts/a1.png", "manifest.json"));
    // Index 3 is within range because the ASSERT_THAT above ends the test unless there are exactly
    // four members.
    const nlohmann::json manifest = nlohmann::json::parse(members[3].second);
    // The count is 3 for the database and two receipts; the manifest does not count itself. The
    // time differs in each run, so the expected line takes it from the manifest, which also proves
    // that both carry the same value.
    EXPECT_EQ(run.out, "{\"output\": \"" + bundle.string() +
                           "\", \"files\": 3, \"created_at\": \"" +
                           manifest["created_at"].get<std::string>() + "\"}\n");
    // The fraction must have six digits and the offset must be written as +00:00, as in
    // 2026-03-05T14:07:09.123456+00:00; a "Z" or a shortened fraction fails.
    EXPECT_TRUE(Regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\+00:00)")
                    .fullmatch(manifest["created_at"].get<std::string>()));
    EXPECT_EQ(manifest["format"], "quorvanta-backup");
    EXPECT_EQ(manifest["version"], 1);
    // Manifest entries are compared with the archive members by position, so the two orders must
    // agree. The loop stops before index 3 because the manifest has no entry for itself.
    for (std::size_t i = 0; i < 3; ++i) {
        const nlohmann::json& entry = manifest["files"][i];
        EXPECT_EQ(entry["path"], members[i].first);
        EXPECT_EQ(entry["sha256"], crypto::sha256_hex(members[i].second)) << members[i].first;
        EXPECT_EQ(entry["size"], members[i].second.size()) << members[i].first;
    }
    // Comparing with the same 13 bytes shows that nothing after the NUL was cut off. The digest
    // check alone would not notice a member that was shortened before it was hashed.
    EXPECT_EQ(members[2].second, std::string("first\0receipt", 13));
    // The manifest is sorted, indented by two and ends with a line feed.
    EXPECT_TRUE(members[3].second.starts_with("{\n  \"created_at\": "));
    EXPECT_TRUE(members[3].second.ends_with("}\n"));
    // Nothing but the bundle is left: no partial file, no scratch folder.
    EXPECT_THAT(folder_names(bundle.parent_path()),
                ElementsAre("quorvanta_2026-03-05_14-07-09-123.zip"));
    EXPECT_TRUE(folder_names(out.path() / "scratch").empty());

    // The bundle passes the verifier and the smoke test through the tool.
    const ToolRun check =
        bundle_tool({"--verify-only", "--restore-smoke", "--output", bundle.string()});
    EXPECT_EQ(check.status, 0) << check.err;
    // Verifying must print the very line that creation printed, so the time has to come from the
    // manifest and not from the clock.
    EXPECT_EQ(check.out, run.out);
}

TEST(BundleCreation, AProfileWithoutReceiptsGivesTheDatabaseAndManifestOnly) {
    ReceiptProfile profile;
    TempDir out;
    const fs::path bundle = out.path() / "b.zip";
    // No scratch root is given here, so this also covers a run that relies on the tool's default.
    const ToolRun run = bundle_tool({"--source", profile.database().string(), "--receipts",
                                     profile.receipt_dir().string(), "--output", bundle.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(names(zip_members(bundle)), ElementsAre("finance.db", "manifest.json"));
}

// Each case spoils a fresh profile in one way, runs the tool and expects status 1, exactly one
// sentence on stderr, nothing on stdout and no bundle or partial file.
TEST(BundleCreation, ReceiptProblemsRefuseTheBackupAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        // The sentence is built at run time because several of them contain a row id that is known
        // only after the insert.
        std::function<std::string(ReceiptProfile&)> arrange;  // returns the expected sentence
    };
    const Case cases[] = {
        {"untracked attachment",
         [](ReceiptProfile& p) {
             p.add_receipt("kept.jpg", "kept");
             // The stored name is quoted untrimmed: the space after the colon and the two leading
             // spaces give three in a row, and the trailing space stands before the full stop.
             const auto id = p.add_attachment("  loose.jpg ");
             return "Backup refused an untracked transaction attachment on transaction #" +
                    std::to_string(id) +
                    ":   loose.jpg . Import or remove that attachment before relying on this "
                    "backup.";
         }},
        {"changed file",
         [](ReceiptProfile& p) {
             const auto id = p.add_receipt("r.jpg", "original");
             // The row keeps the digest of "original" while the file now holds other bytes, so
             // only hashing the file again can reveal the change.
             write_bytes(p.receipt_dir() / "r.jpg", "changed afterwards");
             return "Stored receipt digest disagrees with receipt #" + std::to_string(id);
         }},
        {"missing file",
         [](ReceiptProfile& p) {
             const auto id = p.add_receipt("gone.jpg", "gone");
             fs::remove(p.receipt_dir() / "gone.jpg");
             return "Backup is missing receipt #" + std::to_string(id) + ": gone.jpg";
         }},
        {"symbolic link",
         [](ReceiptProfile& p) {
             p.add_receipt("link.jpg", "linked");
             // The link's target has the same bytes as the receipt, so its digest would match; the
             // refusal has to come from the link itself.
             write_bytes(p.profile().data_dir() / "elsewhere.jpg", "linked");
             fs::remove(p.receipt_dir() / "link.jpg");
             fs::create_symlink(p.profile().data_dir() / "elsewhere.jpg",
                                p.receipt_dir() / "link.jpg");
             return "Receipt backup refuses symbolic links: " +
                    (p.receipt_dir() / "link.jpg").string();
         }},
        {"unsafe stored path",
         [](ReceiptProfile& p) {
             // File and row agree here. The name alone is refused, since CON is a Windows device
             // name even with an extension.
             p.add_receipt("con.jpg", "device");
             return std::string("Unsafe backup path: receipts/con.jpg");
         }},
    };
    for (const Case& c : cases) {
        ReceiptProfile profile;
        const std::string sentence = c.arrange(profile);
        TempDir out;
        const fs::path bundle = out.path() / "quorvanta_2026-03-05_14-07-09-123.zip";
        const ToolRun run = bundle_tool(
            {"--source", profile.database().string(), "--receipts", profile.receipt_dir().string(),
             "--output", bundle.string(), "--scratch-root", (out.path() / "scratch").string()});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, sentence + "\n") << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        // The scratch root itself may stay, but it must be empty; a bundle or a partial file
        // beside it would add a second name.
        EXPECT_THAT(folder_names(out.path()), ElementsAre("scratch")) << c.name;
        EXPECT_TRUE(folder_names(out.path() / "scratch").empty()) << c.name;
    }
}

TEST(BundleCreation, RowsSharingAPathAreStoredOnceAndMustAgreeOnTheDigest) {
    TempDir dir;
    write_bytes(dir.path() / "receipts" / "a.jpg", "shared");
    const std::string digest = crypto::sha256_hex("shared");
    auto db = Db::open(dir.path() / "old.db");
    db->execute_script(
        "CREATE TABLE receipts (id INTEGER PRIMARY KEY, file_path TEXT, file_sha256 TEXT);");
    // Both rows bind the same digest, so they agree at first and one staged copy can serve them
    // both.
    db->execute("INSERT INTO receipts VALUES (1, 'a.jpg', :d), (2, 'a.jpg', :d)", {{":d", digest}});
    db->commit();

    const auto staged =
        backup::_stage_database_receipts(*db, dir.path() / "receipts", dir.path() / "s1");
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].member, "receipts/a.jpg");
    EXPECT_EQ(staged[0].sha256, digest);

    // Only row 2 changes, and the file still matches row 1. The sentence must therefore name the
    // conflict between the rows, not a digest failure of a single receipt.
    db->execute("UPDATE receipts SET file_sha256 = :d WHERE id = 2",
                {{":d", crypto::sha256_hex("x")}});
    db->commit();
    try {
        // A second staging folder keeps the files from the first call out of this one.
        backup::_stage_database_receipts(*db, dir.path() / "receipts", dir.path() / "s2");
        ADD_FAILURE() << "accepted two digests for one file";
    } catch (const backup::BackupError& e) {
        EXPECT_STREQ(e.what(), "Receipt records disagree about the digest for a.jpg");
    }
}

TEST(BundleCreation, CreatingWithoutSourceOrReceiptsIsAUsageError) {
    TempDir out;
    const ToolRun run =
        bundle_tool({"--output", (out.path() / "b.zip").string(), "--source", "x.db"});
    // Status 2 stands for a wrong command line, while a backup that is refused gives 1. Here
    // --receipts is missing, and x.db need not exist because the options are checked first.
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("usage: create_backup_bundle"));
    EXPECT_THAT(run.err, HasSubstr("--source and --receipts are required when creating a bundle"));
    const ToolRun help = bundle_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out,
                HasSubstr("Create or verify a Quorvanta backup bundle with receipt originals."));
    EXPECT_THAT(help.out,
                HasSubstr("Owner-private directory for transient plaintext backup work."));
}

TEST(BackupSqlite, CopiesALiveDatabaseAndPrintsTheAbsolutePath) {
    ReceiptProfile profile;
    profile.add_attachment("");
    TempDir out;
    const fs::path copy = out.path() / "copies" / "finance-copy.db";
    const ToolRun run =
        sqlite_tool({"--source", profile.database().string(), "--output", copy.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, copy.string() + "\n");
    // The copy is opened read-only, so the checks that follow look at the file as the tool left
    // it.
    auto db = Db::open(copy, {.read_only = true});
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM transactions").as_int(), 1);
    // A database in WAL mode records that in its file and would need -wal and -shm files beside
    // it. Mode "delete" means the copy is complete as a single file, which the folder listing
    // below confirms while the connection is still open.
    EXPECT_EQ(db->scalar("PRAGMA journal_mode").as_text(), "delete");
    EXPECT_THAT(folder_names(copy.parent_path()), ElementsAre("finance-copy.db"));

    const ToolRun missing = sqlite_tool({"--source", (out.path() / "none.db").string(), "--output",
                                         (out.path() / "x.db").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "SQLite database not found: " + (out.path() / "none.db").string() + "\n");
    EXPECT_FALSE(fs::exists(out.path() / "x.db.partial"));
    // A missing --output is a usage error with status 2, unlike the missing database above, which
    // gives 1.
    EXPECT_EQ(sqlite_tool({"--source", "a.db"}).status, 2);
}

}  // namespace
}  // namespace quorvanta::backup_test
