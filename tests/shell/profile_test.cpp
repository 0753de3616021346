/*
 * Checks how the household profile and the page preferences are saved, both through the settings
 * forms and by calling the save functions directly. The form tests first GET the settings page,
 * then POST, follow the redirect to read the flash message, and finally look in the database for
 * what was really stored. Each test builds its own TestProfile, so nothing saved in one is seen by
 * another.
 */
#include "shell/profile/profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/pinned_clock.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;

TEST(HouseholdSettings, SavesNamesAndCaseFoldedLoginsWithTheFlash) {
    TestProfile profile;
    auto client = profile.client();
    // The page is fetched first so that the client has a session and a form token for the POST.
    client.get("/settings");
    // The names carry outer spaces to be trimmed, and the logins mix a comma, a blank line and
    // capitals, so the three must come out as separate lower-case entries.
    const auto res =
        client.post("/settings/household",
                    {{"household_name", " The Ashfords "},
                     {"owner_name", "Robin"},
                     {"allowed_tailscale_users", "a@example.com, b@example.com\n\nC@EXAMPLE.COM"},
                     {"return_to", "//evil.example/"}});
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), "/settings#household-profile")
        << "an unsafe return target is ignored";
    EXPECT_THAT(client.follow(res).body, HasSubstr("Household identity and remote access saved."));
    auto db = profile.db();
    const auto saved = household_profile(*db);
    EXPECT_EQ(saved.household_name, "The Ashfords");
    EXPECT_EQ(saved.allowed_tailscale_users,
              (std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"}));
    // The stored JSON text is compared too, since the struct alone would not show the column's
    // exact form.
    EXPECT_EQ(db->scalar("SELECT allowed_tailscale_users_json FROM household_profile").as_text(),
              R"(["a@example.com","b@example.com","c@example.com"])");
}

TEST(HouseholdSettings, RefusesBadInputWithItsSentenceAndSavesNothing) {
    const std::string long_name(101, 'h');
    const std::vector<std::string> many = [] {
        std::vector<std::string> v;
        // Makes 21 different logins, user0 to user20, one more than the limit of 20.
        for (int i = 0; i < 21; ++i) v.push_back("user" + std::to_string(i) + "@example.com");
        return v;
    }();
    std::string many_text;
    for (const auto& login : many) many_text += login + ",";
    // Each row breaks one rule and keeps the other fields valid, so the sentence can come from
    // that rule alone. Sentences are matched against the rendered page, which is why the
    // apostrophe is written as an entity.
    const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
        {"", "Robin", "", "Enter a household or profile name."},
        {long_name, "Robin", "", "Keep the household name under 101 characters."},
        {"Home", " ", "", "Enter the profile owner&apos;s name."},
        {"Home", std::string(101, 'o'), "", "Keep the owner name under 101 characters."},
        {"Home", "Robin", "a b@example.com",
         "Each Tailscale login must be 3–200 characters without spaces or control characters."},
        {"Home", "Robin", many_text, "A household can authorize at most 20 Tailscale users."},
    };
    for (const auto& [household, owner, logins, sentence] : cases) {
        // A fresh profile for each row keeps one row's outcome from hiding a wrong save in the
        // next.
        TestProfile profile;
        auto client = profile.client();
        client.get("/settings");
        const auto res = client.post("/settings/household", {{"household_name", household},
                                                             {"owner_name", owner},
                                                             {"allowed_tailscale_users", logins}});
        EXPECT_THAT(client.follow(res).body, HasSubstr(sentence))
            << "household: " << household.substr(0, 10);
        auto db = profile.db();
        // The name a new profile starts with must still be there; any other value means that the
        // refused form was partly saved.
        EXPECT_EQ(household_profile(*db).household_name, "My household") << sentence;
    }
}

TEST(HouseholdSettings, AcceptsTheLimitsAndRepeatsCollapse) {
    TestProfile profile;
    auto db = profile.db();
    std::vector<std::string> entries;
    // The index wraps at 20, so user0 to user4 occur twice: 25 entries but 20 different logins.
    // The save succeeds only if repeats are dropped before the limit is applied.
    for (int i = 0; i < 25; ++i)
        entries.push_back("user" + std::to_string(i % 20) + "@example.com");
    const auto saved = save_household_profile(*db, std::string(100, 'h'), "Robin", entries);
    EXPECT_EQ(saved.allowed_tailscale_users.size(), 20u);
    EXPECT_EQ(saved.household_name.size(), 100u);
}

TEST(HouseholdSettings, RemoteUsersCannotChangeTheHousehold) {
    // The caller is a listed login coming through the configured proxy, so the general access
    // check lets it in and the refusal must come from the household form itself.
    TestProfile profile({{"TAILSCALE_SERVE_ENABLED", true},
                         {"TAILSCALE_TRUSTED_PROXY_IP", "100.64.0.1"},
                         {"TAILSCALE_ALLOWED_USERS", {"owner@example.com"}}});
    auto client = profile.client();
    client.remote_addr = "100.64.0.1";
    const web::Headers as_owner = {{"Tailscale-User-Login", "owner@example.com"}};
    client.get("/settings", as_owner);
    web::Headers post_headers = as_owner;
    // The session's token goes in a header and the automatic form token is switched off by the
    // last argument of the POST. With a valid token, the 403 cannot be mistaken for an expired
    // form.
    post_headers.emplace("X-CSRF-Token", client.csrf_token());
    const auto res =
        client.post("/settings/household", {{"household_name", "Mine now"}, {"owner_name", "Eve"}},
                    post_headers, false);
    EXPECT_EQ(res.status, 403);
    EXPECT_THAT(res.body, HasSubstr("Household identity and remote access can be changed only from "
                                    "the owner&apos;s local computer."));
}

TEST(ProfilePreferences, StoredValuesDefaultsAndTheSettingsForm) {
    TestProfile profile;
    {
        auto db = profile.db();
        // Read before this test stores any preference, so the values are defaults.
        EXPECT_EQ(profile_preferences(*db, true).to_json(),
                  (nlohmann::json{{"show_home_buying", true},
                                  {"show_bank_tools", true},
                                  {"show_backup_status", true}}));
        // The odd spacing and capitals are deliberate: a stored value must be trimmed and compared
        // without regard to case to read as true.
        db->execute(
            "INSERT INTO app_settings (key, value_text) VALUES ('show_bank_tools', '  YES ')");
        // SQLite shows an uncommitted row only to the connection that wrote it, so the row is
        // committed before the client's requests.
        db->commit();
        EXPECT_TRUE(profile_preferences(*db).show_bank_tools);
        EXPECT_THROW(save_profile_preferences(*db, {{"zeta", true}, {"alpha", false}}),
                     ValidationError);
        // The check above establishes that the call throws; this repeat reads the message, which
        // must name alpha although zeta is listed first.
        try {
            save_profile_preferences(*db, {{"zeta", true}, {"alpha", false}});
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "Unknown profile preference: alpha");
        }
    }
    auto client = profile.client();
    client.get("/settings");
    // No fields are sent, as when every box is unticked, so each preference must be saved as
    // false.
    const auto res = client.post("/settings");
    EXPECT_EQ(res.header("Location"), "/settings");
    EXPECT_THAT(client.follow(res).body, HasSubstr("Profile preferences saved."));
    auto db = profile.db();
    for (const auto& row : db->query("SELECT key, value_text FROM app_settings ORDER BY key")) {
        EXPECT_EQ(row.text("value_text"), "false") << row.text("key");
    }
    // Three rows and no more: the show_bank_tools row inserted earlier was overwritten, not
    // doubled.
    EXPECT_EQ(db->scalar("SELECT count(*) FROM app_settings").as_int(), 3);
}

TEST(ProfileSaves, AreStampedWithTheClocksTime) {
    TestProfile profile;
    // The clock must be pinned before the saves, because the stamps are taken while they run.
    const PinnedClock pinned(PINNED_AT);
    auto db = profile.db();
    save_household_profile(*db, "The Ashfords", "Robin", {});
    save_profile_preferences(*db, {{"show_bank_tools", false}});
    db->commit();
    EXPECT_EQ(db->scalar("SELECT updated_at FROM household_profile").as_text(), PINNED_STAMP);
    EXPECT_EQ(
        db->scalar("SELECT updated_at FROM app_settings WHERE key = 'show_bank_tools'").as_text(),
        PINNED_STAMP);
}
