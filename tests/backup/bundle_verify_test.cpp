// The verifier: every tampered bundle is refused with its sentence through the tool, and the
// path rule, the name pattern and extraction hold their edges.

#include "backup/bundle_verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "backup/bundle_extract.hpp"
#include "backup/bundle_format.hpp"
#include "backup_fixture.hpp"
#include "core/crypto.hpp"
#include "shell/storage_security.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::backup_test {
namespace {

namespace fs = std::filesystem;
using Members = std::vector<zip_writer::Member>;

// Bytes that deflate cannot shrink, so that they lie in the archive as they are.
std::string incompressible(std::size_t size) {
    // Each round appends the digest of the current length written as text, beginning with "0". The
    // bytes look random to deflate yet are the same in every run.
    std::string bytes;
    while (bytes.size() < size) bytes += crypto::sha256(std::to_string(bytes.size()));
    // The loop adds whole digests and may overshoot, so the result is cut to the exact size.
    bytes.resize(size);
    return bytes;
}

// Renames every occurrence of `from` in the archive bytes (local header and central directory).
std::string renamed(std::string zip, const std::string& from, const std::string& to) {
    // Both names must have the same length, as "receipts/b.jpg" and "receipts/a.jpg" do with 14
    // bytes each. A different length would shift all later bytes and leave the name lengths and
    // offsets in the ZIP headers wrong, so the archive would be refused for another reason.
    for (std::size_t at = zip.find(from); at != std::string::npos; at = zip.find(from, at + 1)) {
        zip.replace(at, from.size(), to);
    }
    return zip;
}

// One way of spoiling a bundle. The function has to write the bundle file itself; the loop at the
// end of the test only runs the verifier on what it finds there.
struct Tamper {
    const char* name;
    // The files come by reference so that a case can add, drop or replace members before it writes
    // them. The loop passes a new copy each time, so no change reaches the next case.
    std::function<void(const fs::path& bundle, Members& files)> make;
    // The complete text expected on stderr, without the closing line feed that the loop adds.
    std::string sentence;
};

TEST(BundleVerification, EveryTamperedBundleIsRefusedWithItsSentence) {
    const std::string db = database_bytes();
    // The order matters: cases reach the receipt's manifest entry as files[1] and the database as
    // f[0].
    const Members base = {{"finance.db", db}, {"receipts/a.jpg", "receipt a"}};
    // The manifest is taken by value and written as given, so a case can make it disagree with the
    // files. Members passed as extra go into the archive but not into the manifest.
    const auto write = [](const fs::path& bundle, const Members& files, nlohmann::json manifest,
                          const Members& extra = {}) {
        write_bundle(bundle, files, manifest, extra);
    };
    const std::vector<Tamper> cases = {
        {"duplicate names",
         [&](const fs::path& b, Members& f) {
             // The bundle is first written with two different names, and then b.jpg is renamed in
             // the finished bytes. The manifest still lists both names, so the duplicate has to be
             // noticed before the archive is compared with it.
             f.emplace_back("receipts/b.jpg", "receipt b");
             write(b, f, manifest_for(f));
             write_bytes(b, renamed(read_bytes(b), "receipts/b.jpg", "receipts/a.jpg"));
         },
         "Backup contains duplicate archive paths"},
        {"names equal without case",
         [&](const fs::path& b, Members& f) {
             // Two members that differ only in case are distinct in a ZIP, but on a filesystem
             // that ignores case one would overwrite the other.
             f.emplace_back("receipts/A.jpg", "receipt A");
             write(b, f, manifest_for(f));
         },
         "Backup contains filesystem-equivalent archive paths: receipts/a.jpg and receipts/A.jpg"},
        {"folders equal without case",
         [&](const fs::path& b, Members& f) {
             // The file names differ, so the full paths do not clash even without case; only the
             // folders Sub and sub do.
             f.emplace_back("receipts/Sub/a.jpg", "1");
             f.emplace_back("receipts/sub/b.jpg", "2");
             write(b, f, manifest_for(f));
         },
         "Backup contains filesystem-equivalent archive directories: receipts/Sub and "
         "receipts/sub"},
        {"a file and a folder of one name",
         [&](const fs::path& b, Members& f) {
             // No filesystem can hold receipts/x as a file and as the folder of receipts/x/y,
             // although a ZIP can list both.
             f.emplace_back("receipts/x", "file");
             f.emplace_back("receipts/x/y", "inside");
             write(b, f, manifest_for(f));
         },
         "Backup archive path is both a file and a directory: receipts/x and receipts/x/y"},
        {"reserved device name",
         [&](const fs::path& b, Members& f) {
             f.emplace_back("receipts/con.jpg", "device");
             write(b, f, manifest_for(f));
         },
         "Unsafe backup path: receipts/con.jpg"},
        {"superscript device name",
         [&](const fs::path& b, Members& f) {
             // Windows treats the superscript digits one to three like plain ones in device names,
             // so LPT with a superscript two is reserved just as LPT2 is.
             f.emplace_back("receipts/LPT\u00b2.txt", "device");
             write(b, f, manifest_for(f));
         },
         "Unsafe backup path: receipts/LPT\u00b2.txt"},
        {"unexpected path",
         [&](const fs::path& b, Members& f) {
             // The path is well formed and declared with the right digest, but it is neither
             // finance.db nor below receipts/.
             f.emplace_back("notes.txt", "note");
             write(b, f, manifest_for(f));
         },
         "Unexpected backup path: notes.txt"},
        {"unlisted member",
         [&](const fs::path& b, Members& f) {
             write(b, f, manifest_for(f), {{"receipts/extra.jpg", "extra"}});
         },
         "Backup contains files not declared by its manifest"},
        {"folder entry",
         [&](const fs::path& b, Members& f) {
             // An entry for a folder carries no data, yet it is a name that the manifest lacks, so
             // it is refused like any undeclared file.
             write(b, f, manifest_for(f), {{"receipts/", ""}});
         },
         "Backup contains files not declared by its manifest"},
        {"inflation ratio over 200",
         [&](const fs::path& b, Members& f) {
             // The member is 1,048,576 zero bytes long. At a ratio of 200 it would take about
             // 5,243 bytes in the archive, and deflate packs such a run into far less.
             f.emplace_back("receipts/zeros.bin", std::string(1 << 20, '\0'));
             write(b, f, manifest_for(f));
         },
         "Backup compression ratio is unsafe: receipts/zeros.bin"},
        {"another version",
         [&](const fs::path& b, Members& f) {
             auto manifest = manifest_for(f);
             // Everything else in the manifest stays valid, so the refusal rests on the version
             // number alone.
             manifest["version"] = 2;
             write(b, f, manifest);
         },
         "Unsupported Quorvanta backup format"},
        {"another format",
         [&](const fs::path& b, Members& f) {
             auto manifest = manifest_for(f);
             manifest["format"] = "other-backup";
             write(b, f, manifest);
         },
         "Unsupported Quorvanta backup format"},
        {"flipped byte",
         [&](const fs::path& b, Members& f) {
             // The payload has to lie uncompressed in the archive; otherwise the search below
             // could not find its bytes.
             const std::string payload = incompressible(4096);
             f.emplace_back("receipts/photo.jpg", payload);
             write(b, f, manifest_for(f));
             std::string zip = read_bytes(b);
             // 32 bytes from the middle of the payload mark a place well away from the ZIP
             // headers, so the change damages the data and not the structure of the archive.
             const std::size_t at = zip.find(payload.substr(1000, 32));
             // A failed ASSERT leaves only this lambda, not the test. The bundle would then stay
             // intact, and the loop would report its acceptance as well.
             ASSERT_NE(at, std::string::npos);
             // The XOR changes a single bit and keeps every length. The entry's CRC-32 no longer
             // fits, so the member is reported as damaged before its SHA-256 digest is compared.
             zip[at] = static_cast<char>(zip[at] ^ 0x40);
             write_bytes(b, zip);
         },
         "Backup archive member is damaged: receipts/photo.jpg"},
        {"wrong digest",
         [&](const fs::path& b, Members& f) {
             auto manifest = manifest_for(f);
             // The digest is well formed but belongs to other content, so it passes the format
             // check and fails only in the comparison.
             manifest["files"][1]["sha256"] = crypto::sha256_hex("something else");
             write(b, f, manifest);
         },
         "Backup digest mismatch: receipts/a.jpg"},
        {"digest not hexadecimal",
         [&](const fs::path& b, Members& f) {
             auto manifest = manifest_for(f);
             // The length of 64 is right and A is a hexadecimal digit; what is refused is the
             // upper case. The sentence calls the digest invalid, so its form is judged before it
             // is compared with the content.
             manifest["files"][1]["sha256"] = std::string(64, 'A');
             write(b, f, manifest);
         },
         "Backup digest is invalid: receipts/a.jpg"},
        {"declared size differs",
         [&](const fs::path& b, Members& f) {
             auto manifest = manifest_for(f);
             // "receipt a" has 9 bytes and the manifest now says 3, while the digest still
             // matches; the size has to be checked on its own.
             manifest["files"][1]["size"] = 3;
             write(b, f, manifest);
         },
         "Backup size mismatch: receipts/a.jpg"},
        {"declared file missing",
         [&](const fs::path& b, Members& f) {
             auto manifest = manifest_for(f);
             // The entry is valid for an empty file, with size 0 and the digest of no bytes, so
             // only the absence of the member can be the reason for the refusal.
             manifest["files"].push_back(
                 {{"path", "receipts/ghost.jpg"}, {"sha256", crypto::sha256_hex("")}, {"size", 0}});
             write(b, f, manifest);
         },
         "Backup is missing declared file: receipts/ghost.jpg"},
        {"database not declared",
         [&](const fs::path& b, Members& f) {
             // The database is removed before the manifest is made, so archive and manifest agree
             // with each other. The refusal shows that finance.db is required in any case.
             f.erase(f.begin());
             write(b, f, manifest_for(f));
         },
         "Backup database is missing from its manifest"},
        {"no manifest",
         [&](const fs::path& b, Members& f) { write_bytes(b, zip_writer::deflated_zip(f)); },
         "Backup manifest is missing"},
        {"manifest not an object",
         [&](const fs::path& b, Members& f) {
             Members all = f;
             // The text is valid JSON but an array, so this gets past the parser and tests the
             // check of the top-level type.
             all.emplace_back("manifest.json", "[1, 2]");
             write_bytes(b, zip_writer::deflated_zip(all));
         },
         "Backup manifest is not a JSON object"},
        {"empty creation time",
         [&](const fs::path& b, Members& f) {
             auto manifest = manifest_for(f);
             manifest["created_at"] = "";
             write(b, f, manifest);
         },
         "Backup creation timestamp is invalid"},
        {"not a zip archive",
         [&](const fs::path& b, Members&) { write_bytes(b, "PK but not really"); },
         "Backup is not a readable ZIP archive"},
        {"database with broken references",
         [&](const fs::path& b, Members& f) {
             // The database is replaced before manifest_for runs, so size and digest are right and
             // only SQLite's own check can object. With foreign keys off, the rows 5 and 6 go in
             // although parent is empty, and each of them counts as one error.
             f[0].second = database_bytes(
                 "PRAGMA foreign_keys = OFF; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                 "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id));"
                 "INSERT INTO child VALUES (5), (6);");
             write(b, f, manifest_for(f));
         },
         "SQLite foreign-key check found 2 error(s)"},
    };
    for (const Tamper& c : cases) {
        TempDir dir;
        const fs::path bundle = dir.path() / "quorvanta_2026-03-05_14-07-09-123.zip";
        // A fresh copy of the base files and a new folder keep the cases independent of each other
        // and of their order.
        Members files = base;
        c.make(bundle, files);
        const ToolRun run = bundle_tool({"--verify-only", "--output", bundle.string(),
                                         "--scratch-root", (dir.path() / "scratch").string()});
        EXPECT_EQ(run.status, 1) << c.name;
        // The comparison is exact, so a second message or a different check firing first makes the
        // case fail.
        EXPECT_EQ(run.err, c.sentence + "\n") << c.name;
        EXPECT_TRUE(folder_names(dir.path() / "scratch").empty()) << c.name;
    }
}

TEST(BundleVerification, AcceptsTheLegacyFormatAndAnEmptyMember) {
    TempDir dir;
    const Members files = {{"finance.db", database_bytes()}, {"receipts/empty.txt", ""}};
    // The manifest gives the empty member size 0 and the digest of no bytes. Such a member must
    // pass the size and ratio checks like any other.
    auto manifest = manifest_for(files);
    manifest["format"] = "tovrel-backup";
    const fs::path bundle = dir.path() / "b.zip";
    write_bundle(bundle, files, manifest);
    const ToolRun run = bundle_tool({"--verify-only", "--output", bundle.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    // The empty file counts, which gives 2. The time can be spelled out because it comes from the
    // fixture's manifest and the tool repeats it unchanged.
    EXPECT_EQ(run.out,
              "{\"output\": \"" + bundle.string() +
                  "\", \"files\": 2, \"created_at\": \"2026-03-05T14:07:09.123456+00:00\"}\n");
}

TEST(BundleVerification, ReceiptRowsMustHaveTheirMembersWithTheirDigests) {
    // Row 7 stores the digest of the bytes "receipt a", against which the first two cases are
    // measured.
    const std::string with_receipts = database_bytes(
        "CREATE TABLE receipts (id INTEGER PRIMARY KEY, file_path TEXT, file_sha256 TEXT);"
        "INSERT INTO receipts VALUES (7, 'a.jpg', '" +
        crypto::sha256_hex("receipt a") + "');");
    // The first bundle lacks the member, and the second holds other bytes under the right name.
    // The third has a path that climbs out of the receipt folder; its digest 'f' is malformed too,
    // so the sentence shows that the path is judged first.
    const std::pair<Members, std::string> cases[] = {
        {{{"finance.db", with_receipts}}, "Backup is missing receipt #7: a.jpg"},
        {{{"finance.db", with_receipts}, {"receipts/a.jpg", "another a"}},
         "Backup receipt digest disagrees with receipt #7"},
        {{{"finance.db", database_bytes("CREATE TABLE receipts (id INTEGER PRIMARY KEY, "
                                        "file_path TEXT, file_sha256 TEXT);"
                                        "INSERT INTO receipts VALUES (3, '../x.jpg', 'f');")}},
         "Receipt #3 has an unsafe stored path"},
    };
    for (const auto& [files, sentence] : cases) {
        TempDir dir;
        const fs::path bundle = dir.path() / "b.zip";
        // The manifest is made from the same files and always agrees with the archive, so each
        // refusal must come from comparing the database rows with the members.
        write_bundle(bundle, files, manifest_for(files));
        const ToolRun run = bundle_tool({"--verify-only", "--output", bundle.string()});
        EXPECT_EQ(run.status, 1) << sentence;
        EXPECT_EQ(run.err, sentence + "\n");
    }
}

TEST(BundleFormat, ThePathRuleRefusesEveryUnsafeOrUnexpectedPath) {
    // "Unsafe" is for paths whose form is refused, such as empty parts, "..", backslashes, control
    // characters, device names or a trailing dot or space. "Unexpected" is for well-formed paths
    // outside the two permitted places: "receipts" names no file below the folder, "Receipts"
    // differs in case, and the manifest may not list itself. For device names the part before the
    // first dot counts, so nul.tar.gz is refused.
    const std::pair<const char*, const char*> refused[] = {
        {"receipts/a:b", "Unsafe backup path: receipts/a:b"},
        {"receipts\\a.jpg", "Unsafe backup path: receipts\\a.jpg"},
        {"receipts/a?.jpg", "Unsafe backup path: receipts/a?.jpg"},
        {"/receipts/a.jpg", "Unsafe backup path: /receipts/a.jpg"},
        {"./finance.db", "Unsafe backup path: ./finance.db"},
        {"receipts//a.jpg", "Unsafe backup path: receipts//a.jpg"},
        {"receipts/a/", "Unsafe backup path: receipts/a/"},
        {"receipts/../finance.db", "Unsafe backup path: receipts/../finance.db"},
        {"", "Unsafe backup path: "},
        {"receipts", "Unexpected backup path: receipts"},
        {"Receipts/a.jpg", "Unexpected backup path: Receipts/a.jpg"},
        {"manifest.json", "Unexpected backup path: manifest.json"},
        {"receipts/a.", "Unsafe backup path: receipts/a."},
        {"receipts/a ", "Unsafe backup path: receipts/a "},
        {"receipts/a\tb", "Unsafe backup path: receipts/a\tb"},
        {"receipts/AUX", "Unsafe backup path: receipts/AUX"},
        {"receipts/nul.tar.gz", "Unsafe backup path: receipts/nul.tar.gz"},
        {"receipts/Clock$/a", "Unsafe backup path: receipts/Clock$/a"},
    };
    for (const auto& [path, sentence] : refused) {
        try {
            backup::_safe_manifest_path(path);
            // Reached only if the call returns. ADD_FAILURE records the error without throwing, so
            // the remaining paths are still tried.
            ADD_FAILURE() << "accepted: " << path;
        } catch (const backup::BackupError& e) {
            EXPECT_STREQ(e.what(), sentence) << "path: " << path;
        }
    }
    // Near misses that must pass: "con-ed" merely begins with a device name, "com10" has one digit
    // too many, and a leading dot is allowed although a trailing one is not. An accepted path
    // comes back unchanged.
    for (const char* path : {"finance.db", "receipts/a.jpg", "receipts/2026/con-ed.pdf",
                             "receipts/com10.txt", "receipts/.hidden"}) {
        EXPECT_EQ(backup::_safe_manifest_path(path), path);
    }
}

TEST(BundleFormat, ContainmentComparesWholePathParts) {
    EXPECT_TRUE(backup::lies_within("/data/restore/finance.db", "/data/restore"));
    EXPECT_TRUE(backup::lies_within("/data/restore/finance.db", "/data/restore/"));
    // As plain text this path also begins with "/data/restore", so a simple prefix comparison
    // would wrongly accept it.
    EXPECT_FALSE(backup::lies_within("/data/restore-evil/finance.db", "/data/restore"));
    EXPECT_FALSE(backup::lies_within("/data", "/data/restore"));
}

TEST(BundleFormat, OnlyWholeBundleNamesMatch) {
    for (const char* name :
         {"quorvanta_2026-03-05_14-07-09-123.zip", "tovrel_2026-03-05_14-07-09-123.zip",
          "quorvanta_pre_restore_2026-03-05_14-07-09-123-0f3a9c1e.zip"}) {
        EXPECT_TRUE(backup::is_bundle_name(name)) << name;
    }
    // Each name breaks the pattern at some point, for instance by upper case, a missing last group
    // of digits, or text before or after the name. A search that accepted a match inside the
    // string would let the .partial file and the leading x through.
    for (const char* name :
         {"Quorvanta_2026-03-05_14-07-09-123.zip", "quorvanta_2026-03-05_14-07-09.zip",
          "quorvanta_2026-03-05_14-07-09-123.ZIP", "quorvanta_2026-03-05_14-07-09-123.zip.partial",
          "quorvanta_2026-03-05_14-07-09-123-0F3A9C1E.zip",
          "xquorvanta_2026-03-05_14-07-09-123.zip"}) {
        EXPECT_FALSE(backup::is_bundle_name(name)) << name;
    }
}

TEST(BundleExtraction, ExtractsEveryFileAndRefusesAFolderThatDiffersFromTheManifest) {
    TempDir dir;
    const Members files = {{"finance.db", database_bytes()}, {"receipts/2026/a.jpg", "receipt a"}};
    const fs::path bundle = dir.path() / "b.zip";
    write_bundle(bundle, files, manifest_for(files));
    shell::PosixStoragePlatform platform;
    const fs::path target = dir.path() / "out";
    // No manifest is passed in, so the one returned is read from the bundle; the checks below and
    // the second extraction use it.
    const nlohmann::json manifest = backup::extract_verified_bundle(
        platform, bundle, target, std::nullopt, dir.path() / "scratch");
    EXPECT_EQ(manifest["files"].size(), 2u);
    EXPECT_EQ(read_bytes(target / "receipts" / "2026" / "a.jpg"), "receipt a");

    // The changes add up because every call works on the same target folder, so the order of the
    // expectations below matters. "accepted" is returned when nothing is thrown, and so appears in
    // the failure message.
    const auto refusal = [&](const std::function<void()>& change) {
        change();
        try {
            backup::verify_extracted_files(target, manifest);
            return std::string("accepted");
        } catch (const backup::BackupError& e) {
            return std::string(e.what());
        }
    };
    // "receipt b" has 9 bytes like the original, so the size check passes and the digest has to
    // find the change.
    EXPECT_EQ(refusal([&] { write_bytes(target / "receipts" / "2026" / "a.jpg", "receipt b"); }),
              "Extracted backup digest mismatch: receipts/2026/a.jpg");
    // Five bytes instead of nine spoil both size and digest; the sentence shows that the size is
    // compared first.
    EXPECT_EQ(refusal([&] { write_bytes(target / "receipts" / "2026" / "a.jpg", "short"); }),
              "Extracted backup size mismatch: receipts/2026/a.jpg");
    // a.jpg still holds "short" here, yet the extra file is what gets reported: the set of paths
    // is compared before any content.
    EXPECT_EQ(refusal([&] { write_bytes(target / "receipts" / "extra", "x"); }),
              "Extracted backup paths do not match the verified manifest; the destination "
              "filesystem may have merged equivalent names.");
    EXPECT_EQ(
        refusal([&] {
            // With the extra file gone, the link is the new difference. It is reported as a link
            // and not as an unmatched path, so links are looked for first.
            fs::remove(target / "receipts" / "extra");
            fs::create_symlink("/etc/hostname", target / "receipts" / "link");
        }),
        "Extracted backup contains a symbolic link: " + (target / "receipts" / "link").string());

    // A second extraction into the same folder collides with the files already there.
    const fs::path again = dir.path() / "again";
    // This folder is separate from the first target and holds nothing but an old finance.db, so
    // the collision does not depend on the files damaged above.
    write_bytes(again / "finance.db", "old");
    try {
        // This call passes the known manifest and no scratch folder, the reverse of the first
        // call, so both optional arguments are covered either way.
        backup::extract_verified_bundle(platform, bundle, again, manifest, std::nullopt);
        ADD_FAILURE() << "extracted over an existing file";
    } catch (const backup::BackupError& e) {
        EXPECT_STREQ(e.what(), "Backup paths collide on the destination filesystem: finance.db");
    }
}

}  // namespace
}  // namespace quorvanta::backup_test
