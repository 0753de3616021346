// The portable profile: its file layout, the refusals of a changed, truncated or foreign file
// (none leaving plaintext behind), the legacy layout, and the export and import actions.

#include "backup/restore/portable_profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "app/app_factory.hpp"
#include "backup/bundle_format.hpp"
#include "backup/local_backups.hpp"
#include "backup_fixture.hpp"
#include "core/crypto.hpp"
#include "core/crypto_stream.hpp"
#include "core/errors.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::backup_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* PASSWORD = "correct horse";  // 13 characters
// A tag that does not match cannot tell a wrong key from altered bytes, so both cases share this
// sentence.
constexpr const char* WRONG_AUTH =
    "The migration password is incorrect, or the portable profile was changed.";

// Catches any `std::exception`, so the tests compare the sentence and not the exception type.
std::string refusal(const std::function<void()>& work) {
    try {
        work();
        return "accepted";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Every file left in `folder` and below, as paths relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> names;
    // A folder that was never created gives an empty list instead of an exception. Tests use this
    // where a refusal comes before the inbox exists.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) names.push_back(fs::relative(it->path(), folder).string());
    }
    return names;
}

// The parts of a portable file written with the current magic.
struct Parts {
    nlohmann::json header;
    std::string rest;  ///< ciphertext and tag
};

Parts split(const std::string& file) {
    // The magic takes 19 bytes, the length bytes 19 to 22, and the header starts at 23. Bytes 0,
    // 0, 1, 44 give 256 + 44 = 300, so the ciphertext would begin at 323. The casts matter: a
    // plain `char` of 200 may be negative and would spoil the sum.
    const std::size_t length = (static_cast<unsigned char>(file[19]) << 24) |
                               (static_cast<unsigned char>(file[20]) << 16) |
                               (static_cast<unsigned char>(file[21]) << 8) |
                               static_cast<unsigned char>(file[22]);
    return {nlohmann::json::parse(file.substr(23, length)), file.substr(23 + length)};
}

// The reverse of `split`. The header is passed as text, not as JSON, so a test can store an
// invalid or empty one. With an empty `rest` the result is the associated data: magic, length and
// header.
std::string join(std::string_view magic, const std::string& header, const std::string& rest) {
    const auto n = static_cast<std::uint32_t>(header.size());
    const std::string length = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
    return std::string(magic) + length + header + rest;
}

// Every test in this fixture starts from its own profile with one receipt and a fresh export of it
// in `exported`.
class PortableProfile : public ::testing::Test {
protected:
    void SetUp() override {
        live.add_receipt("r.jpg", "receipt bytes");
        exported = dir.path() / "out" / "profile.quorvanta";
        backup::create_portable_profile(services(), live.database(), live.receipt_dir(), exported,
                                        PASSWORD, dir.path() / "scratch");
    }

    // Decrypts `file` into the inbox folder; returns the refusal, or "accepted".
    std::string decrypt(const fs::path& file, const std::string& password = PASSWORD) {
        return refusal([&] {
            // The destination name is fixed. After an accepted call a test must move or remove
            // `quorvanta.zip` before it decrypts again, or the next call is refused because the
            // file exists.
            backup::decrypt_portable_profile(services(), file, inbox / "quorvanta.zip", password,
                                             dir.path() / "scratch");
        });
    }

    // One file name is reused, so each call replaces the bytes written by the one before.
    fs::path changed(const std::string& bytes) {
        const fs::path file = dir.path() / "changed.quorvanta";
        write_bytes(file, bytes);
        return file;
    }

    ReceiptProfile live;
    // Must stay declared before `inbox`, whose initializer reads it; members are initialized in
    // the order of declaration.
    TempDir dir;
    fs::path exported;
    fs::path inbox = dir.path() / "inbox";
};

TEST_F(PortableProfile, EncryptsTheBundleUnderItsStoredHeaderAndDecryptsItBack) {
    const std::string file = read_bytes(exported);
    ASSERT_THAT(file, StartsWith(std::string(backup::MAGIC)));
    const Parts parts = split(file);
    // The header is stored compact with sorted keys, and says how to read the rest.
    EXPECT_EQ(file.substr(23, parts.header.dump().size()), parts.header.dump());
    EXPECT_EQ(parts.header["format"], "quorvanta-portable");
    EXPECT_EQ(parts.header["scrypt_n"], 65536);
    // GCM ciphertext is as long as its plaintext, and the tag adds 16 bytes.
    EXPECT_EQ(parts.header["plaintext_size"].get<std::size_t>() + 16, parts.rest.size());
    struct stat status;
    ASSERT_EQ(::stat(exported.c_str(), &status), 0);
    // The exported file is readable and writable by its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The plaintext bundle of the export is gone with its temporary folder.
    EXPECT_TRUE(files_below(dir.path() / "scratch").empty());

    ASSERT_EQ(decrypt(exported), "accepted");
    EXPECT_EQ(backup::file_digest(inbox / "quorvanta.zip").sha256,
              parts.header["plaintext_sha256"]);
    // Exactly one file remains, so the partial file used during decryption is gone after a success
    // as well.
    EXPECT_EQ(files_below(inbox), std::vector<std::string>{"quorvanta.zip"});
    // The file from the first call is still there. A second import must refuse it and not
    // overwrite it.
    EXPECT_EQ(refusal([&] {
                  backup::decrypt_portable_profile(services(), exported, inbox / "quorvanta.zip",
                                                   PASSWORD, std::nullopt);
              }),
              "The portable import destination already exists.");
}

TEST_F(PortableProfile, RefusesChangedTruncatedAndForeignFilesLeavingNothingBehind) {
    const std::string file = read_bytes(exported);
    const Parts parts = split(file);
    // Changes one field and writes the length anew, so the file is well formed apart from that
    // field.
    const auto with_header = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json header = parts.header;
        change(header);
        return join(backup::MAGIC, header.dump(), parts.rest);
    };
    std::string header_byte = file;
    // Offset 10 in `AES-256-GCM` is the final `M`. The length and the JSON stay valid, and the
    // refusal must come from the tag, which shows that the stored header is authenticated.
    header_byte[23 + parts.header.dump().find("AES-256-GCM") + 10] = 'N';  // still valid JSON
    std::string cipher_byte = file;
    // The last 16 bytes are the tag, so the byte 40 from the end lies in the ciphertext. A single
    // bit is flipped there.
    cipher_byte[file.size() - 40] ^= 0x01;

    // Bad settings get their own sentences, though the tag would fail for them too, so they are
    // refused before authentication. A 16-byte salt takes 24 base64 characters, and cutting it to
    // 22 drops the padding; the replaced nonce decodes to 11 bytes where 12 are needed. The file
    // cut to 30 bytes has only 7 bytes of header after the first 23.
    const std::pair<std::string, std::string> cases[] = {
        {header_byte, WRONG_AUTH},
        {cipher_byte, WRONG_AUTH},
        {file.substr(0, file.size() - 1),
         "The portable profile size does not match its protected header."},
        {with_header([](nlohmann::json& h) { h["scrypt_n"] = 16384; }),
         "This portable profile uses unsupported key-hardening settings."},
        {with_header(
             [](nlohmann::json& h) { h["salt"] = h["salt"].get<std::string>().substr(0, 22); }),
         "The portable profile encryption header is invalid."},
        {with_header([](nlohmann::json& h) { h["nonce"] = "AAAAAAAAAAAAAAA="; }),
         "The portable profile encryption header is invalid."},
        {with_header([](nlohmann::json& h) { h["version"] = 2; }),
         "This Quorvanta portable profile version is not supported."},
        {with_header([](nlohmann::json& h) { h["format"] = "quorvanta-backup"; }),
         "That file is not a Quorvanta portable profile."},
        {join(backup::MAGIC, "not json", parts.rest), "The portable profile header is invalid."},
        {join(backup::MAGIC, "", parts.rest), "The portable profile header length is invalid."},
        {file.substr(0, 30), "The portable profile header is incomplete."},
        {"PK\x03\x04 a zip file", "That file is not a Quorvanta portable profile."},
    };
    for (const auto& [bytes, sentence] : cases) {
        EXPECT_EQ(decrypt(changed(bytes)), sentence) << "expected: " << sentence;
        // Checked after each case. It matters most for the changed ciphertext, where plaintext may
        // have been written before the tag was found wrong.
        EXPECT_TRUE(files_below(inbox).empty()) << sentence;
    }
    // Fifteen characters pass the length rule, so this one reaches decryption. The next password
    // has five and is refused for its length.
    EXPECT_EQ(decrypt(exported, "wrong password!"), WRONG_AUTH);
    EXPECT_EQ(decrypt(exported, "short"), "Use a migration password with at least 12 characters.");
    EXPECT_TRUE(files_below(inbox).empty());
}

TEST_F(PortableProfile, AnAuthenticFileThatIsNoBundleIsDeletedAfterDecryption) {
    const fs::path not_a_bundle = dir.path() / "notes.zip";
    write_bytes(not_a_bundle, "plain text, no archive");
    const fs::path file = dir.path() / "notes.quorvanta";
    // Encrypts the file directly, without the export's bundle step, so decryption and
    // authentication succeed. The content is judged only afterwards, and the decrypted file must
    // then be deleted.
    backup::encrypt_backup_bundle(not_a_bundle, file, PASSWORD);
    EXPECT_THAT(decrypt(file), HasSubstr("ZIP"));
    EXPECT_TRUE(files_below(inbox).empty());
}

TEST_F(PortableProfile, AFileWithTheLegacyMagicDecryptsUnderItsOwnStoredHeader) {
    const Parts parts = split(read_bytes(exported));
    const fs::path bundle = dir.path() / "plain.zip";
    // Decrypting the export is how the test obtains the plain bundle. Moving it away also frees
    // the destination for the calls below.
    ASSERT_EQ(decrypt(exported), "accepted");
    fs::rename(inbox / "quorvanta.zip", bundle);

    nlohmann::json header = parts.header;
    header["format"] = "tovrel-portable";
    std::string salt, nonce;
    // Salt and nonce are base64 text in the header, while the key derivation and the cipher take
    // the raw bytes.
    ASSERT_TRUE(crypto::base64_decode(header["salt"].get<std::string>(), salt));
    ASSERT_TRUE(crypto::base64_decode(header["nonce"].get<std::string>(), nonce));
    // With nothing after the header this is the start of the file exactly as stored. It serves as
    // associated data and, further down, as the first part of the file itself.
    const std::string associated = join(backup::LEGACY_MAGIC, header.dump(), "");
    // The same cost settings as the header states, with 32 bytes of key for AES-256. A difference
    // would give another key and a failed tag.
    const std::string key = crypto::scrypt(PASSWORD, salt, 65536, 8, 1, 32);
    const std::string sealed = crypto::aes256_gcm_seal(key, nonce, read_bytes(bundle), associated);
    EXPECT_EQ(decrypt(changed(associated + sealed)), "accepted");
    // Clears the destination, so the last call is refused for its tag and not for an existing
    // file.
    fs::remove(inbox / "quorvanta.zip");
    // Read with the new magic in its associated data, the same bytes do not authenticate.
    EXPECT_EQ(decrypt(changed(join(backup::MAGIC, header.dump(), sealed))), WRONG_AUTH);
}

TEST(PortableLeftovers, AreRemovedAtTheNextStart) {
    ReceiptProfile live;
    const Config& config = live.config();
    const fs::path work = config.path("RESTORE_WORK_DIR") / "portable";
    const fs::path inbox = config.path("PORTABLE_IMPORT_DIR");
    const std::string kept = "quorvanta_2026-03-05_14-07-09-123-0a1b2c3d.zip";
    // The three files are written just now, so it is not age that removes two of them.
    write_bytes(work / "upload-0123456789abcdef01234567.quorvanta", "encrypted upload");
    // The partial file bears the full bundle name plus a suffix. Cleaning must go by that suffix,
    // since the finished import below differs in nothing else and has to stay.
    write_bytes(inbox / (kept + ".partial"), "plaintext that never authenticated");
    write_bytes(inbox / kept, "a decrypted bundle");
    const auto again = app::create_app(
        nlohmann::json{{"TESTING", true}, {"DATABASE", live.database().string()}},
        {{"FINANCE_DATA_DIR", live.profile().data_dir().string()}}, app::default_project_root());
    EXPECT_TRUE(files_below(work).empty());
    EXPECT_EQ(files_below(inbox), std::vector<std::string>{kept});
}

TEST(MigrationPassword, CountsCharactersNotBytes) {
    // The limits are inclusive at both ends: 12 and 1024 characters pass, 11 and 1025 do not.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(11, 'a'), "Use a migration password with at least 12 characters."},
        {std::string(12, 'a'), "accepted"},
        {std::string(1024, 'a'), "accepted"},
        {std::string(1025, 'a'), "The migration password is unexpectedly long."},
        // Eleven two-byte characters are 22 bytes, and still too short.
        {[] {
             std::string s;
             for (int i = 0; i < 11; ++i) s += "\xC3\xA9";
             return s;
         }(),
         "Use a migration password with at least 12 characters."},
    };
    for (const auto& [password, sentence] : cases) {
        EXPECT_EQ(refusal([&] { backup::check_migration_password(password); }), sentence)
            << password.size() << " bytes";
    }
}

TEST(PortableExport, AShortPasswordIsRefusedBeforeAnyBundleIsMade) {
    ReceiptProfile live;
    TempDir dir;
    EXPECT_EQ(refusal([&] {
                  // `eleven char` has 11 characters, one below the limit.
                  backup::create_portable_profile(services(), live.database(), live.receipt_dir(),
                                                  dir.path() / "p.quorvanta", "eleven char",
                                                  dir.path() / "scratch");
              }),
              "Use a migration password with at least 12 characters.");
    // The scratch folder does not even exist, so the password was checked before any temporary
    // folder was made and before the database was copied.
    EXPECT_FALSE(fs::exists(dir.path() / "scratch"));
    EXPECT_FALSE(fs::exists(dir.path() / "p.quorvanta"));
}

}  // namespace
}  // namespace quorvanta::backup_test
