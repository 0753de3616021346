/*
 * Follows one missed recurring payment from the quality inbox through the accept form and out of
 * the inbox again. A rent schedule with no matching payment yields an issue, whose key and
 * fingerprint are posted to the accept route. The same lookup then has to come back empty, so the
 * test reads the issue first, posts second and looks again last.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "insights/ledger_seed.hpp"
#include "insights/quality/quality_inbox.hpp"
#include "ledger/transactions/transactions_fixture.hpp"

using namespace quorvanta;
using namespace quorvanta::insights::quality;
using quorvanta::testing::PinnedToday;
using testing_support::only_flash;

TEST(RecurringAcceptance, AMissingPaymentListedInTheInboxIsAcceptedFromItAndLeavesIt) {
    PinnedToday pinned("2024-06-15");
    TestProfile profile;
    auto db = profile.db();
    db->execute(R"sql(
        INSERT INTO recurring_commitments (name, merchant_pattern, direction, start_date,
                                           expected_amount_cents, tolerance_cents)
        VALUES ('Rent', 'landlord', 'expense', '2024-03-01', 150000, 500))sql");
    db->commit();
    // The key ends in the expected date, here the schedule's start date, so it picks out one
    // occurrence and not the schedule as a whole.
    const std::string key = "recurring:missing:1:2024-03-01";
    // Builds the inbox anew on each call, so the call after the post sees what the request stored.
    const auto find = [&]() -> std::optional<QualityIssue> {
        for (const auto& issue : build_quality_inbox(*db, "2024-06-15").raw_issues) {
            if (issue.key == key) return issue;
        }
        return std::nullopt;
    };
    const auto issue = find();
    ASSERT_TRUE(issue.has_value());
    EXPECT_EQ(issue->title, "Confirm missing Rent");
    EXPECT_EQ(issue->severity, "blocking");
    ASSERT_TRUE(issue->recurring_resolution.has_value());
    EXPECT_EQ(issue->recurring_resolution->second, "2024-03-01");

    auto client = profile.client();
    EXPECT_THAT(client.get("/quality").body, ::testing::HasSubstr(issue->fingerprint));
    // The return address names another host, yet the redirect below must still lead to /quality.
    const auto res =
        client.post("/recurring-occurrences/accept", {{"issue_key", key},
                                                      {"fingerprint", issue->fingerprint},
                                                      {"reason", "Paid in cash"},
                                                      {"return_to", "https://evil.example/"}});
    EXPECT_EQ(res.header("Location"), "/quality");
    EXPECT_EQ(only_flash(client.follow(res)),
              "success: Rent for March 2024 marked covered. The standing schedule is unchanged.");
    EXPECT_EQ(db->scalar("SELECT expected_date FROM recurring_occurrence_reviews").as_text(),
              "2024-03-01");
    EXPECT_FALSE(find().has_value());
}
