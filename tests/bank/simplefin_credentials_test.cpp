#include "bank/simplefin_credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "bank/simplefin_common.hpp"
#include "core/crypto.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using bank::SimpleFinError;

constexpr const char* URL = "https://demo:s3cr%3At@bridge.simplefin.test/simplefin";

template <class Call>
std::string sentence_of(Call&& call) {
    try {
        call();
    } catch (const SimpleFinError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SimpleFinCredentials, SealsTheAccessUrlBoundToItsConnection) {
    TempDir dir;
    const fs::path key = dir.path() / "simplefin" / "credential.key";
    const std::string first = bank::encrypt_access_url(key, "sfb_one", URL);
    const std::string second = bank::encrypt_access_url(key, "sfb_one", URL);
    EXPECT_NE(first, second) << "a nonce was reused";
    EXPECT_EQ(first.find(URL), std::string::npos);
    EXPECT_EQ(first.size() % 4, 0u);
    std::string raw;
    ASSERT_TRUE(crypto::base64url_decode(first, raw));
    EXPECT_EQ(raw.size(), 12 + std::string(URL).size() + 16);
    EXPECT_EQ(bank::decrypt_access_url(key, "sfb_one", first), URL);
    EXPECT_EQ(bank::decrypt_access_url(key, "sfb_one", second), URL);

    const std::string undecryptable =
        "The stored SimpleFIN access URL could not be decrypted; reconnect it.";
    std::string tampered = first;
    tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
    for (const std::string& ciphertext :
         {tampered, std::string("not*base64"), std::string("AAAA"), first.substr(0, 36)}) {
        EXPECT_EQ(sentence_of([&] { bank::decrypt_access_url(key, "sfb_one", ciphertext); }),
                  undecryptable)
            << ciphertext;
    }
    // A ciphertext copied to another connection row does not open there.
    EXPECT_EQ(sentence_of([&] { bank::decrypt_access_url(key, "sfb_two", first); }), undecryptable);
}

TEST(SimpleFinCredentials, TheKeyFileIsMadeOnceOwnerOnlyAndNeverByDecryption) {
    TempDir dir;
    const fs::path key = dir.path() / "simplefin" / "credential.key";
    EXPECT_EQ(sentence_of([&] { bank::decrypt_access_url(key, "sfb_x", "AAAA"); }),
              "The local SimpleFIN credential key is missing; reconnect the bridge.");
    EXPECT_FALSE(fs::exists(key));

    bank::encrypt_access_url(key, "sfb_x", URL);
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    ASSERT_EQ(::stat(key.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string made = bank::credential_key(key, false);
    bank::encrypt_access_url(key, "sfb_x", URL);
    EXPECT_EQ(bank::credential_key(key, true), made);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(key.parent_path())) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
}

TEST(SimpleFinCredentials, WrongLengthsLinksAndFoldersAreRefused) {
    TempDir dir;
    const fs::path key = dir.path() / "credential.key";
    for (const std::size_t size : {0, 31, 33}) {
        write_bytes(key, std::string(size, 'k'));
        EXPECT_EQ(sentence_of([&] { bank::encrypt_access_url(key, "sfb_x", URL); }),
                  "The local SimpleFIN credential key is corrupt.")
            << size;
    }
    const fs::path real = dir.path() / "real.key";
    write_bytes(real, std::string(32, 'k'));
    const fs::path link = dir.path() / "link.key";
    fs::create_symlink(real, link);
    const std::string refused = "Refused to use a symlink as the SimpleFIN credential key.";
    EXPECT_EQ(sentence_of([&] { bank::encrypt_access_url(link, "sfb_x", URL); }), refused);
    EXPECT_EQ(sentence_of([&] { bank::decrypt_access_url(link, "sfb_x", "AAAA"); }), refused);
    const fs::path dangling = dir.path() / "dangling.key";
    fs::create_symlink(dir.path() / "nowhere", dangling);
    EXPECT_EQ(sentence_of([&] { bank::encrypt_access_url(dangling, "sfb_x", URL); }), refused);
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

    const fs::path folder = dir.path() / "folder.key";
    fs::create_directory(folder);
    EXPECT_EQ(sentence_of([&] { bank::encrypt_access_url(folder, "sfb_x", URL); }),
              "The local SimpleFIN credential key could not be read.");
}

TEST(SimpleFinCredentials, RacingCreatorsAllUseTheOneKeyThatWon) {
    TempDir dir;
    const fs::path key = dir.path() / "simplefin" / "credential.key";
    constexpr int creators = 8;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < creators; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            char go;
            (void)::read(start[0], &go, 1);  // released together when the parent closes
            int code = 0;
            try {
                const std::string sealed = bank::encrypt_access_url(key, "sfb_race", URL);
                std::ofstream(dir.path() / ("sealed-" + std::to_string(i))) << sealed;
            } catch (const std::exception&) {
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a creator failed";
    }
    for (int i = 0; i < creators; ++i) {
        std::ifstream in(dir.path() / ("sealed-" + std::to_string(i)));
        std::string sealed((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bank::decrypt_access_url(key, "sfb_race", sealed), URL) << i;
    }
}

TEST(SimpleFinCredentials, ConnectionKeysAreFreshUrlSafeTexts) {
    const std::string key = bank::new_connection_key();
    EXPECT_EQ(key.size(), 28u);
    EXPECT_EQ(key.substr(0, 4), "sfb_");
    EXPECT_EQ(key.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
              std::string::npos);
    EXPECT_NE(bank::new_connection_key(), key);
}

}  // namespace
}  // namespace quorvanta
