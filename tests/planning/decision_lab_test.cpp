// The decision lab's starting values: saved scenarios over fresh defaults, the debts and their
// order, and the page that hands them to its script.

#include "planning/decision_lab.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "planning/mortgage_defaults.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// Two rules decide which saved fields survive. When the envelope has overrideFields, the names
// listed there keep their saved values; otherwise a field survives if it differs from the saved
// defaults, or from the fresh ones where those lack it. In every row the result has exactly the
// keys of fresh.
TEST(ResolveSavedScenario, OverrideFieldsKeepTheOwnersValuesAndTheRestFollowTheLedger) {
    const json fresh = {{"currentAge", 33}, {"retirementAge", 65}, {"annualReturn", 7}};
    struct Case {
        const char* name;
        json envelope;
        json expected;
    };
    // In the second row currentAge 30 equals its saved default of 30, so it moves on to the fresh
    // 33, while retirementAge 60 differs from 65 and stays. In the fifth row currentAge 50 is
    // dropped because the list is present but does not name it, retirementAge is listed but has no
    // saved value, and extra is unknown to fresh. The text "33" does not equal the number 33, so
    // it counts as a change.
    const Case cases[] = {
        {"listed override fields",
         {{"scenario", {{"currentAge", 45}, {"retirementAge", 60}}},
          {"overrideFields", {"currentAge"}}},
         {{"currentAge", 45}, {"retirementAge", 65}, {"annualReturn", 7}}},
        {"changed from the saved defaults",
         {{"scenario", {{"currentAge", 30}, {"retirementAge", 60}}},
          {"defaults", {{"currentAge", 30}, {"retirementAge", 65}}}},
         {{"currentAge", 33}, {"retirementAge", 60}, {"annualReturn", 7}}},
        {"no saved defaults: compared with the fresh ones",
         {{"scenario", {{"currentAge", 33}, {"annualReturn", 5}}}},
         {{"currentAge", 33}, {"retirementAge", 65}, {"annualReturn", 5}}},
        {"a field the saved defaults lack is compared with the fresh one",
         {{"scenario", {{"currentAge", 33}, {"annualReturn", 6}}},
          {"defaults", {{"retirementAge", 65}}}},
         {{"currentAge", 33}, {"retirementAge", 65}, {"annualReturn", 6}}},
        {"names that are not text, not in the scenario or not in the defaults are ignored",
         {{"scenario", {{"currentAge", 50}, {"extra", 1}}},
          {"overrideFields", {1, "retirementAge", "extra", nullptr}}},
         fresh},
        {"text and numbers differ",
         {{"scenario", {{"currentAge", "33"}}}},
         {{"currentAge", "33"}, {"retirementAge", 65}, {"annualReturn", 7}}},
        {"a scenario that is no object",
         {{"scenario", {1, 2}}, {"overrideFields", {"currentAge"}}},
         fresh},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(planning::_resolve_saved_scenario(fresh, c.envelope), c.expected) << c.name;
    }
    EXPECT_EQ(planning::_resolve_saved_scenario(fresh, std::nullopt), fresh);
}

// The decision lab's script counts payoff months the same way; its browser test expects these
// figures for a $300,000 balance at 6.5% with $1,900 of principal and interest a month.
TEST(PayoffMonths, TheFiguresTheDecisionLabScriptShowsForTheSameInputs) {
    // Interest in the first month is 300000 * 0.065 / 12 = 1625, so 2400 a month repays 775 of the
    // balance at first. The loan runs out after about 209.2 months, and the part month counts as a
    // whole one, which gives 210.
    EXPECT_EQ(planning::_mortgage_payoff_months(300000, 6.5, 1900, 500), 210);
    // With no extra, 1900 leaves 275 for principal in the first month; about 357.8 months round up
    // to 358.
    EXPECT_EQ(planning::_mortgage_payoff_months(300000, 6.5, 1900, 0), 358);
}

// Each helper that writes opens its own database handle and commits before returning, because
// defaults() reads through yet another handle and has to find the rows there. GoogleTest builds a
// new fixture, and with it a new TestProfile, for each test.
class DecisionLab : public ::testing::Test {
protected:
    std::int64_t account(const std::string& name, const std::string& kind, const std::string& side,
                         int order, bool active = true) {
        auto db = profile_.db();
        db->execute(R"sql(
            INSERT INTO accounts (name, kind, balance_side, display_order, active, planning_notes)
            VALUES (:name, :kind, :side, :order, :active, :notes))sql",
                    {{":name", name},
                     {":kind", kind},
                     {":side", side},
                     {":order", order},
                     {":active", active ? 1 : 0},
                     {":notes", name + " notes"}});
        const auto id = db->last_insert_rowid();
        db->commit();
        return id;
    }

    void balance(std::int64_t account_id, const std::string& date, std::int64_t cents) {
        auto db = profile_.db();
        db->execute(R"sql(
            INSERT INTO account_balance_snapshots (account_id, as_of_date, balance_cents)
            VALUES (:account, :date, :cents))sql",
                    {{":account", account_id}, {":date", date}, {":cents", cents}});
        db->commit();
    }

    void save(const std::string& key, const json& value) {
        auto db = profile_.db();
        db->execute(R"sql(
            INSERT INTO planning_settings (key, value_text, revision) VALUES (:key, :text, 1))sql",
                    {{":key", "planning_state:" + key}, {":text", value.dump()}});
        db->commit();
    }

    json defaults() { return planning::decision_lab_defaults(*profile_.db()); }

    TestProfile profile_;
};

// mortgageMonthly is 0 although 500 is available, since there is no mortgage to put it towards;
// with a loan the two are equal.
TEST_F(DecisionLab, AnEmptyProfileHasNoDebtsAndTheFallbackMonthlyAmount) {
    const json lab = defaults();
    EXPECT_EQ(lab["debts"], json::array());
    EXPECT_TRUE(lab["selectedDebtId"].is_null());
    EXPECT_EQ(lab["monthlyAvailable"], 500);
    EXPECT_EQ(lab["mortgageMonthly"], 0);
    EXPECT_EQ(lab["horizonYears"], 5);
    EXPECT_EQ(lab["rothMonthly"], 0);
    EXPECT_EQ(lab["emergency"]["basisMonths"].is_number(), true);
}

// Three accounts qualify: the inactive card, the mortgage and the asset account are left out. The
// parents' loan leads in spite of its display order of 50. The other two tie at 5, and auto loan
// comes before Card A although it was added later and a byte-wise comparison would put the capital
// C first, which fits names compared without regard to case.
TEST_F(DecisionLab, DebtsListParentsFirstThenTheAccountOrderWithTheirNewestBalance) {
    const auto card = account("Card A", "credit_card", "liability", 5);
    const auto parents = account("Loan from PARENTS", "loan", "liability", 50);
    const auto auto_loan = account("auto loan", "loan", "liability", 5);
    account("Old card", "credit_card", "liability", 1, /*active=*/false);
    account("Home", "mortgage", "liability", 1);
    account("Checking", "checking", "asset", 1);
    balance(card, "2026-01-31", 12345);
    balance(card, "2026-02-28", 23456);
    balance(parents, "2025-12-31", 500000);

    const json lab = defaults();
    ASSERT_EQ(lab["debts"].size(), 3u) << lab["debts"].dump();
    EXPECT_EQ(lab["debts"][0], json({{"id", parents},
                                     {"name", "Loan from PARENTS"},
                                     {"balance", 5000.0},
                                     {"balanceDate", "2025-12-31"},
                                     {"notes", "Loan from PARENTS notes"}}));
    EXPECT_EQ(lab["debts"][1]["id"], auto_loan);
    // No snapshot exists for this loan, so its balance is 0, and the debt is still listed.
    EXPECT_EQ(lab["debts"][1]["balance"], 0);
    EXPECT_EQ(lab["debts"][2]["id"], card);
    EXPECT_EQ(lab["debts"][2]["balance"], 234.56);
    EXPECT_EQ(lab["debts"][2]["balanceDate"], "2026-02-28");
    EXPECT_EQ(lab["selectedDebtId"], parents);
}

TEST_F(DecisionLab, TheSavedRetirementScenarioKeepsTheOwnersAge) {
    save("retirement-scenario", {{"scenario", {{"currentAge", 47}, {"retirementAge", 70}}},
                                 {"overrideFields", {"currentAge"}}});
    // The saved retirementAge of 70 is not in overrideFields, so the default of 65 wins over it.
    const json lab = defaults();
    EXPECT_EQ(lab["currentAge"], 47);
    EXPECT_EQ(lab["retirementAge"], 65);
}

TEST_F(DecisionLab, APerAccountMortgageScenarioIsPreferredOverThePlainOne) {
    const auto home = account("Home loan", "mortgage", "liability", 1);
    balance(home, "2026-01-31", 30000000);
    save("mortgage-scenario", {{"scenario", {{"rate", 3}}}, {"overrideFields", {"rate"}}});
    // Only the plain key exists at this point, so it applies to this account; the key ending in
    // the account id takes over once it is saved.
    EXPECT_EQ(defaults()["mortgage"]["rate"], 3);
    save("mortgage-scenario:" + std::to_string(home),
         {{"scenario", {{"rate", 4.25}}}, {"overrideFields", {"rate"}}});
    const json lab = defaults();
    EXPECT_EQ(lab["mortgage"]["rate"], 4.25);
    EXPECT_EQ(lab["mortgage"]["accountId"], home);
    EXPECT_EQ(lab["mortgage"]["balance"], 300000);
    EXPECT_EQ(lab["mortgageMonthly"], lab["monthlyAvailable"]);
}

TEST_F(DecisionLab, ThePlanningPagesRenderTheirDefaultsAsAnEscapedIsland) {
    account("Mom & Dad </script>", "loan", "liability", 1);
    auto client = profile_.client();
    const auto lab = client.get("/decision-lab");
    ASSERT_EQ(lab.status, 200) << lab.body;
    // The ampersand and angle brackets must appear as JSON unicode escapes: a raw closing script
    // tag in an account name would end the script element early. The doubled backslashes put one
    // literal backslash in the expected text.
    EXPECT_THAT(lab.body, HasSubstr("Mom \\u0026 Dad \\u003c/script\\u003e"));
    EXPECT_THAT(lab.body, HasSubstr("<script src=\"/static/decision_lab.js\" defer></script>"));
    const auto retirement = client.get("/retirement");
    ASSERT_EQ(retirement.status, 200) << retirement.body;
    EXPECT_THAT(retirement.body, HasSubstr("id=\"retirement-defaults\""));
    EXPECT_THAT(retirement.body, HasSubstr("\"retirementEndAge\":95"));
    const auto home = client.get("/home-buying");
    ASSERT_EQ(home.status, 200);
    EXPECT_THAT(home.body, HasSubstr("<script src=\"/static/home_buying.js\" defer></script>"));
}

}  // namespace
