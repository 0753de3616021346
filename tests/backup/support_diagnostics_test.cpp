// The support diagnostics download: its facts on a fresh profile, its name by the local date,
// and that nothing identifying of a seeded profile reaches it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "bank/browser/browser_connections.hpp"
#include "shell/profile/profile.hpp"
#include "support/pinned_clock.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;

namespace {

// A time zone for the length of a test.
class ZoneFor {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. TZ
    // belongs to the whole process, and tzset makes the C library take up the change.
    explicit ZoneFor(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the earlier zone, or removes TZ if there was none, so later tests in the same
    // process see the zone they would have had.
    ~ZoneFor() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from TZ set to an empty text.
    std::optional<std::string> old_;
};

}  // namespace

TEST(SupportDiagnostics, AFreshProfileSaysSoAndTheFileIsNamedByTheLocalDate) {
    TestProfile profile;
    const ZoneFor zone("America/Los_Angeles");
    // 03:00 UTC on 5 March is 19:00 on 4 March in Los Angeles, eight hours behind. The file name
    // must therefore say 2026-03-04 while generated_at keeps the UTC time, so a mix-up of the two
    // dates shows.
    const PinnedClock pinned("2026-03-05T03:00:00+00:00");
    auto client = profile.client();
    const auto res = client.get("/settings/support-diagnostics.json");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.header("Content-Disposition"),
              "attachment; filename=\"quorvanta-support-diagnostics-2026-03-04.json\"");
    // Calling back() on an empty string is undefined, so the test stops here if the body is empty.
    ASSERT_FALSE(res.body.empty());
    EXPECT_EQ(res.body.back(), '\n');

    const nlohmann::json doc = nlohmann::json::parse(res.body);
    EXPECT_EQ(doc["format"], "quorvanta-support-diagnostics");
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["generated_at"], "2026-03-05T03:00:00+00:00");
    EXPECT_EQ(doc["privacy"]["excluded"].size(), 6u);
    EXPECT_EQ(doc["privacy"]["identifying_data_included"], false);
    // Compares the section as a whole, so an extra or missing key fails as well as a wrong value.
    EXPECT_EQ(doc["integrity"], (nlohmann::json{{"database_quick_check_ok", true},
                                                {"foreign_key_check_ok", true},
                                                {"foreign_key_error_count", 0}}));
    // Only a lower bound, so that adding a migration does not break the test.
    EXPECT_GT(doc["runtime"]["database_migration_count"].get<int>(), 0);
    EXPECT_EQ(doc["ownership"]["owner_configured"], false);
    EXPECT_EQ(doc["ownership"]["remote_owner_allowlist_configured"], false);
    EXPECT_EQ(doc["local_storage"]["receipt_directory_writable"], true);
    EXPECT_EQ(doc["local_storage"]["dedicated_browser_profile_initialized"], true);
    const nlohmann::json& capabilities = doc["optional_capabilities"];
    EXPECT_EQ(capabilities["backup_health"], "Not configured");
    EXPECT_EQ(capabilities["restore_queued"], false);
    EXPECT_EQ(capabilities["last_restore_state"], "never");
    EXPECT_EQ(capabilities["supervised_bank_sync_configured"], false);

    // Every value is a yes/no fact, a whole number or a short text.
    for (const auto& [section, values] : doc.items()) {
        // Skips the plain top-level values, such as format and version, and the privacy section,
        // whose list of exclusions would fail the check below.
        if (!values.is_object() || section == "privacy") continue;
        for (const auto& [key, value] : values.items()) {
            // Nested objects, lists, nulls and fractions fail here, as does text over 80 bytes. A
            // new field that carries free text or raw records is likely to be caught even if no
            // test names it.
            EXPECT_TRUE(value.is_boolean() || value.is_number_integer() ||
                        (value.is_string() && value.get<std::string>().size() <= 80))
                << section << "." << key << " = " << value.dump();
        }
    }
}

TEST(SupportDiagnostics, HoldNoneOfASeededProfilesNamesLoginsTokensOrPaths) {
    // The seeded values are unusual on purpose: a match in the download can then hardly be chance.
    const std::string token = "cw-token-5f1e9d0c7b3a";
    const std::string update_token = "ghp_diagnosticsSecret42";
    TestProfile profile({{"CARTWHISTLE_URL", "https://prices.example.test/api"},
                         {"CARTWHISTLE_TOKEN", token},
                         {"UPDATE_GITHUB_TOKEN", update_token},
                         {"TAILSCALE_SERVE_ENABLED", true},
                         {"TAILSCALE_ALLOWED_USERS", {"configured-owner@example.com"}}});
    // Declared outside the block because the key is read from the saved profile and needed later
    // in the list of secrets.
    std::string profile_key;
    {
        auto db = profile.db();
        save_household_profile(*db, "Quokka Larkspur Household", "Rowan Pike",
                               {"rowan.pike@example.com"});
        bank::create_connection(*db, "ally", "Larkspur Joint Checking", true);
        profile_key = household_profile(*db).profile_key;
        // Commits before the handle goes, so the download request sees the seeded rows.
        db->commit();
    }
    const Config& config = profile.app().config();
    // The state in this file may be reported, but its message holds a path that must not be. The
    // temporary stream closes at the end of the statement, so the contents are on disk before the
    // request.
    std::ofstream(config.path("BACKUP_STATUS_PATH"))
        << R"({"state": "success", "last_success_at": "2026-03-05T01:00:00+00:00", "message": "Saved to /srv/nas/quorvanta"})";
    std::ofstream(config.path("RECEIPT_DIR") / "larkspur-receipt.pdf") << "%PDF";

    auto client = profile.client();
    const auto res = client.get("/settings/support-diagnostics.json");
    ASSERT_EQ(res.status, 200);
    const nlohmann::json doc = nlohmann::json::parse(res.body);
    // These facts show that the seeded data was really read. Without them the search below could
    // pass merely because the profile looked empty.
    EXPECT_EQ(doc["ownership"]["owner_configured"], true);
    EXPECT_EQ(doc["ownership"]["remote_access_enabled"], true);
    EXPECT_EQ(doc["ownership"]["remote_owner_allowlist_configured"], true);
    EXPECT_EQ(doc["optional_capabilities"]["supervised_bank_sync_configured"], true);

    // The data folder may be reached through a symbolic link, so both the path as given and the
    // resolved one are searched for.
    const std::string canonical_data = fs::canonical(profile.data_dir()).string();
    // Names are split into single words so that a partial leak is found too. The search is
    // case-sensitive, which is why the lower-case receipt name has an entry beside Larkspur.
    const std::vector<std::string> secrets = {"Quokka",
                                              "Larkspur",
                                              "Rowan",
                                              "Pike",
                                              "rowan.pike@example.com",
                                              "configured-owner@example.com",
                                              profile_key,
                                              token,
                                              update_token,
                                              "prices.example.test",
                                              config.str("SECRET_KEY"),
                                              client.csrf_token(),
                                              profile.data_dir().string(),
                                              canonical_data,
                                              "/srv/nas",
                                              "larkspur-receipt",
                                              "/tmp/",
                                              "/root"};
    for (const std::string& secret : secrets) {
        // find reports an empty text at position 0, which would count as a leak, so an unset value
        // is passed over.
        if (secret.empty()) continue;
        EXPECT_EQ(res.body.find(secret), std::string::npos) << "found: " << secret;
    }
    // A quote followed by a slash is how a JSON string holding an absolute path begins, so this
    // also catches paths that the list above does not name.
    EXPECT_EQ(res.body.find("\"/"), std::string::npos) << "no value is a path";
}
