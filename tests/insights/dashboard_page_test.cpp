// The overview, getting-started and about pages, and hiding the getting-started guidance,
// through the whole request policy in process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_profile.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// GoogleTest builds a new fixture for each test, so settings and rows written by one test are not
// carried over through these members.
class OverviewPages : public ::testing::Test {
protected:
    // Reads the stored setting from the database instead of trusting the page. A missing value
    // becomes "(none)", which keeps "nothing was written" apart from a stored text such as "true".
    std::string dismissed_value() {
        return profile_.db()
            ->scalar("SELECT value_text FROM app_settings WHERE key = 'onboarding_dismissed'")
            .opt_text()
            .value_or("(none)");
    }

    // Must stay above client_: members are initialised in declaration order, and client_ is made
    // from this profile.
    TestProfile profile_;
    TestClient client_ = profile_.client();
};

TEST_F(OverviewPages, AnEmptyProfileRendersEveryCard) {
    const auto res = client_.get("/");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_THAT(res.body, HasSubstr("No receipts uploaded yet"));
    // An empty profile already counts one of the four steps as ready, so the expected figure is
    // not 0.
    EXPECT_THAT(res.body, HasSubstr("<strong>1 of 4</strong> core steps ready"));
    EXPECT_THAT(res.body, HasSubstr("No bank connections configured"));
    EXPECT_THAT(res.body, HasSubstr("No transactions yet."));
    EXPECT_THAT(res.body, HasSubstr("id=\"snapshot-month-form\""));
    EXPECT_THAT(res.body, HasSubstr("href=\"/settings\">Name this profile</a>"));
    // A year outside the supported range falls back to the current one.
    EXPECT_EQ(client_.get("/?year=1999").status, 200);
    // Values that are not a year or a month at all must also give a page, not an error.
    EXPECT_EQ(client_.get("/?year=abc&snapshot_month=bad").status, 200);
}

TEST_F(OverviewPages, TheOverviewShowsTheYearAndItsNewestRows) {
    auto db = profile_.db();
    // The amounts are -1000, -2000 up to -10000 cents, 55000 in total, which is the $550.00
    // expected below. Shop numbers rise with the date, so the eight newest rows are Shop 10 down
    // to Shop 3.
    for (int day = 1; day <= 10; ++day) {
        db->execute(R"sql(
            INSERT INTO transactions (posted_date, merchant, amount_cents)
            VALUES (printf('2024-03-%02d', :day), printf('Shop %d', :day), -1000 * :day))sql",
                    {{":day", day}});
    }
    // Committed before the request, so the rows are visible even to a handler that reads through
    // another connection.
    db->commit();
    const std::string page = client_.get("/?year=2024").body;
    EXPECT_THAT(page, HasSubstr("2024 at a glance"));
    EXPECT_THAT(page, HasSubstr("$550.00"));  // March's spending
    EXPECT_THAT(page, HasSubstr("Shop 10"));
    EXPECT_THAT(page, HasSubstr("Shop 3"));
    // The "<" ties the match to the end of the name in the HTML. Shop 2 is the newest row that
    // must be left out, so it marks the exact limit.
    EXPECT_THAT(page, Not(HasSubstr("Shop 2<")));  // only the eight newest rows
    EXPECT_THAT(page, HasSubstr("10 transactions across 0 imports."));
}

TEST_F(OverviewPages, ABrokenBackupStatusFileShowsTheCardNotAnErrorPage) {
    // The JSON stops inside a string, so it cannot be parsed. Both streams are temporaries that
    // close at the end of their statement, which puts the text on disk before the page is
    // requested.
    std::ofstream(profile_.app().config().path("BACKUP_STATUS_PATH")) << "{\"state\": \"err";
    std::ofstream(profile_.app().config().path("BACKUP_LOG_PATH"))
        << "[2026-03-05 02:00:09] [ERROR] === Backup failed ===\n";
    auto db = profile_.db();
    db->execute("INSERT INTO app_settings (key, value_text) VALUES ('show_backup_status', 'true')");
    db->commit();
    const auto res = client_.get("/");
    ASSERT_EQ(res.status, 200);
    EXPECT_THAT(res.body, HasSubstr("Backup failed"));
    // HasSubstr is case-sensitive, so "Backup failed" does not satisfy this check; the page must
    // also contain the capitalised word.
    EXPECT_THAT(res.body, HasSubstr("Failed"));
}

TEST_F(OverviewPages, DismissingTheGuidanceNeedsTheFormToken) {
    client_.get("/");
    // The same path is posted twice, here with the token left out. The refusal must also leave the
    // setting unwritten, which the status alone would not show.
    const auto refused = client_.post("/getting-started/dismiss", {}, {}, /*with_token=*/false);
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, HasSubstr("The form expired. Refresh the page and try again."));
    EXPECT_EQ(dismissed_value(), "(none)");

    const auto done = client_.post("/getting-started/dismiss");
    EXPECT_EQ(done.status, 302);
    EXPECT_EQ(done.header("Location"), "/");
    EXPECT_EQ(dismissed_value(), "true");
    const std::string page = client_.get("/").body;
    EXPECT_THAT(page,
                HasSubstr("Getting-started guidance hidden. You can reopen it from Settings."));
    // Checks the element's id and not its words, because the confirmation message on this same
    // page also speaks of getting-started guidance.
    EXPECT_THAT(page, Not(HasSubstr("id=\"getting-started\"")));

    // Hiding affects the overview alone: the guidance page still opens by its own address and says
    // that it is hidden there.
    const auto again = client_.get("/getting-started");
    EXPECT_EQ(again.status, 200);
    EXPECT_THAT(again.body, HasSubstr("The guidance is hidden on the overview"));
}

TEST_F(OverviewPages, GettingStartedNamesTheProfileAndComesBackAfterASave) {
    const auto page = client_.get("/getting-started");
    ASSERT_EQ(page.status, 200);
    // The form carries its own return address. The post below sends the same value back, and the
    // redirect must repeat it with its "#profile" part intact.
    EXPECT_THAT(page.body, HasSubstr("name=\"return_to\" value=\"/getting-started#profile\""));
    EXPECT_THAT(page.body, HasSubstr("Household identity"));
    EXPECT_THAT(page.body, HasSubstr("Offsite backup"));
    const auto saved =
        client_.post("/settings/household", {{"household_name", "Rivera home"},
                                             {"owner_name", "Ana"},
                                             {"return_to", "/getting-started#profile"}});
    EXPECT_EQ(saved.header("Location"), "/getting-started#profile");
    // The sentence uses both posted names, so it appears only if the household and the owner were
    // both saved.
    EXPECT_THAT(client_.get("/getting-started").body, HasSubstr("Rivera home is owned by Ana."));
}

TEST_F(OverviewPages, TheAboutPageRenders) {
    const auto res = client_.get("/about");
    EXPECT_EQ(res.status, 200);
    EXPECT_THAT(res.body, HasSubstr("About Quorvanta"));
}

}  // namespace
