// The assistant snapshot over a seeded profile: its members in order, the bounds of each list,
// the evidence identifiers, the planning scenarios and the deep dive's enrichment.

#include "insights/assistant/financial_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "insights/assistant/insight_context.hpp"
#include "insights/insight_cards/financial_insights.hpp"
#include "insights/ledger_seed.hpp"
#include "insights/reports.hpp"
#include "ledger/reserves/reserves.hpp"

using namespace quorvanta;
using namespace quorvanta::insights;
using quorvanta::testing::LedgerSeed;
using quorvanta::testing::PinnedToday;
using quorvanta::testing::Txn;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ojson = nlohmann::ordered_json;

namespace {

// Two tests compare against this list exactly: the empty-ledger test as the whole snapshot, the
// deep-dive test as the tail behind seven added members. A member that is added, removed or moved
// in the snapshot has to change here at the same position.
const std::vector<std::string> MEMBERS = {"schema_version",
                                          "generated_on",
                                          "currency",
                                          "privacy",
                                          "coverage",
                                          "current_position",
                                          "latest_balances",
                                          "account_coverage",
                                          "monthly_cash_flow",
                                          "category_totals",
                                          "recent_transactions",
                                          "balance_history",
                                          "financial_snapshots",
                                          "recurring_commitments",
                                          "mortgage_actual_payments",
                                          "external_account_flows",
                                          "statement_reconciliations",
                                          "payroll_records",
                                          "retirement_statements",
                                          "sinking_funds",
                                          "planning_inputs",
                                          "planning_scenarios",
                                          "context_limitations"};

// Compared word for word and expected at the head of context_limitations: an empty ledger yields
// just these three, while sentences that depend on the data are appended behind them.
const std::vector<std::string> FIXED_LIMITATIONS = {
    "Raw bank descriptions are intentionally omitted; bounded recent transactions include "
    "merchant, date, amount, category, account, status, review reason, and a user-entered note "
    "when present.",
    "Account balances are point-in-time entries and may be stale or missing between manual "
    "updates.",
    "Legacy financial snapshot balances can mirror generic account balance history; do not add "
    "those two sections together."};

// Works as an order check because ordered_json iterates in insertion order; the plain
// nlohmann::json type sorts its keys, so comparing with MEMBERS would say nothing about how the
// snapshot was built.
std::vector<std::string> keys(const ojson& object) {
    std::vector<std::string> list;
    for (const auto& [key, value] : object.items()) list.push_back(key);
    return list;
}

// `count` uncategorized transactions on consecutive days from 2020-01-01, by one statement.
void bulk_transactions(Db& db, int count) {
    // The recursion starts at i = 0 and stops once i + 1 reaches the count, so 1234 gives i = 0 to
    // 1233, the last dated 2023-05-18. The starting row carries no condition, so a count of zero
    // would still insert one row.
    db.execute(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :count)
        INSERT INTO transactions (posted_date, merchant, amount_cents)
        SELECT date('2020-01-01', '+' || i || ' days'), 'Shop ' || i, -100 - i FROM n)sql",
               {{":count", count}});
}

// The position argument is bound to include_in_position as 0 or 1; it is no ordering number. Notes
// matter for liabilities, because they keep the account out of the sentence about missing loan
// terms.
std::int64_t account(Db& db, const std::string& name, const std::string& side, int position,
                     const std::string& kind = "checking", const std::string& notes = "") {
    db.execute(R"sql(
        INSERT INTO accounts (name, kind, balance_side, include_in_position, planning_notes)
        VALUES (:name, :kind, :side, :position, :notes))sql",
               {{":name", name},
                {":kind", kind},
                {":side", side},
                {":position", position},
                {":notes", notes}});
    return db.last_insert_rowid();
}

// Writes revision 3 in each row, the number the scenario test expects back. The key decides where
// a row may land: a planning_state: prefix for scenarios, a plain key such as mortgage_rate for
// inputs.
void planning_row(Db& db, const std::string& key, const std::string& value) {
    db.execute("INSERT INTO planning_settings (key, value_text, revision) VALUES (:k, :v, 3)",
               {{":k", key}, {":v", value}});
}

TEST(FinancialContext, AnEmptyLedgerHasEveryMemberInOrderWithZeroCountsAndTheFixedLimitations) {
    PinnedToday today("2026-03-14");
    LedgerSeed seed;
    const ojson context = build_financial_context(seed.db());
    EXPECT_EQ(keys(context), MEMBERS);
    EXPECT_EQ(context["schema_version"], 2);
    EXPECT_EQ(context["generated_on"], "2026-03-14");
    EXPECT_EQ(context["currency"], "USD");
    const ojson& coverage = context["coverage"];
    // In SQL a SUM over no rows is NULL, and a json null does not equal 0, so each count has to be
    // a real number even when the table is empty.
    for (const char* count : {"transaction_rows", "active_rows", "duplicate_rows",
                              "uncategorized_rows", "review_rows"}) {
        EXPECT_EQ(coverage[count], 0) << count;
    }
    EXPECT_TRUE(coverage["first_date"].is_null());
    EXPECT_TRUE(coverage["latest_date"].is_null());
    // The type is checked as well as emptiness because empty() is also true for a json null.
    for (const char* list : {"latest_balances", "monthly_cash_flow", "category_totals",
                             "recent_transactions", "planning_scenarios"}) {
        EXPECT_TRUE(context[list].is_array() && context[list].empty()) << list;
    }
    EXPECT_EQ(context["context_limitations"].get<std::vector<std::string>>(), FIXED_LIMITATIONS);
    EXPECT_EQ(context["current_position"]["known_net_position_cents"], 0);
}

// The limit is clamped to 1 through 1000: 0 and -3 both give one row, 5000 gives 1000, and the
// default gives 500. Rows are picked from the newest end, then listed by ascending date.
TEST(FinancialContext, RecentTransactionsAreTheNewestClampedLimitListedOldestFirst) {
    LedgerSeed seed;
    bulk_transactions(seed.db(), 1234);
    // Dated before the bulk rows, so it would show up as first_date if duplicates counted there.
    // It raises transaction_rows to 1,235 while the active count stays 1,234.
    seed.add(Txn("2019-06-01", "Duplicate row", -500, "", "auto", false, 1));
    const struct {
        std::int64_t limit;
        std::size_t included;
    } cases[] = {{0, 1}, {-3, 1}, {5000, 1000}, {DEFAULT_RECENT_TRANSACTIONS, 500}};
    for (const auto& c : cases) {
        const ojson context = build_financial_context(seed.db(), c.limit);
        const ojson& recent = context["recent_transactions"];
        ASSERT_EQ(recent.size(), c.included) << "limit " << c.limit;
        EXPECT_EQ(recent.back()["posted_date"], "2023-05-18") << "the newest row comes last";
        // ISO dates sort as text in calendar order and the bulk rows have one date each, so a
        // strict comparison holds. With a single row the loop does not run.
        for (std::size_t i = 1; i < recent.size(); ++i) {
            ASSERT_LT(recent[i - 1]["posted_date"].get<std::string>(),
                      recent[i]["posted_date"].get<std::string>());
        }
    }
    const ojson context = build_financial_context(seed.db());
    EXPECT_EQ(context["coverage"]["transaction_rows"], 1235);
    EXPECT_EQ(context["coverage"]["duplicate_rows"], 1);
    EXPECT_EQ(context["coverage"]["first_date"], "2020-01-01") << "duplicates are left out";
    // With 500 of 1,234 rows kept, the first is i = 734, dated 2022-01-04 with -834 cents. The
    // bulk insert sets neither category nor account, so fallback labels stand in for them.
    EXPECT_EQ(context["recent_transactions"][0]["category"], "Uncategorized");
    EXPECT_EQ(context["recent_transactions"][0]["account"], "Unassigned");
    EXPECT_EQ(context["recent_transactions"][0]["classification"], "expense");
    // January 2020 to May 2023 is 36 + 5 months, so the cash flow reaches back past the 500 listed
    // rows. June 2019 is absent, since its one row is a duplicate.
    EXPECT_EQ(context["monthly_cash_flow"].size(), 41u);
    const auto limitations = context["context_limitations"].get<std::vector<std::string>>();
    // Sentences that depend on the data follow the fixed ones in this order. The duplicate lacks a
    // category too, yet the last sentence says 1,234, because it counts active rows.
    EXPECT_THAT(limitations,
                ElementsAre(FIXED_LIMITATIONS[0], FIXED_LIMITATIONS[1], FIXED_LIMITATIONS[2],
                            "Detailed transaction evidence is limited to the newest 500 of 1,234 "
                            "active transactions; monthly and category summaries cover all "
                            "active transactions.",
                            "1,234 active transactions are uncategorized."));
}

TEST(FinancialContext, SplitsCountPerCategoryWhileMonthsCountTheWholeTransaction) {
    LedgerSeed seed;
    // The two splits add up to the parent's -10000. The parent's own category is Household, so
    // counting it beside the splits would give 14000 there instead of 4000, and ignoring the
    // splits would give 10000.
    const std::int64_t id = seed.add(Txn("2025-02-03", "Big box", -10000, "Household"));
    seed.split(id, "Groceries", -6000);
    seed.split(id, "Household", -4000);
    seed.add(Txn("2025-02-04", "Employer", 250000, "Salary"));
    // A transfer must leave the totals alone: it has no row in category_totals, stays out of
    // spending, income and the included count of 2, and is counted in transfer_count instead.
    seed.add(Txn("2025-02-05", "Own account", -30000, "Transfers"));
    seed.close("2025-02");
    const ojson context = build_financial_context(seed.db());

    std::map<std::string, std::int64_t> spending;
    for (const ojson& row : context["category_totals"]) {
        spending[row["category"]] = row["spending_cents"].get<std::int64_t>();
        EXPECT_EQ(row["source"], "category:" + row["category"].get<std::string>());
    }
    EXPECT_EQ(spending, (std::map<std::string, std::int64_t>{
                            {"Groceries", 6000}, {"Household", 4000}, {"Salary", 0}}));
    // Salary leads with 250000 against 6000 and 4000 although its spending is zero, so the order
    // does not come from spending_cents.
    EXPECT_EQ(context["category_totals"][0]["category"], "Salary") << "largest magnitude first";

    ASSERT_EQ(context["monthly_cash_flow"].size(), 1u);
    const ojson& month = context["monthly_cash_flow"][0];
    EXPECT_EQ(month["spending_cents"], 10000);
    EXPECT_EQ(month["income_cents"], 250000);
    EXPECT_EQ(month["net_cash_flow_cents"], 240000);
    EXPECT_EQ(month["included_transaction_count"], 2);
    EXPECT_EQ(month["transfer_count"], 1);
    // A json boolean does not equal a number, so the flag has to be the integer 1.
    EXPECT_EQ(month["month_closed"], 1);
    EXPECT_EQ(month["source"], "month:2025-02");

    const ojson& big_box = context["recent_transactions"][0];
    ASSERT_EQ(big_box["splits"].size(), 2u);
    EXPECT_EQ(big_box["splits"][0]["category"], "Groceries");
    // Gathers source values from nested levels too, so an identifier is found however deep it
    // sits. The split's identifier ends in 1 because it is the first split in a fresh ledger.
    const std::set<std::string> sources = _context_sources(context);
    EXPECT_TRUE(sources.contains("transaction-split:1")) << "nested sources are collected";
    EXPECT_TRUE(sources.contains("transaction:" + std::to_string(id)));
    EXPECT_TRUE(sources.contains("ledger:coverage"));
    EXPECT_FALSE(sources.contains("transaction:999999"));
}

TEST(FinancialContext, BalancesAndPositionCountAccountsWithAndWithoutABalance) {
    LedgerSeed seed;
    Db& db = seed.db();
    const std::int64_t checking = account(db, "Checking", "asset", 1);
    // Gets no snapshot below, so it stands for a position account with an unknown balance: listed
    // as @missing, counted as missing, and adding nothing to the sums.
    const std::int64_t unknown = account(db, "Brokerage", "asset", 1);
    const std::int64_t visa = account(db, "Visa", "liability", 1, "credit_card");
    const std::int64_t loan = account(db, "Car loan", "liability", 1, "loan", "0% from family");
    account(db, "Old savings", "asset", 0);
    // Checking has two dates: the later 150000 counts in the position, while both entries stay in
    // balance_history. Liability balances are entered as positive cents.
    for (const auto& [id, date, cents, source] :
         std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::string>>{
             {checking, "2025-01-31", 100000, "manual"},
             {checking, "2025-02-28", 150000, "statement"},
             {visa, "2025-02-28", 40000, "manual"},
             {loan, "2025-02-28", 900000, "manual"}}) {
        db.execute(R"sql(
            INSERT INTO account_balance_snapshots (account_id, as_of_date, balance_cents, source)
            VALUES (:id, :date, :cents, :source))sql",
                   {{":id", id}, {":date", date}, {":cents", cents}, {":source", source}});
    }
    const ojson context = build_financial_context(db);

    std::vector<std::string> sources;
    for (const ojson& row : context["latest_balances"]) sources.push_back(row["source"]);
    EXPECT_THAT(sources, ElementsAre("balance:" + std::to_string(unknown) + "@missing",
                                     "balance:" + std::to_string(loan) + "@2025-02-28",
                                     "balance:" + std::to_string(checking) + "@2025-02-28",
                                     "balance:" + std::to_string(visa) + "@2025-02-28"))
        << "by name ignoring case; an account outside the position without a balance is left "
           "out";
    const ojson& position = context["current_position"];
    EXPECT_EQ(position["known_asset_cents"], 150000);
    // 40000 for the card plus 900000 for the loan. Liabilities are summed as a positive figure and
    // subtracted once, so the net is 150000 - 940000 = -790000.
    EXPECT_EQ(position["known_liability_cents"], 940000);
    EXPECT_EQ(position["known_net_position_cents"], 150000 - 940000);
    EXPECT_EQ(position["position_accounts_with_balance"], 3);
    EXPECT_EQ(position["position_accounts_missing_balance"], 1);
    EXPECT_EQ(context["balance_history"].size(), 4u);
    EXPECT_EQ(context["balance_history"][0]["balance_source"], "manual");
    EXPECT_EQ(context["context_limitations"].back(),
              "Non-mortgage liability accounts currently provide balances but not structured APR, "
              "minimum-payment, due-date, or repayment-term fields: Visa.")
        << "a liability with planning notes is known context";
}

// Five planning_state rows go in and two scenarios come out: the account's mortgage row replaces
// the general one, and the text that does not parse and the other page are left out.
TEST(FinancialContext, PlanningScenariosAreBoundedAndThePerAccountMortgageWins) {
    LedgerSeed seed;
    Db& db = seed.db();
    planning_row(db, "planning_state:mortgage-scenario", R"({"scenario": {"rate": 6}})");
    // The rate of 5.5 against 6 in the general row tells which one was used. The other values
    // press on the bounds: extra nests too deep and note is too long.
    planning_row(db, "planning_state:mortgage-scenario:7",
                 R"({"scenario": {"rate": 5.5, "extra": {"a": {"b": {"c": {"d": 1}}}},
                     "note": ")" +
                     std::string(600, 'x') + R"("},
                     "overrideFields": ["rate", "missing", 3, "extra"]})");
    planning_row(db, "planning_state:retirement-scenario",
                 R"({"scenario": {"age": 40}, "overrideFields": "age"})");
    planning_row(db, "planning_state:decision-lab", "not json at all");
    planning_row(db, "planning_state:other-page", R"({"scenario": {}})");
    planning_row(db, "mortgage_rate", "6.125");
    const ojson context = build_financial_context(db);

    const ojson& scenarios = context["planning_scenarios"];
    ASSERT_EQ(scenarios.size(), 2u);
    const ojson& mortgage = scenarios[0];
    EXPECT_EQ(mortgage["key"], "mortgage-scenario:7");
    EXPECT_EQ(mortgage["source"], "planning:mortgage-scenario:7");
    // Objects are kept four levels deep: scenario, extra, a and b. The value of c would be the
    // fifth, and is replaced by a fixed text rather than dropped.
    EXPECT_EQ(mortgage["scenario"]["extra"]["a"]["b"]["c"], "[nested value omitted]");
    EXPECT_EQ(mortgage["scenario"]["note"].get<std::string>().size(), 500u);
    // The listed order is kept. "missing" is no member of the scenario and 3 is no string, which
    // leaves rate and extra.
    EXPECT_EQ(mortgage["explicit_override_fields"], ojson({"rate", "extra"}));
    EXPECT_EQ(mortgage["explicit_user_overrides"]["rate"], 5.5);
    EXPECT_EQ(mortgage["revision"], 3);
    EXPECT_EQ(scenarios[1]["key"], "retirement-scenario");
    EXPECT_TRUE(scenarios[1]["explicit_override_fields"].empty())
        << "override fields that are no list give none";

    ASSERT_EQ(context["planning_inputs"].size(), 1u);
    EXPECT_EQ(context["planning_inputs"][0]["unit"], "annual percent");
    EXPECT_EQ(context["planning_inputs"][0]["source"], "planning-setting:mortgage_rate");
}

TEST(FinancialContext, BoundingKeepsTheFirstHundredMembersAndEntries) {
    ojson object = ojson::object();
    ojson list = ojson::array();
    for (int i = 0; i < 150; ++i) {
        object["k" + std::to_string(1000 + i)] = i;
        list.push_back(i);
    }
    // This is the 151st member, so the cap of 100 cuts it off along with k1100 to k1149.
    object[std::string(150, 'z')] = list;
    const ojson bounded = _bounded_planning_value(object);
    EXPECT_EQ(bounded.size(), 100u);
    EXPECT_FALSE(bounded.contains(std::string(100, 'z')));
    EXPECT_EQ(_bounded_planning_value(list).size(), 100u);
    EXPECT_EQ(_bounded_planning_value(ojson(true)), true);
    // Text that does not parse as JSON comes back as a string, here cut from 2500 to 2000
    // characters, a wider limit than the 500 for a string inside a scenario.
    EXPECT_EQ(_decode_planning_value(std::string(2500, 'q')).get<std::string>().size(), 2000u);
}

TEST(InsightContext, TheDeepDiveMembersComeFirstAndAYearWithoutClosedMonthsHasNoMatrix) {
    PinnedToday today("2026-03-14");
    LedgerSeed seed;
    seed.add(Txn("2025-04-02", "Market", -4200, "Groceries"));
    // The steps build on one another: the report comes from the ledger, the insights from the
    // report and the reserve summary, and the enrichment takes snapshot, insights and report
    // together.
    const AnnualReport report = annual_report(seed.db(), 2025);
    const FinancialInsights insights =
        build_financial_insights(seed.db(), report, ledger::emergency_fund_summary(seed.db()));
    const ojson enriched =
        enrich_insight_context(build_financial_context(seed.db(), 75), 2025, insights, &report);

    std::vector<std::string> expected = {"analysis_scope",
                                         "requested_insight_year",
                                         "deterministic_observations",
                                         "selected_year_income_profile",
                                         "selected_year_month_category_matrix",
                                         "selected_year_category_variance",
                                         "selected_year_grocery_price_evidence"};
    expected.insert(expected.end(), MEMBERS.begin(), MEMBERS.end());
    EXPECT_EQ(keys(enriched), expected);
    EXPECT_EQ(enriched["analysis_scope"].size(), 8u);
    EXPECT_EQ(enriched["analysis_scope"]["selected_year"], 2025);
    // April 2025 has a transaction but was never closed, so it gives no row here and the
    // reconciled count is 0.
    EXPECT_TRUE(enriched["selected_year_month_category_matrix"].empty());
    EXPECT_EQ(enriched["requested_insight_year"]["reconciled_month_count"], 0);
    EXPECT_EQ(enriched["requested_insight_year"]["source"], "insights:year:2025");
    ASSERT_FALSE(enriched["deterministic_observations"].empty());
    // Observations are numbered from 1 within the year, so index 0 carries number 1.
    EXPECT_EQ(enriched["deterministic_observations"][0]["source"], "insights:observation:2025:1");
    EXPECT_EQ(enriched["selected_year_grocery_price_evidence"]["source"],
              "insights:grocery-prices:2025");
}

TEST(InsightContext, TheMatrixHoldsClosedMonthsWithTheirNonZeroCategories) {
    PinnedToday today("2026-03-14");
    LedgerSeed seed;
    seed.add(Txn("2025-04-02", "Market", -4200, "Groceries"));
    seed.add(Txn("2025-04-03", "Employer", 300000, "Salary"));
    // May stays open, so its 1000 must not reach the matrix, which is why one row is expected.
    seed.add(Txn("2025-05-03", "Market", -1000, "Groceries"));
    seed.close("2025-04");
    const AnnualReport report = annual_report(seed.db(), 2025);
    const FinancialInsights insights =
        build_financial_insights(seed.db(), report, ledger::emergency_fund_summary(seed.db()));
    const ojson enriched =
        enrich_insight_context(build_financial_context(seed.db(), 75), 2025, insights, &report);
    const ojson& matrix = enriched["selected_year_month_category_matrix"];
    ASSERT_EQ(matrix.size(), 1u);
    EXPECT_EQ(matrix[0]["month"], "2025-04");
    // Salary is left out because its spending for April is zero. The nested braces form a pair of
    // string and value, which nlohmann turns into an object rather than an array.
    EXPECT_EQ(matrix[0]["category_spending_cents"], ojson({{"Groceries", 4200}}));
    EXPECT_EQ(matrix[0]["source"], "month:2025-04");
    EXPECT_TRUE(enrich_insight_context(ojson::object(), 2025,
                                       insights)["selected_year_month_category_matrix"]
                    .empty())
        << "no report, no matrix";
}

}  // namespace
