/*
 * Checks how receipt files reach the receipt folder and how leftovers of deletions are settled.
 * Uploads and local downloads are both stored under a name derived from their content, but
 * downloads must also prove complete, within a size cap and unchanged. Recovery then compares
 * tombstones, hidden files named after a stored file, with the receipt rows and either restores,
 * erases or keeps them. The tests work on real temporary folders and often count what is left, so
 * a forgotten temporary copy makes them fail too.
 */
#include "receipts/store/receipt_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "receipts/store/receipt_recovery.hpp"
#include "receipts_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so the data is flushed and the file closed by the end of the
// statement. Existing content is replaced.
void write_all(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}
// Returns the refusal's sentence, or an empty string when `f` succeeds. Other exceptions pass
// through and fail the test.
std::string sentence_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

// The extension follows the recognised content, and the file name counts only when the content is
// of no known kind. Thus "photo.png" holding a PDF becomes .pdf, while plain text called "a.JPEG"
// keeps its extension in lower case.
TEST(ReceiptStore, StoredNameComesFromContentKindAndDigest) {
    TempDir dir;
    struct Case {
        std::string name, content, extension;
    } cases[] = {{"scan.jpeg", jpeg_bytes(), ".jpg"},
                 {"photo.png", pdf_bytes(), ".pdf"},
                 {"x.png", "no known kind", ".png"},
                 {"a.JPEG", "plain", ".jpeg"},
                 {"w.webp", webp_bytes(), ".webp"}};
    for (const auto& c : cases) {
        const StoredFile stored = store_upload({c.name, c.content}, dir.path());
        const std::string digest = crypto::sha256_hex(c.content);
        // The name uses the first 32 of the digest's 64 hex digits; the full digest is returned
        // separately.
        EXPECT_EQ(stored.path, digest.substr(0, 32) + c.extension) << c.name;
        EXPECT_EQ(stored.sha256, digest);
        EXPECT_TRUE(stored.created);
        EXPECT_EQ(read_all(dir.path() / stored.path), c.content);
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / stored.path).c_str(), &st), 0);
        // Only the owner may read or write a stored receipt. The mask removes the file type bits
        // from the mode.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Nothing but the stored files is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 5);
}

// Equal content leads to the same name, so the second upload finds the file in place. `created`
// tells the caller that this call added nothing, and the unchanged timestamp shows that the file
// was not rewritten.
TEST(ReceiptStore, SecondUploadOfTheSameContentKeepsTheFirstFile) {
    TempDir dir;
    const StoredFile first = store_upload({"a.png", png_bytes()}, dir.path());
    const auto stamp = fs::last_write_time(dir.path() / first.path);
    const StoredFile second = store_upload({"b.png", png_bytes()}, dir.path());
    EXPECT_EQ(second.path, first.path);
    EXPECT_FALSE(second.created);
    // The name shown to the user still comes from the current upload, even though the file is
    // shared.
    EXPECT_EQ(second.original_filename, "b.png");
    EXPECT_EQ(fs::last_write_time(dir.path() / first.path), stamp);
}

TEST(ReceiptStore, RefusedUploadsStoreNothing) {
    TempDir dir;
    const std::string bad = "Receipt must be a JPG, PNG, WebP, or PDF file.";
    // The extension is checked even though the content is a valid PNG.
    EXPECT_EQ(sentence_of([&] { store_upload({"notes.txt", png_bytes()}, dir.path()); }), bad);
    EXPECT_EQ(sentence_of([&] { store_upload({"...", png_bytes()}, dir.path()); }), bad);
    EXPECT_EQ(sentence_of([&] { store_upload({"", png_bytes()}, dir.path()); }), bad);
    EXPECT_EQ(sentence_of([&] {
                  store_upload({"e.png", ""}, dir.path());
              }),
              "The receipt file is empty.");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ReceiptStore, SafeFileNames) {
    // Separators turn into underscores, and leading dots and underscores are then trimmed, so no
    // path to a parent folder remains.
    EXPECT_EQ(safe_filename("../../etc/passwd.png"), "etc_passwd.png");
    // The colon is dropped, accented letters lose their accents, and the two spaces become a
    // single underscore.
    EXPECT_EQ(safe_filename("C:\\Users\\me\\Réçu  final.pdf"), "C_Users_me_Recu_final.pdf");
    EXPECT_EQ(safe_filename("  _.hidden.jpg._ "), "hidden.jpg");
    // A name can lose all of its characters, so callers must be ready for an empty result.
    EXPECT_EQ(safe_filename("€€€"), "");
}

// Source and receipt folder are separate, so counting the receipt folder shows exactly what was
// stored.
class LocalReceipt : public ::testing::Test {
protected:
    TempDir source_dir, receipt_dir;
    fs::path put(const std::string& name, const std::string& data) {
        const fs::path p = source_dir.path() / name;
        write_all(p, data);
        return p;
    }
    // An empty result means the file was accepted, and it then stays in `receipt_dir`; the counts
    // in the tests depend on that.
    std::string refusal(const fs::path& p, std::uint64_t cap = LOCAL_RECEIPT_MAX_BYTES) {
        return sentence_of([&] { store_local_receipt(p, receipt_dir.path(), cap); });
    }
};

TEST_F(LocalReceipt, CompletenessOfEachKind) {
    // The end marker is there, but too far from the end to count: its 5 characters plus 28 spaces
    // make 33.
    std::string pdf_far_eof = "%PDF-1.4\n%%EOF" + std::string(28, ' ');  // begins 33 from the end
    // The shortened PNG and JPEG keep their opening bytes, so they are recognised by kind and
    // refused as incomplete. Plain text named .png is refused here, although `store_upload`
    // accepts it.
    struct Case {
        std::string name, content, sentence;
    } cases[] = {
        {"a.pdf", pdf_bytes(), ""},
        {"b.pdf", pdf_far_eof, "The PDF download is incomplete or invalid."},
        {"c.png", png_bytes().substr(0, 20), "The PNG download is incomplete or invalid."},
        {"d.jpg", jpeg_bytes().substr(0, 6), "The JPEG download is incomplete or invalid."},
        {"e.webp", webp_bytes(1), "The WebP download is incomplete or invalid."},
        {"f.webp", webp_bytes(), ""},
        {"g.png", "just text",
         "The downloaded file does not contain a supported receipt image or PDF."},
        {"h.png", "", "The downloaded receipt is empty."},
        {"i.txt", pdf_bytes(), "Receipt must be a JPG, PNG, WebP, or PDF file."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(put(c.name, c.content)), c.sentence) << c.name;
    // Only the two accepted files remain, and no temporary copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(receipt_dir.path()), {}), 2);
}

TEST_F(LocalReceipt, SizeCapIsInclusive) {
    const std::string exact = pdf_bytes(std::string(100, 'x'));
    EXPECT_EQ(refusal(put("a.pdf", exact), exact.size()), "");
    // One extra byte is enough for the refusal. The sentence names 50 MB whatever cap is passed
    // in.
    EXPECT_EQ(refusal(put("b.pdf", exact + " "), exact.size()),
              "The downloaded receipt is larger than 50 MB.");
    EXPECT_EQ(std::distance(fs::directory_iterator(receipt_dir.path()), {}), 1);
}

TEST_F(LocalReceipt, LinksAndChangedEvidenceAreRefused) {
    const fs::path real = put("r.png", png_bytes());
    fs::create_symlink(real, source_dir.path() / "link.png");
    // The link points to a valid image that is accepted directly further down, so it is the link
    // itself that is refused.
    EXPECT_EQ(refusal(source_dir.path() / "link.png"),
              "The selected receipt download is no longer available.");
    // Describes some other file than r.png, as if the download had been replaced after it was
    // selected. The mismatch stops the copy before anything is stored.
    FileEvidence wrong{1, 0, "0:0"};
    EXPECT_EQ(sentence_of([&] { store_local_receipt(real, receipt_dir.path(), 1000, wrong); }),
              "The receipt download changed before it could be secured.");
    EXPECT_TRUE(fs::is_empty(receipt_dir.path()));
    const StoredFile stored = store_local_receipt(real, receipt_dir.path());
    EXPECT_TRUE(stored.created);
    EXPECT_EQ(stored.path.substr(32), ".png");
    // Storing copies the download and leaves the source in place, so it can be stored again; the
    // second call finds the content already there.
    EXPECT_FALSE(store_local_receipt(real, receipt_dir.path()).created);
}

class TombstoneRecovery : public ::testing::Test {
protected:
    TestProfile profile;
    std::unique_ptr<Db> db = profile.db();
    TempDir folder;
    void receipt_row(const std::string& path, const std::string& sha) {
        db->execute(R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename)
                          VALUES (:p, :s, 'x'))sql",
                    {{":p", path}, {":s", sha}});
        db->commit();
    }
    // A tombstone's name is a dot, the stored name, ".delete-", 16 lower-case hex digits and
    // ".tmp".
    static std::string tomb(const std::string& stored) {
        return "." + stored + ".delete-0123456789abcdef.tmp";
    }
};

// Each stored name sets up one case: a.png is restored, b.png and gone.png are erased, c.png and
// d.png are conflicts. The last two files must not be treated as tombstones at all.
TEST_F(TombstoneRecovery, RestoresErasesAndKeepsConflicts) {
    const std::string restored = png_bytes("a"), same = png_bytes("b"), other = png_bytes("c");
    const std::string sha_a = crypto::sha256_hex(restored), sha_b = crypto::sha256_hex(same);
    // The row still exists and its file is missing, while the tombstone has the right digest, so
    // it can be moved back.
    receipt_row("a.png", "  " + std::string(sha_a) + " ");  // trimmed before comparing
    write_all(folder.path() / tomb("a.png"), restored);
    receipt_row("b.png", sha_b);  // stored again meanwhile: the tombstone goes
    write_all(folder.path() / "b.png", same);
    write_all(folder.path() / tomb("b.png"), same);
    write_all(folder.path() / tomb("gone.png"), other);        // deletion committed
    receipt_row("c.png", crypto::sha256_hex(png_bytes("z")));  // digest differs: conflict
    write_all(folder.path() / tomb("c.png"), other);
    receipt_row("d.png", crypto::sha256_hex(png_bytes("d")));  // present file differs: conflict
    write_all(folder.path() / "d.png", other);
    write_all(folder.path() / tomb("d.png"), png_bytes("d"));
    // Not tombstones: upper-case digits and a link.
    write_all(folder.path() / ".e.png.delete-0123456789ABCDEF.tmp", other);
    fs::create_symlink(folder.path() / "b.png", folder.path() / tomb("f.png"));

    const RecoveryResult result = reconcile_receipt_deletion_tombstones(*db, folder.path());
    EXPECT_EQ(result.restored, 1);
    EXPECT_EQ(result.erased, 2);
    // In a conflict nothing is decided: the tombstone stays, a missing file is not created from
    // content that does not match, and a file already present is not overwritten.
    EXPECT_EQ(result.conflicted, 2);
    EXPECT_EQ(read_all(folder.path() / "a.png"), restored);
    EXPECT_FALSE(fs::exists(folder.path() / tomb("a.png")));
    EXPECT_FALSE(fs::exists(folder.path() / tomb("b.png")));
    EXPECT_FALSE(fs::exists(folder.path() / tomb("gone.png")));
    EXPECT_TRUE(fs::exists(folder.path() / tomb("c.png")));
    EXPECT_FALSE(fs::exists(folder.path() / "c.png"));
    EXPECT_EQ(read_all(folder.path() / "d.png"), other);
    EXPECT_TRUE(fs::exists(folder.path() / tomb("d.png")));
    EXPECT_TRUE(fs::exists(folder.path() / ".e.png.delete-0123456789ABCDEF.tmp"));
    // The link's name fits the pattern, yet it is neither followed nor removed, nor is it counted.
    EXPECT_TRUE(fs::is_symlink(folder.path() / tomb("f.png")));
}

TEST(TombstoneName, WholeNameMustMatch) {
    EXPECT_EQ(tombstone_stored_name(".ab.png.delete-0123456789abcdef.tmp"), "ab.png");
    // Only 15 hex digits, one short.
    EXPECT_EQ(tombstone_stored_name(".x.delete-0123456789abcde.tmp"), std::nullopt);
    EXPECT_EQ(tombstone_stored_name("x.png.delete-0123456789abcdef.tmp"), std::nullopt);
    // Well formed except that no stored name is left between the dot and ".delete-".
    EXPECT_EQ(tombstone_stored_name("..delete-0123456789abcdef.tmp"), std::nullopt);
    EXPECT_EQ(tombstone_stored_name(".x.delete-0123456789abcdef.tmp2"), std::nullopt);
}

TEST(TombstoneStartup, FactoryKeepsTheCounts) {
    TempDir receipts;
    // Has to be in the folder before the profile is built, since recovery runs when the app
    // starts. The fresh database has no receipt for it, so it counts as a finished deletion and is
    // erased.
    write_all(receipts.path() / ".orphan.png.delete-00000000000000aa.tmp", "x");
    TestProfile profile({}, {{"FINANCE_RECEIPT_DIR", receipts.path().string()}});
    EXPECT_EQ(profile.app().config().at("RECEIPT_TOMBSTONE_STARTUP_RESULT"),
              (nlohmann::json{{"restored", 0}, {"erased", 1}, {"conflicted", 0}}));
    EXPECT_TRUE(fs::is_empty(receipts.path()));
}

}  // namespace
}  // namespace quorvanta::receipts
