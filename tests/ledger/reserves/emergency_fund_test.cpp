// The emergency fund summary, month ends, essential categories and sinking funds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "ledger/reserves/reserves.hpp"
#include "ledger/reserves/reserves_fixture.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::reserve_tests;
using testing_support::SeedRow;

// The accepted texts cover a leap February, a one-digit month that comes back padded, December,
// whose next month falls in another year, and a month of 30 days.
TEST(MonthEnd, NamesTheLastDayOrRefusesTheText) {
    const std::pair<const char*, const char*> days[] = {{"2024-02", "2024-02-29"},
                                                        {"2023-2", "2023-02-28"},
                                                        {"2024-12", "2024-12-31"},
                                                        {"2024-04", "2024-04-30"}};
    for (const auto& [month, day] : days) EXPECT_EQ(month_end(month), day) << month;
    // These fail on a month outside 1 to 12, on missing or surplus parts, on letters and on a zero
    // year. "2024--2" and "2024-+2" are here because a plain integer parser would take the signed
    // month.
    for (const char* bad : {"2024-13", "2024-00", "2024", "2024-02-01", "x-02", "-02", "2024--2",
                            "2024-+2", "", "0-05"}) {
        try {
            // Reaching the next line means nothing was thrown. ADD_FAILURE records that without
            // leaving the loop, so the remaining texts are still tried.
            month_end(bad);
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "Choose a valid month.") << bad;
        }
    }
}

// Adds categories, funds, spending and splits to the seeding of Reserves. The summary is computed
// over the connection that seeds, so a test calling summary() needs no commit, while tests that go
// through the client commit their rows first.
class EmergencyFund : public Reserves {
protected:
    // The CASE writes the flag on each category row, clearing whatever the fresh profile set, so
    // Rent and Groceries are the essential ones. Tests rely on Gas not being essential.
    EmergencyFund() {
        db().execute(
            "UPDATE categories SET essential = CASE WHEN name IN ('Rent', 'Groceries') "
            "THEN 1 ELSE 0 END");
        commit();
    }
    EmergencyFundSummary summary() { return emergency_fund_summary(db()); }
    // The target stays at 500000 because the reserved total depends on current_cents; a test
    // varies just the amount, the date and the active flag.
    void fund(const std::string& name, std::int64_t current, std::optional<std::string> date,
              bool active = true) {
        db().execute(
            R"sql(
            INSERT INTO sinking_funds (name, target_cents, current_cents, target_date, active)
            VALUES (:name, 500000, :current, :date, :active))sql",
            {{":name", name}, {":current", current}, {":date", date}, {":active", active}});
    }
    // The date and amount overwrite what the row holds, and so does a category that is not null.
    // Rarer fields, such as duplicate_of_id, pass through from the row. Spending is negative
    // cents, and the returned id is what split() and duplicate_of_id need.
    std::int64_t spend(const std::string& date, std::int64_t cents, const char* category,
                       SeedRow row = {}) {
        row.posted_date = date;
        row.amount_cents = cents;
        if (category) row.category = category;
        return testing_support::seed(db(), row);
    }
    // Nothing here compares the parts with the transaction, so a test can build a set that does
    // not add up. Cents carry the same sign as the transaction.
    void split(std::int64_t transaction, const char* category, std::int64_t cents) {
        db().execute(R"sql(
            INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
            VALUES (:t, (SELECT id FROM categories WHERE name = :c), :cents))sql",
                     {{":t", transaction}, {":c", category}, {":cents", cents}});
    }
};

// March has spending but is never closed, so it gives no basis: the average is 0 and the runway is
// empty instead of a division by zero. Cash is still reported, and with no funds it is wholly
// unreserved.
TEST_F(EmergencyFund, WithoutAClosedMonthThereIsNoBasisAndNoRunway) {
    const std::int64_t checking = account("Checking", "checking");
    balance(checking, "2024-03-31", 500000);
    spend("2024-03-05", -100000, "Rent");
    const auto s = summary();
    EXPECT_EQ(s.basis_months, 0);
    EXPECT_EQ(s.monthly_essential_cents, 0);
    EXPECT_EQ(s.runway_months, std::nullopt);
    EXPECT_EQ(s.liquid_cents, 500000);
    EXPECT_EQ(s.unreserved_cents, 500000);
}

// The accounts have different latest dates, and each cash account contributes its own: 60000 +
// 40000 + 5 = 100005. The accounts to be left out hold 70000, so one slipping in would show in the
// total.
TEST_F(EmergencyFund, LiquidCashIsTheLatestBalanceOfActiveCashAccounts) {
    const std::int64_t checking = account("Checking", "checking");
    balance(checking, "2024-01-31", 900000);
    balance(checking, "2024-03-31", 60000);  // the latest date counts, not the largest
    balance(account("Savings", "savings"), "2024-02-29", 40000);
    balance(cash_account(), "2024-02-01", 5);
    balance(account("Card", "credit_card", "liability"), "2024-03-31", 70000);
    // The kind alone does not make an account cash: this one is a checking account on the
    // liability side and stays out.
    balance(account("Overdraft line", "checking", "liability"), "2024-03-31", 70000);
    balance(account("Brokerage", "brokerage"), "2024-03-31", 70000);
    balance(account("Old savings", "savings", "asset", false), "2024-03-31", 70000);
    // An account without a balance adds nothing and must not upset the sum.
    account("Empty savings", "savings");
    EXPECT_EQ(summary().liquid_cents, 100005);
}

TEST_F(EmergencyFund, FundsReserveCashAndTheRunwayUsesWhatIsLeft) {
    balance(account("Checking", "checking"), "2024-03-31", 100000);
    fund("Car", 70000, "2025-06-01");
    fund("Gifts", 20000, std::nullopt);
    fund("Annual fees", 30000, std::nullopt);
    fund("Retired", 99999, std::nullopt, false);
    spend("2024-03-05", -30000, "Rent");
    close("2024-03");  // after the spending, whose insert reopens its month
    auto s = summary();
    // 70000 + 20000 + 30000 = 120000, without the inactive fund. That is more than the 100000 of
    // cash, so the unreserved amount stops at 0 and does not become -20000.
    EXPECT_EQ(s.reserved_cents, 120000);
    EXPECT_EQ(s.unreserved_cents, 0);
    // A closed month gives a basis, so the runway is present and zero, unlike the empty runway
    // without one. The assertion stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(s.runway_months.has_value());
    EXPECT_EQ(*s.runway_months, 0.0);
    // The two funds without a date come before the dated one and are ordered by name, not by
    // insertion or amount.
    ASSERT_EQ(s.funds.size(), 3u);
    EXPECT_EQ(s.funds[0].text("name"), "Annual fees");
    EXPECT_EQ(s.funds[1].text("name"), "Gifts");
    EXPECT_EQ(s.funds[2].text("name"), "Car");

    // The update also reaches the inactive fund, which still does not count: three active funds
    // reserve 30000, leaving 70000 of the 100000. March alone is the basis, so the runway is 70000
    // / 30000, about 2.33 months.
    db().execute("UPDATE sinking_funds SET current_cents = 10000");
    s = summary();
    EXPECT_EQ(s.unreserved_cents, 70000);
    EXPECT_DOUBLE_EQ(*s.runway_months, 70000.0 / 30000.0);
}

TEST_F(EmergencyFund, EssentialSpendingCountsEssentialSplitsOrWholeEssentialRowsOfClosedMonths) {
    // A valid split set: only its essential part counts.
    const std::int64_t split_buy = spend("2024-03-05", -10000, "Gas");
    // The transaction itself is Gas, so these 6000 count through the split alone. The parts add up
    // to -10000, which makes the set valid.
    split(split_buy, "Groceries", -6000);
    split(split_buy, "Gas", -4000);
    spend("2024-03-06", -10000, "Groceries");  // unsplit and essential: whole
    // A split set that no longer adds up counts as the transaction's own category.
    const std::int64_t broken = spend("2024-03-07", -5000, "Rent");
    // The parts reach -4000 of -5000, so the full 5000 counts as Rent. Taken at their word, the
    // Gas splits would have counted nothing.
    split(broken, "Gas", -2000);
    split(broken, "Gas", -2000);
    spend("2024-03-08", -7000, "Gas");       // not essential
    // Income in an essential category is ignored, not netted off; subtracting it would bring the
    // average down to 3100.
    spend("2024-03-09", 2500, "Groceries");  // money in
    const std::int64_t counted = spend("2024-03-10", -100, "Rent");
    spend("2024-03-10", -100, "Rent", {.duplicate_of_id = counted});   // a soft duplicate
    spend("2024-03-11", -9000, "Rent", {.excluded_from_reports = 1});  // left out of reports
    spend("2024-04-02", -80000, "Rent");                               // April stays open
    spend("2023-08-02", -80000, "Rent");  // closed, but older than the six latest
    close("2024-03");
    // With March, seven months are closed and the basis takes the latest six, 2023-10 to 2024-03,
    // so 2023-08 drops out. Closed months without spending still count in the divisor.
    for (const char* month : {"2023-08", "2023-10", "2023-11", "2023-12", "2024-01", "2024-02"}) {
        close(month);
    }
    const auto s = summary();
    EXPECT_EQ(s.basis_months, 6);
    // (6000 + 10000 + 5000 + 100) / 6 = 3516.67
    EXPECT_EQ(s.monthly_essential_cents, 3517);
}

TEST_F(EmergencyFund, TheMonthlyAverageRoundsHalvesToEven) {
    balance(account("Checking", "checking"), "2024-03-31", 100);
    spend("2024-01-05", -5, "Rent");
    close("2024-01");
    close("2024-02");
    // January has 5 cents and February none, so 5 / 2 = 2.5 goes to the even 2, where rounding
    // halves up would give 3.
    EXPECT_EQ(summary().monthly_essential_cents, 2);  // 2.5 cents
    spend("2024-02-06", -2, "Rent");
    // The insert above reopened February. Without closing it again January would be the whole
    // basis and the average 5, not 7 / 2 = 3.5, which rounds to 4.
    close("2024-02");
    EXPECT_EQ(summary().monthly_essential_cents, 4);  // 3.5 cents
}

TEST_F(EmergencyFund, EssentialCategoriesAreSavedExactlyAndOnlyWhenAllAreActive) {
    const std::int64_t gas = testing_support::category_id(db(), "Gas");
    const std::int64_t rent = testing_support::category_id(db(), "Rent");
    db().execute("INSERT INTO categories (name, active) VALUES ('Old', 0)");
    const std::int64_t old = db().last_insert_rowid();
    commit();
    // Joins the names in sorted order, with a space after each, so one comparison checks the
    // complete set and shows both missing and surplus categories.
    const auto essential = [&] {
        std::string out;
        for (const auto& row :
             db().query("SELECT name FROM categories WHERE essential = 1 ORDER BY name")) {
            out += row.text("name") + " ";
        }
        return out;
    };
    // Gas is a valid choice, but the inactive category beside it refuses the whole form, so the
    // earlier set stays and Gas is not added. An id that is not a number gets the same answer
    // below.
    EXPECT_EQ(
        post("/essential-categories",
             {{"category_id", std::to_string(gas)}, {"category_id", std::to_string(old)}}),
        "error: One of the selected essential categories is no longer active. Refresh and try "
        "again.");
    EXPECT_EQ(essential(), "Groceries Rent ");
    EXPECT_EQ(
        post("/essential-categories", {{"category_id", "x"}}),
        "error: One of the selected essential categories is no longer active. Refresh and try "
        "again.");
    // A save replaces the set: Groceries loses its flag because the form does not list it.
    EXPECT_EQ(post("/essential-categories",
                   {{"category_id", std::to_string(rent)}, {"category_id", std::to_string(gas)}}),
              "success: Essential-spending categories saved; emergency runway was recalculated.");
    EXPECT_EQ(essential(), "Gas Rent ");
    const auto audit = db().query_one(
        "SELECT entity_id, before_json, after_json FROM audit_log WHERE entity_type = "
        "'essential_categories'");
    EXPECT_EQ(audit->text("entity_id"), "profile");
    // The form sent rent before gas, yet the audit lists the ids in ascending order, whatever
    // order they were posted in.
    EXPECT_EQ(audit->text("after_json"), "[" + std::to_string(std::min(gas, rent)) + ", " +
                                             std::to_string(std::max(gas, rent)) + "]");
    // Choosing no category is a valid form and clears the set.
    EXPECT_EQ(post("/essential-categories", {}),
              "success: Essential-spending categories saved; emergency runway was recalculated.");
    EXPECT_EQ(essential(), "");
}

TEST_F(EmergencyFund, SinkingFundFormsAreCheckedAndSaved) {
    struct Case {
        web::Fields fields;
        const char* flash;
    };
    // The cases share one profile and run in order. The five refused forms come first, so the
    // single row counted afterwards shows that they stored nothing. A target sent blank is
    // refused, although a missing one counts as zero.
    const Case cases[] = {
        {{{"name", "  "}}, "error: Enter a sinking-fund name."},
        {{{"name", "Car"}, {"target", ""}}, "error: Enter a valid dollar amount."},
        {{{"name", "Car"}, {"current", "ten"}}, "error: Enter a valid dollar amount."},
        {{{"name", "Car"}, {"target", "-1"}}, "error: Sinking-fund amounts cannot be negative."},
        {{{"name", "Car"}, {"target_date", "2025-02-30"}}, "error: Choose a valid target date."},
        {{{"name", " Car "},
          {"target", "$1,200"},
          {"current", "300.50"},
          {"essential", "yes"},
          {"target_date", "2025-06-01"},
          {"notes", " tyres "}},
         "success: Sinking fund saved."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post("/sinking-funds", c.fields), c.flash) << c.fields.begin()->second;
    }
    const auto row = db().query_one("SELECT * FROM sinking_funds");
    ASSERT_TRUE(row);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sinking_funds"), 1);
    EXPECT_EQ(row->text("name"), "Car");
    EXPECT_EQ(row->integer("target_cents"), 120000);
    EXPECT_EQ(row->integer("current_cents"), 30050);
    EXPECT_EQ(row->integer("essential"), 1);
    // The form carried no active field, yet a new fund starts active.
    EXPECT_EQ(row->integer("active"), 1);
    EXPECT_EQ(row->text("notes"), "tyres");

    const std::string target = "/sinking-funds/" + std::to_string(row->integer("id"));
    // An edit replaces the whole fund, so fields the form leaves out are cleared, not kept. Here a
    // missing active field switches the fund off, unlike on creation.
    EXPECT_EQ(post(target, {{"name", "Car"}}), "success: Sinking fund saved.");
    const auto saved = db().query_one("SELECT * FROM sinking_funds");
    EXPECT_EQ(saved->integer("target_cents"), 0);  // missing amounts count as zero
    EXPECT_EQ(saved->integer("active"), 0);
    EXPECT_EQ(saved->integer("essential"), 0);
    EXPECT_TRUE(saved->text("target_date").empty());
    // One entry for the creation and one for the edit; the refused forms left none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'sinking_fund'"), 2);
    // Goes to the client directly because post() expects a page with a flash, while an unknown
    // fund answers with a bare status.
    EXPECT_EQ(client_.post("/sinking-funds/999", {{"name", "X"}}).status, 404);

    // Names are unique without regard to case, on creation and on renaming.
    EXPECT_EQ(post("/sinking-funds", {{"name", "Roof"}}), "success: Sinking fund saved.");
    // The name is trimmed before the comparison. Car is inactive since the edit above, and it
    // still holds its name.
    EXPECT_EQ(post("/sinking-funds", {{"name", " CAR "}}),
              "error: Another sinking fund already has that name.");
    EXPECT_EQ(post(target, {{"name", "roof"}}),
              "error: Another sinking fund already has that name.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sinking_funds"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sinking_funds WHERE name = 'Car'"), 1);
}

TEST_F(EmergencyFund, TheReservesViewAndTheSplitEditorShowTheSummary) {
    balance(account("Checking", "checking"), "2024-03-31", 400000);
    fund("Car", 100000, std::nullopt);
    const std::int64_t rent = spend("2024-03-05", -100000, "Rent");
    close("2024-03");
    // The pages are served through the client, so the seeded rows are committed first.
    commit();
    const std::string reserves = client_.get("/accounts?view=reserves").body;
    EXPECT_THAT(reserves, ::testing::HasSubstr("$4,000.00"));
    // 400000 of cash less 100000 reserved leaves 300000, and March's rent of 100000 is the monthly
    // average: 3.0 months. The split editor must show the same figure.
    EXPECT_THAT(reserves, ::testing::HasSubstr("3.0 months"));
    EXPECT_THAT(reserves, ::testing::HasSubstr("<strong>Car</strong>"));
    const std::string splits =
        client_.get("/transactions/" + std::to_string(rent) + "/splits").body;
    EXPECT_THAT(splits, ::testing::HasSubstr("3.0 months"));
}
