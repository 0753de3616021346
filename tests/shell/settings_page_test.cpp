// The settings page gathers the sections every area owns: household, display preferences,
// setup readiness, receipt reader and people, software updates, price sharing and erasure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_profile.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The text of the page's section with this id.
std::string section(const std::string& page, const std::string& id) {
    // The result begins at the id attribute, not at the opening tag, so attributes written before
    // the id are left out. An unknown id gives an empty text, which fails the HasSubstr checks.
    const auto start = page.find("id=\"" + id + "\"");
    if (start == std::string::npos) return {};
    // If no closing tag follows, the count becomes larger than the page and substr stops at the
    // page's end.
    return page.substr(start, page.find("</section>", start) - start);
}

// Looks for each text inside its own section, so a phrase that appears elsewhere on the page
// cannot satisfy the check.
TEST(SettingsPage, ShowsEveryAreasSection) {
    TestProfile profile;
    {
        auto db = profile.db();
        db->execute("UPDATE household_profile SET household_name = 'Rivera home' WHERE id = 1");
        // The commit comes before the request, so the page can read the new household name.
        db->commit();
    }
    auto client = profile.client();
    const auto res = client.get("/settings");
    ASSERT_EQ(res.status, 200);
    const std::string& page = res.body;
    EXPECT_THAT(section(page, "household-profile"), HasSubstr("value=\"Rivera home\""));
    // The number of ready steps is left out of the expected text; the total of four is what is
    // fixed.
    EXPECT_THAT(section(page, "setup-readiness"), HasSubstr(" of 4 setup steps ready"));
    EXPECT_THAT(section(page, "setup-readiness"), HasSubstr("id=\"readiness-"));
    EXPECT_THAT(section(page, "software-updates"),
                HasSubstr("Quorvanta has not checked GitHub for updates yet."));
    EXPECT_THAT(section(page, "software-updates"), HasSubstr("/settings/updates/check"));
    EXPECT_THAT(section(page, "price-sharing"), HasSubstr("Automatic sharing is off"));
    EXPECT_THAT(section(page, "receipt-people"), HasSubstr("<option value=\"Groceries\">"));
    // Groceries must be offered and Transfers must not. The line above also proves the section was
    // found, without which this negative check would pass on an empty text.
    EXPECT_THAT(section(page, "receipt-people"), Not(HasSubstr("<option value=\"Transfers\">")));
    EXPECT_THAT(section(page, "erase-profile"), HasSubstr("Queue profile erasure"));
    EXPECT_THAT(section(page, "backup-recovery"), HasSubstr("href=\"/settings/recovery\""));
}

TEST(SettingsPage, TheBackupCardFollowsItsDefaultUntilTheOwnerChooses) {
    for (const bool shown_by_default : {true, false}) {
        TestProfile profile(nlohmann::json{{"BACKUP_STATUS_DEFAULT_ENABLED", shown_by_default}});
        auto client = profile.client();
        const std::string preferences = section(client.get("/settings").body, "preferences");
        // The word checked must directly follow the name attribute. With the default true the
        // fragment is found, with false it is not, so the comparison with shown_by_default covers
        // both directions.
        EXPECT_EQ(preferences.find("name=\"show_backup_status\" checked") != std::string::npos,
                  shown_by_default)
            << preferences;
    }
}

}  // namespace
