// A server killed while it decrypts a portable profile leaves unauthenticated plaintext behind;
// the next start removes it with the encrypted upload.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_factory.hpp"
#include "backup/restore/portable_profile.hpp"
#include "backup_fixture.hpp"
#include "core/crypto.hpp"
#include "support/app_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::backup_test {
namespace {

namespace fs = std::filesystem;

// A portable file whose header passes every check and whose 64 MiB of ciphertext never
// authenticates: long enough to be caught while it is decrypted.
std::string portable_file_bytes() {
    // 64 << 20 is 67,108,864 bytes. The header states this size, and the file carries 16 bytes
    // more for the tag, so the size check agrees and decryption begins.
    const std::size_t size = 64 << 20;
    // The nonce has 12 bytes and the salt 16, and the scrypt settings are those of a real export.
    // A header refused early would end the request before any plaintext is written.
    const nlohmann::json header = {{"cipher", "AES-256-GCM"},
                                   {"created_at", "2026-03-05T14:07:09+00:00"},
                                   {"format", "quorvanta-portable"},
                                   {"kdf", "scrypt"},
                                   {"nonce", crypto::base64_encode(crypto::random_bytes(12))},
                                   {"plaintext_sha256", std::string(64, 'a')},
                                   {"plaintext_size", size},
                                   {"salt", crypto::base64_encode(crypto::random_bytes(16))},
                                   {"scrypt_n", 65536},
                                   {"scrypt_p", 1},
                                   {"scrypt_r", 8},
                                   {"version", 1}};
    const std::string text = header.dump();
    // The header length is stored in four bytes, highest first: 300 would be 0, 0, 1, 44. The
    // order on disk is magic, length, header, then ciphertext with its tag.
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string file(backup::MAGIC);
    file += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
             static_cast<char>(n)};
    file += text;
    // One repeated byte serves as ciphertext and tag. GCM can compare the tag only after the last
    // block, so the server has written plaintext out long before it could learn that the file is
    // false.
    file += std::string(size + 16, '\x5a');
    return file;
}

bool has_partial(const fs::path& folder) {
    // With an error code the iterator does not throw. A folder that does not exist yet, or one
    // that changes during the scan, ends the loop and counts as holding no partial file, which the
    // polling below depends on.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".partial") return true;
    }
    return false;
}

TEST(PortableKill, PlaintextOfADecryptionCutShortIsRemovedAtTheNextStart) {
    TempDir data;
    const int port = free_loopback_port();
    // A real child process is needed: it has to die without running destructors or handlers, which
    // an application inside the test could not do.
    AppProcess app(data.path(), {}, {"FINANCE_PORT=" + std::to_string(port)});
    ASSERT_TRUE(app.wait_until_serving(port, std::chrono::seconds(60))) << app.standard_error();

    RawConnection page(port, std::chrono::seconds(30));
    // The upload needs a session cookie and the CSRF token that belongs to it, so a page is
    // fetched first to obtain both.
    page.send("GET /accounts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto answer = page.answer();
    ASSERT_TRUE(answer);
    // Cuts the header at the first semicolon, which leaves `name=value` without the attributes, as
    // a `Cookie` header wants it.
    const std::string cookie =
        answer->header("set-cookie").substr(0, answer->header("set-cookie").find(';'));
    const std::string marker = "name=\"csrf-token\" content=\"";
    // `at` is the first character after the marker, and the token runs from there to the closing
    // quote.
    const auto at = answer->body.find(marker) + marker.size();
    const std::string token = answer->body.substr(at, answer->body.find('"', at) - at);

    const std::string boundary = "quorvantaboundary7";
    // Each part opens with two dashes and the boundary; the last boundary also ends in two dashes.
    // The password part is longer than twelve characters, so its length does not stop the import.
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + token +
                       "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"migration_password\"\r\n\r\n"
                       "correct horse battery\r\n--" +
                       boundary +
                       "\r\nContent-Disposition: form-data; name=\"portable_profile\"; "
                       "filename=\"p.quorvanta\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += portable_file_bytes();
    body += "\r\n--" + boundary + "--\r\n";
    RawConnection upload(port, std::chrono::seconds(30));
    // Sending is checked, but no answer is read, since one would come only after decryption.
    // `upload` stays in scope, which keeps the connection open until the process is killed.
    ASSERT_TRUE(
        upload.send("POST /settings/recovery/portable/import HTTP/1.1\r\nHost: "
                    "127.0.0.1\r\nCookie: " +
                    cookie + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));

    const fs::path inbox = data.path() / "backups" / "portable-imports";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The partial file exists only while decryption runs, so the folder is looked at every
    // millisecond. The steady clock keeps the 60-second limit independent of changes to the system
    // time.
    while (!has_partial(inbox) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Looks once more after the loop, which may have ended by timeout. Without a partial file on
    // disk at this point the rest of the test would prove nothing.
    ASSERT_TRUE(has_partial(inbox)) << "the decryption was never seen under way";
    app.kill_now();

    // The next start happens inside the test, on the folder that the killed process left behind.
    const auto again = app::create_app(
        nlohmann::json{{"TESTING", true}, {"DATABASE", (data.path() / "finance.db").string()}},
        {{"FINANCE_DATA_DIR", data.path().string()}}, app::default_project_root());
    EXPECT_TRUE(folder_names(inbox).empty());
    // The encrypted upload lies in another folder than the partial plaintext, so both are checked.
    EXPECT_TRUE(folder_names(data.path() / "backups" / "restore-work" / "portable").empty());
}

}  // namespace
}  // namespace quorvanta::backup_test
