/*
 * Drives the web routes for recurring commitments and for accepting or deleting reviews of single
 * occurrences. Each test seeds a fresh ledger, opens a page with a client, and then posts forms or
 * reads the rendered view. Posted changes are judged by the redirect, the flash message, the
 * stored rows, the months still closed and the audit log. Accepting depends on a lookup service
 * that resolves an issue key and fingerprint, which the tests replace with a fixed answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ledger/reconciliation/month_close_fixture.hpp"
#include "ledger/recurring/recurring_reviews.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::month_close_tests;
using ::testing::HasSubstr;
using testing_support::only_flash;

namespace {

// Both addresses lead to the same view and differ in the fragment, which picks the section shown
// after a post.
constexpr const char* COMMITMENTS = "/accounts?view=reconciliation#recurring-commitments";
constexpr const char* REVIEWS = "/accounts?view=reconciliation#recurring-occurrence-reviews";

// Starts from a form that would be accepted and puts the changes over it, so a case lists just the
// fields it is about. A change to an empty string keeps the field present but blank, which is
// different from leaving it out.
web::Fields commitment_fields(web::Fields changes) {
    web::Fields fields = {
        {"name", "Rent"},     {"cadence", "monthly"},       {"direction", "expense"},
        {"status", "active"}, {"start_date", "2024-03-01"}, {"expected_amount", "1500.00"}};
    for (auto& [key, value] : changes) {
        // Removing the old entry first makes the change win; emplacing alone would not overwrite
        // the default.
        fields.erase(key);
        fields.emplace(key, value);
    }
    return fields;
}

// Inserts an expense of 1500.00 with a tolerance of 5.00. Cadence and status are left to the
// table's defaults. In a fresh ledger its id is 1, the id that the issues in the accept tests
// name.
std::int64_t rent_commitment(Ledger& ledger) {
    ledger.db().execute(R"sql(
        INSERT INTO recurring_commitments (name, merchant_pattern, direction, start_date,
                                           expected_amount_cents, tolerance_cents)
        VALUES ('Rent', 'landlord', 'expense', '2024-01-01', 150000, 500))sql");
    const std::int64_t id = ledger.db().last_insert_rowid();
    ledger.commit();
    return id;
}

// Stands in for the quality inbox: the one current issue it knows.
void current_issue(TestProfile& profile, std::optional<RecurringIssue> issue) {
    // Swaps the function inside the app's service, so the replacement stays in force for this
    // profile until it is set again. The issue is captured by value because the lookup runs later,
    // during a request.
    profile.app().service<RecurringIssueLookup>().find =
        [issue](Db&, std::string_view key,
                std::string_view fingerprint) -> std::optional<RecurringIssue> {
        // A key or fingerprint other than the expected one finds nothing, just as when the
        // evidence has changed since the page was shown.
        if (key != "recurring:missing:1:2024-03-01" || fingerprint != "f1") return std::nullopt;
        return issue;
    };
}

}  // namespace

// Form checks run in a fixed order, and the first failure is the one reported. A refusal redirects
// back to the commitments section like a save does.
TEST(RecurringPages, TheCommitmentFormIsCheckedInItsOrderAndRefusalsSaveNothing) {
    Ledger ledger;
    auto client = ledger.profile().client();
    client.get("/accounts");
    // Many cases pair two neighbouring faults to prove which comes first: a blank name beats a bad
    // cadence, a bad cadence beats a bad direction, and so on. A blank start date has its own
    // sentence, apart from the one for an impossible date such as 2024-02-30. The end date
    // 2024-02-29 is one day before the default start, and due days 0 and 32 sit just outside the
    // accepted range.
    const std::pair<web::Fields, const char*> cases[] = {
        {{{"name", "  "}, {"cadence", "daily"}}, "Enter a recurring activity name."},
        {{{"cadence", "daily"}, {"direction", "both"}}, "Choose a valid cadence."},
        {{{"direction", "both"}, {"status", "gone"}}, "Choose income or expense."},
        {{{"status", "gone"}, {"start_date", ""}}, "Choose a valid recurring status."},
        {{{"start_date", ""}, {"end_date", "x"}},
         "Choose the first expected date for this recurring activity."},
        {{{"start_date", "2024-02-30"}}, "Enter recurring dates as valid YYYY-MM-DD dates."},
        {{{"end_date", "2024-13-01"}}, "Enter recurring dates as valid YYYY-MM-DD dates."},
        {{{"end_date", "2024-02-29"}, {"expected_amount", "x"}},
         "Recurring end date cannot precede its start date."},
        {{{"expected_amount", "1.2.3"}}, "Enter a valid dollar amount."},
        {{{"tolerance", "abc"}}, "Enter a valid dollar amount."},
        {{{"due_day", "first"}}, "Due day must be a whole number."},
        {{{"due_day", "32"}}, "Due day must be between 1 and 31."},
        {{{"due_day", "0"}}, "Due day must be between 1 and 31."},
        {{{"category_id", "food"}}, "Choose a category from the list."},
        {{{"account_id", "x"}}, "Choose an account from the list."},
    };
    for (const auto& [changes, sentence] : cases) {
        const auto res = client.post("/recurring-commitments", commitment_fields(changes));
        // The changed fields are joined into the failure message, since the sentence alone would
        // not tell which case failed.
        std::string input;
        for (const auto& [k, v] : changes) input += k + "=" + v + " ";
        EXPECT_EQ(res.header("Location"), COMMITMENTS) << "input: " << input;
        EXPECT_EQ(only_flash(client.follow(res)), std::string("error: ") + sentence)
            << "input: " << input;
    }
    // Counted once after the loop, so a single row saved by one of the cases is enough to fail.
    EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM recurring_commitments"), 0);
}

// Saving a commitment can change what was expected in months already closed, so those from its
// start to its end are reopened.
TEST(RecurringPages, SavingACommitmentKeepsMagnitudesAndReopensTheMonthsOfItsSchedule) {
    Ledger ledger;
    for (const char* month : {"2024-01", "2024-03", "2024-05", "2024-07"}) ledger.close(month);
    ledger.commit();
    auto client = ledger.profile().client();
    client.get("/accounts");
    // The amount loses its sign and thousands separator and becomes 150000 cents. A blank
    // tolerance turns into 0 and a blank cadence into monthly, while the pattern is trimmed at its
    // ends only.
    const auto res = client.post("/recurring-commitments",
                                 commitment_fields({{"expected_amount", "-1,500.00"},
                                                    {"tolerance", ""},
                                                    {"start_date", "2024-03-10"},
                                                    {"end_date", "2024-05-31"},
                                                    {"merchant_pattern", "  landlord|rent co "},
                                                    {"cadence", ""}}));
    EXPECT_EQ(res.header("Location"), COMMITMENTS);
    EXPECT_EQ(only_flash(client.follow(res)), "success: Recurring activity saved.");
    const auto row = *ledger.db().query_one("SELECT * FROM recurring_commitments");
    EXPECT_EQ(row.integer("expected_amount_cents"), 150000);
    EXPECT_EQ(row.integer("tolerance_cents"), 0);
    EXPECT_EQ(row.text("cadence"), "monthly");
    EXPECT_EQ(row.text("merchant_pattern"), "landlord|rent co");
    // The due day was not sent and is stored as null, not as a number taken from the start date.
    EXPECT_TRUE(row["due_day"].is_null());
    // The schedule runs from 2024-03-10 to 2024-05-31, which reopens March and May; January and
    // July are outside it.
    EXPECT_EQ(ledger.closed_months(), "2024-01 2024-07");
    EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = "
                           "'recurring_commitment' AND action = 'created'"),
              1);

    // Without an end date every month from the start on is reopened.
    ledger.close("2024-02");
    ledger.close("2024-09");
    ledger.commit();
    const std::string path = "/recurring-commitments/" + row.text("id");
    // January, February, July and September are closed at this point. The update drops the end
    // date, so July and September reopen, while the two months before the start stay closed.
    // Pausing the commitment does not prevent the reopening.
    client.post(path, commitment_fields({{"start_date", "2024-03-10"}, {"status", "paused"}}));
    EXPECT_EQ(ledger.closed_months(), "2024-01 2024-02");
    EXPECT_EQ(ledger.db().scalar("SELECT status FROM recurring_commitments").as_text(), "paused");
    EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM audit_log WHERE action = 'updated'"), 1);
    // An unknown id gets a 404 page here, unlike the field errors, which redirect with a message.
    EXPECT_EQ(client.post("/recurring-commitments/999", commitment_fields({})).status, 404);
}

// Accepting an occurrence requires that the lookup still finds the issue, that its kind is
// recurring, that a reason is given and that the commitment exists. A failure in one of these must
// leave no review behind.
TEST(RecurringPages, AcceptingNeedsACurrentRecurringIssueAReasonAndTheSchedule) {
    Ledger ledger;
    rent_commitment(ledger);
    auto client = ledger.profile().client();
    client.get("/accounts");
    const web::Fields form = {{"issue_key", "recurring:missing:1:2024-03-01"},
                              {"fingerprint", "f1"},
                              {"reason", "Paid by cheque"}};
    const RecurringIssue rent{"recurring", 1, "2024-03-01", std::nullopt, std::nullopt};
    struct Case {
        const char* what;
        std::optional<RecurringIssue> issue;
        web::Fields changes;
        const char* sentence;
    };
    // The first case has to stay first: it relies on the lookup the app starts with, and the later
    // cases replace that lookup for the rest of the loop. Schedule 7 does not exist because the
    // ledger holds one commitment with id 1.
    const Case cases[] = {
        {"no inbox",
         std::nullopt,
         {},
         "That recurring review changed. Refresh and review its "
         "current evidence."},
        {"another kind",
         RecurringIssue{"ledger", 1, "2024-03-01", {}, {}},
         {},
         "That recurring review changed. Refresh and review its current evidence."},
        {"a changed fingerprint",
         rent,
         {{"fingerprint", "f2"}},
         "That recurring review changed. Refresh and review its current evidence."},
        {"a blank reason",
         rent,
         {{"reason", " \t "}},
         "Add a short note explaining why this month is covered."},
        {"a deleted schedule",
         RecurringIssue{"recurring", 7, "2024-03-01", {}, {}},
         {},
         "That recurring schedule no longer exists."},
    };
    for (const auto& c : cases) {
        if (std::string(c.what) != "no inbox") current_issue(ledger.profile(), c.issue);
        web::Fields fields = form;
        for (const auto& [k, v] : c.changes) {
            fields.erase(k);
            fields.emplace(k, v);
        }
        const auto res = client.post("/recurring-occurrences/accept", fields);
        // The form sends no return address, so each refusal leads to the default page.
        EXPECT_EQ(res.header("Location"), "/quality") << "input: " << c.what;
        EXPECT_EQ(only_flash(client.follow(res)), std::string("error: ") + c.sentence)
            << "input: " << c.what;
    }
    EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM recurring_occurrence_reviews"), 0);
}

// The review copies the commitment's amount, tolerance and direction at the moment of acceptance.
// These copies allow a later comparison to notice that the schedule has changed.
TEST(RecurringPages, AnAcceptedOccurrenceRecordsTheScheduleAsItStandsAndReopensItsMonth) {
    Ledger ledger;
    const std::int64_t candidate =
        ledger.txn({.posted_date = "2024-03-02", .merchant = "LANDLORD", .amount_cents = -100000});
    rent_commitment(ledger);
    ledger.close("2024-02");
    ledger.close("2024-03");
    ledger.commit();
    // The candidate's amount is given as the magnitude 100000, although the transaction itself
    // holds -100000.
    current_issue(ledger.profile(),
                  RecurringIssue{"recurring", 1, "2024-03-01", candidate, 100000});
    auto client = ledger.profile().client();
    client.get("/accounts");
    // The spaces show that trimming happens before the cut to 500 characters. Cutting first would
    // keep the two leading spaces and leave 498 letters.
    const std::string long_reason = "  " + std::string(600, 'x') + "  ";
    auto res = client.post("/recurring-occurrences/accept",
                           {{"issue_key", "recurring:missing:1:2024-03-01"},
                            {"fingerprint", "f1"},
                            {"reason", long_reason},
                            {"return_to", "/accounts?view=reconciliation"}});
    // A local return address is followed as given, including its query.
    EXPECT_EQ(res.header("Location"), "/accounts?view=reconciliation");
    EXPECT_EQ(only_flash(client.follow(res)),
              "success: Rent for March 2024 marked covered. The standing schedule is unchanged.");
    const auto review = *ledger.db().query_one("SELECT * FROM recurring_occurrence_reviews");
    EXPECT_EQ(review.text("expected_date"), "2024-03-01");
    EXPECT_EQ(review.integer("reviewed_expected_amount_cents"), 150000);
    EXPECT_EQ(review.integer("reviewed_tolerance_cents"), 500);
    EXPECT_EQ(review.text("reviewed_direction"), "expense");
    EXPECT_EQ(review.integer("candidate_transaction_id"), candidate);
    EXPECT_EQ(review.integer("candidate_amount_cents"), 100000);
    EXPECT_EQ(review.text("reason"), std::string(500, 'x'));
    // The occurrence is expected on 2024-03-01, so March reopens and February stays closed.
    EXPECT_EQ(ledger.closed_months(), "2024-02");

    // Accepting again replaces the review; an unsafe return address falls back to the inbox.
    res = client.post("/recurring-occurrences/accept",
                      {{"issue_key", "recurring:missing:1:2024-03-01"},
                       {"fingerprint", "f1"},
                       {"reason", "Paid by cheque"},
                       {"return_to", "//evil.example"}});
    // The address begins with two slashes, which a browser reads as a different host, so the
    // redirect goes to the default page instead.
    EXPECT_EQ(res.header("Location"), "/quality");
    // The second acceptance names the same commitment and expected date, so it takes the place of
    // the first one and does not add a row.
    EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM recurring_occurrence_reviews"), 1);
    EXPECT_EQ(
        ledger.db().scalar("SELECT details FROM audit_log ORDER BY id DESC LIMIT 1").as_text(),
        "Rent marked covered: Paid by cheque");
}

// Deleting a review makes the occurrence count as unexplained again, so its month has to reopen
// and the lost reason has to survive in the audit log.
TEST(RecurringPages, DeletingAReviewReturnsTheOccurrenceToTheSchedule) {
    Ledger ledger;
    const std::int64_t id = rent_commitment(ledger);
    accept_recurring_occurrence(ledger.db(), RecurringIssue{"recurring", id, "2024-04-01", {}, {}},
                                "Paid in cash");
    // The months are closed after the acceptance because accepting also reopens its month; closed
    // earlier, April would already be open before the deletion.
    ledger.close("2024-04");
    ledger.close("2024-05");
    ledger.commit();
    // The count helper serves here to read a single integer, the id of the one review.
    const std::int64_t review = ledger.count("SELECT id FROM recurring_occurrence_reviews");
    auto client = ledger.profile().client();
    client.get("/accounts");
    const std::string path = "/recurring-occurrence-reviews/" + std::to_string(review) + "/delete";
    const auto res = client.post(path);
    EXPECT_EQ(res.header("Location"), REVIEWS);
    EXPECT_EQ(only_flash(client.follow(res)),
              "success: That occurrence will be reviewed against the recurring schedule again.");
    EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM recurring_occurrence_reviews"), 0);
    // April holds the occurrence and reopens, while May is untouched.
    EXPECT_EQ(ledger.closed_months(), "2024-05");
    const auto audit = *ledger.db().query_one(
        "SELECT * FROM audit_log WHERE action = 'reopened' ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(audit.text("entity_type"), "recurring_occurrence_review");
    EXPECT_EQ(audit.text("details"), "Rent occurrence returned to review");
    // The row is gone by now, so its former content can be read just from the snapshot taken
    // before the deletion.
    EXPECT_THAT(audit.text("before_json"), HasSubstr("\"reason\": \"Paid in cash\""));
    // A repeated deletion finds no review and answers 404, with no second success message.
    EXPECT_EQ(client.post(path).status, 404);
}

// The view must offer one form for a new commitment, one for each stored commitment and a delete
// form for a review.
TEST(RecurringPages, TheReconciliationViewOffersTheFormsForCommitmentsAndReviews) {
    Ledger ledger;
    const std::int64_t id = rent_commitment(ledger);
    accept_recurring_occurrence(ledger.db(), RecurringIssue{"recurring", id, "2024-04-01", {}, {}},
                                "Paid in cash");
    ledger.commit();
    auto client = ledger.profile().client();
    const auto page = client.get("/accounts?view=reconciliation").body;
    EXPECT_THAT(page, HasSubstr("action=\"/recurring-commitments\""));
    EXPECT_THAT(page, HasSubstr("action=\"/recurring-commitments/" + std::to_string(id) + "\""));
    // The stored 150000 cents are shown as dollars with two decimals and no separator, ready to be
    // edited and posted back.
    EXPECT_THAT(page, HasSubstr("value=\"1500.00\""));
    // The review is the first one in a fresh ledger, which is why its id can be written as 1.
    EXPECT_THAT(page, HasSubstr("action=\"/recurring-occurrence-reviews/1/delete\""));
}
