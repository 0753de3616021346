// A queued erasure applied by the real server at its next start: the old profile is gone, the
// session secret is new (old form tokens fail), and a new, empty profile serves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/app_factory.hpp"
#include "backup/erasure/profile_erasure.hpp"
#include "shell/config.hpp"
#include "shell/profile/profile.hpp"
#include "support/app_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;

namespace {

constexpr auto START_LIMIT = std::chrono::seconds(60);
// Serves as the household name, as the text of a receipt file and in the erasure request, so the
// new profile can be told from the old one.
constexpr const char* SEEDED = "Quokka Larkspur Household";

// Binary mode keeps the byte count exact. A file that cannot be opened gives an empty string,
// which the length checks in the test then catch.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A browser's session: its cookie and the form token of the settings page.
struct Session {
    std::string cookie, token;
};

// Returns an empty Session when there is no answer or no token in the page, so the caller has to
// check the token before using it.
Session open_settings(int port) {
    RawConnection connection(port);
    connection.send("GET /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto answer = connection.answer();
    if (!answer) return {};
    const std::string cookie = answer->header("set-cookie");
    const std::string marker = "name=\"csrf_token\" value=\"";
    const auto at = answer->body.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    // Only the name=value pair before the first semicolon goes back to the server; attributes such
    // as Path or HttpOnly do not belong in a Cookie header. The token runs up to the next
    // quotation mark.
    return {cookie.substr(0, cookie.find(';')),
            answer->body.substr(start, answer->body.find('"', start) - start)};
}

// Returns 0 when no answer arrives, which cannot be confused with an HTTP status.
int post_settings(int port, const Session& session) {
    RawConnection connection(port);
    // The token goes into the body without URL encoding, so it must not contain characters such as
    // "+", "&" or "%".
    const std::string body = "csrf_token=" + session.token;
    connection.send(
        "POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Cookie: " +
        session.cookie + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto answer = connection.answer();
    return answer ? answer->status : 0;
}

}  // namespace

TEST(ErasureProcess, TheNextStartErasesTheProfileAndServesANewOneWithANewSecret) {
    const TempDir data;
    const int port = free_loopback_port();
    const std::vector<std::string> env = {"FINANCE_PORT=" + std::to_string(port)};
    // Declared outside the block because the old session has to outlast the first server and be
    // tried on the second.
    Session session;
    {
        AppProcess first(data.path(), {}, env);
        ASSERT_TRUE(first.wait_until_serving(port, START_LIMIT)) << first.standard_error();
        session = open_settings(port);
        ASSERT_FALSE(session.token.empty());
        ASSERT_EQ(post_settings(port, session), 302) << "the form is accepted before";
    }
    // The configuration the server reads from the same environment.
    const Environment environment = {{"FINANCE_DATA_DIR", data.path().string()},
                                     {"HOME", data.path().string()}};
    // The test works out the paths for itself, so its data folder must be the one given to the
    // server.
    const Config config = load_configuration(environment, app::default_project_root(),
                                             connector_settings_from_environment(environment));
    const fs::path secret = config.path("SESSION_SECRET_PATH");
    const std::string old_secret = read_text(secret);
    // Checking the length here keeps an unreadable file from passing as an old secret that merely
    // differs from the new one.
    ASSERT_EQ(old_secret.size(), 65u);
    std::string old_key;
    {
        auto db = Db::open(config.path("DATABASE"));
        save_household_profile(*db, SEEDED, "Rowan Pike", {});
        // The key is kept for the request below and for the final comparison. The block then
        // closes the connection before the second server opens the database.
        old_key = household_profile(*db).profile_key;
        db->commit();
    }
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // erasure is queued.
    std::ofstream(config.path("RECEIPT_DIR") / "receipt.txt") << SEEDED;
    backup::queue_profile_erasure(config, SEEDED, SEEDED, "ERASE", false, old_key);

    AppProcess second(data.path(), {}, env);
    ASSERT_TRUE(second.wait_until_serving(port, START_LIMIT)) << second.standard_error();
    // A request left in place would be found again by the following start, which would threaten
    // the new profile.
    EXPECT_FALSE(fs::exists(config.path("PROFILE_ERASURE_REQUEST_PATH")));
    EXPECT_FALSE(fs::exists(config.path("RECEIPT_DIR") / "receipt.txt"));
    const std::string new_secret = read_text(secret);
    EXPECT_EQ(new_secret.size(), 65u);
    EXPECT_NE(new_secret, old_secret);
    // The same cookie and token gave 302 before the erasure, so the new secret is what makes them
    // fail.
    EXPECT_EQ(post_settings(port, session), 400) << "an old session's form token fails";
    auto db = Db::open(config.path("DATABASE"));
    const HouseholdProfile fresh = household_profile(*db);
    EXPECT_NE(fresh.profile_key, old_key);
    EXPECT_NE(fresh.household_name, SEEDED);
}
