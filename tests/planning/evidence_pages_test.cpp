// The income and benefits page and the mortgage page through the whole request policy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_profile.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The tests talk to the pages through client_ and look at the tables through db_, a handle kept
// open for the whole test. Rows the test writes must be committed before the next request, as
// account() does, or the request would not see them.
class EvidencePages : public ::testing::Test {
protected:
    EvidencePages() : db_(profile_.db()), client_(profile_.client()) {}

    std::int64_t account(const std::string& name, const std::string& kind,
                         const std::string& side) {
        db_->execute("INSERT INTO accounts (name, kind, balance_side) VALUES (:n, :k, :s)",
                     {{":n", name}, {":k", kind}, {":s", side}});
        db_->commit();
        return db_->last_insert_rowid();
    }
    // SQL cannot bind a table name as a parameter, so it is joined into the statement; callers
    // pass literals.
    std::int64_t count(const std::string& table) {
        return db_->scalar("SELECT COUNT(*) FROM " + table).as_int();
    }

    // Declared before db_ and client_, which are built from it: members are initialised in this
    // order and destroyed in reverse, so the profile outlives both.
    TestProfile profile_;
    std::unique_ptr<Db> db_;
    TestClient client_;
};

TEST_F(EvidencePages, PaychecksAndStatementsAreSavedAndRemoved) {
    const std::int64_t roth = account("Roth IRA", "roth_ira", "asset");
    ASSERT_EQ(client_.get("/income-benefits").status, 200);
    auto res =
        client_.post("/income-benefits/paychecks",
                     {{"employer", "Acme"}, {"pay_date", "2026-03-01"}, {"gross_pay", "4000"}});
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), "/income-benefits#paychecks");
    auto page = client_.get("/income-benefits");
    // The outcome of a post is shown by the next page load, not in the response to the post
    // itself, which is a redirect.
    EXPECT_THAT(page.body,
                HasSubstr("Paycheck evidence saved. Retirement contribution assumptions were "
                          "refreshed."));
    EXPECT_THAT(page.body, HasSubstr("$4,000.00"));

    // Nothing was paid in, so the components give 100.00 against a stated 100.01, and a reconciled
    // statement must match to the cent.
    res = client_.post("/income-benefits/retirement-statements",
                       {{"account_id", std::to_string(roth)},
                        {"period_start", "2026-01-01"},
                        {"period_end", "2026-03-31"},
                        {"opening_balance", "100"},
                        {"ending_balance", "100.01"},
                        {"status", "reconciled"}});
    // A refusal redirects too, so the message on the next page and the empty table are what show
    // that nothing was saved.
    EXPECT_EQ(res.header("Location"), "/income-benefits#retirement-statements");
    EXPECT_THAT(client_.get("/income-benefits").body,
                HasSubstr("The statement is off by $0.01; save it as draft or correct the "
                          "components."));
    EXPECT_EQ(count("retirement_statement_records"), 0);

    // The same figures pass once no status is sent, so a missing status is not treated as
    // reconciled.
    client_.post("/income-benefits/retirement-statements", {{"account_id", std::to_string(roth)},
                                                            {"period_start", "2026-01-01"},
                                                            {"period_end", "2026-03-31"},
                                                            {"opening_balance", "100"},
                                                            {"ending_balance", "100.01"}});
    EXPECT_THAT(client_.get("/income-benefits").body,
                HasSubstr("Retirement statement saved and its ending account balance recorded."));
    const std::int64_t id = db_->scalar("SELECT id FROM retirement_statement_records").as_int();
    EXPECT_EQ(client_.post("/income-benefits/retirement-statements/999/delete").status, 404);
    client_.post("/income-benefits/retirement-statements/" + std::to_string(id) + "/delete");
    EXPECT_THAT(client_.get("/income-benefits").body,
                HasSubstr("Retirement statement removed and its prior balance state restored."));
    // The account had no balance on 2026-03-31 before the statement, so restoring the prior state
    // means having no snapshot at all.
    EXPECT_EQ(count("account_balance_snapshots"), 0);

    const std::int64_t paycheck = db_->scalar("SELECT id FROM payroll_records").as_int();
    EXPECT_EQ(client_.post("/income-benefits/paychecks/999/delete").status, 404);
    client_.post("/income-benefits/paychecks/" + std::to_string(paycheck) + "/delete");
    EXPECT_THAT(client_.get("/income-benefits").body, HasSubstr("Paycheck evidence removed."));
    EXPECT_EQ(count("payroll_records"), 0);
}

TEST_F(EvidencePages, MortgagePaymentsAreTypedImportedAllOrNothingAndRemoved) {
    const std::int64_t loan = account("Home loan", "mortgage", "liability");
    const std::string id = std::to_string(loan);
    auto page = client_.get("/mortgage?account_id=" + id);
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("id=\"mortgage-defaults\""));
    EXPECT_THAT(page.body, HasSubstr("\"label\":\"Home loan\""));
    // An account id that is no number does not fail the page; the payment form below refuses one
    // with a message instead.
    EXPECT_EQ(client_.get("/mortgage?account_id=abc").status, 200);

    auto res = client_.post("/mortgage/actual-payments",
                            {{"account_id", "x"}, {"payment_date", "2026-03-01"}});
    EXPECT_THAT(client_.follow(res).body, HasSubstr("Choose an active mortgage account."));

    res = client_.post("/mortgage/actual-payments", {{"account_id", id},
                                                     {"payment_date", "2026-03-01"},
                                                     {"principal", "500"},
                                                     {"interest", "1300"},
                                                     {"ending_balance", "299500"}});
    EXPECT_EQ(res.header("Location"), "/mortgage?account_id=" + id + "#actual-payments");
    EXPECT_THAT(client_.follow(res).body,
                HasSubstr("Actual mortgage payment saved and the loan balance was updated."));
    // The audit entry names the payment by loan id and payment date rather than by its row id.
    EXPECT_EQ(db_->scalar("SELECT entity_id FROM audit_log WHERE entity_type = 'mortgage_payment'")
                  .as_text(),
              id + ":2026-03-01");

    // Two good rows come before one with negative interest. If rows were kept as they were read,
    // the count after the refused import would be 3 instead of the 1 typed payment.
    const std::string csv =
        "Payment Date,Principal,Interest,Ending Balance\n2026-04-01,500,1300,299000\n"
        "2026-05-01,500,1300,298500\n2026-06-01,500,-1,298000\n";
    res = client_.post_multipart("/mortgage/actual-payments/import", {{"account_id", id}},
                                 {{"file", web::UploadedFile{"loan.csv", "text/csv", csv, {}}}});
    EXPECT_THAT(client_.follow(res).body,
                HasSubstr("Mortgage payment components cannot be negative."));
    EXPECT_EQ(count("mortgage_payment_actuals"), 1);
    res = client_.post_multipart("/mortgage/actual-payments/import", {{"account_id", id}}, {});
    EXPECT_THAT(client_.follow(res).body, HasSubstr("Choose a mortgage account and CSV file."));
    // Cutting the text at the last 2026-06 removes just the bad row. The header and two payments
    // remain, and with the typed one from March they make 3.
    res = client_.post_multipart(
        "/mortgage/actual-payments/import", {{"account_id", id}},
        {{"file",
          web::UploadedFile{"loan.csv", "text/csv", csv.substr(0, csv.rfind("2026-06")), {}}}});
    EXPECT_THAT(client_.follow(res).body,
                HasSubstr("Imported or updated 2 actual mortgage payments."));
    EXPECT_EQ(count("mortgage_payment_actuals"), 3);

    // The owner types over one payment's balance; deleting that payment leaves the typed one.
    db_->execute(R"sql(UPDATE account_balance_snapshots SET balance_cents = 1, evidence_type = NULL,
                       evidence_record_id = NULL WHERE as_of_date = '2026-05-01')sql");
    // Clearing the evidence columns above cuts the snapshot's tie to the payment, which is what
    // marks it as the owner's entry. The commit lets the next request see it.
    db_->commit();
    // Imports report a count and no ids, so the row is looked up by its date.
    const auto payment_on = [&](const char* date) {
        return std::to_string(
            db_->scalar("SELECT id FROM mortgage_payment_actuals WHERE payment_date = :d",
                        {{":d", date}})
                .as_int());
    };
    res = client_.post("/mortgage/actual-payments/" + payment_on("2026-05-01") + "/delete");
    EXPECT_THAT(client_.follow(res).body,
                HasSubstr("Actual mortgage payment removed; the newer balance entry was left "
                          "unchanged."));
    // This balance is still the one the import wrote, so it is undone together with its payment.
    res = client_.post("/mortgage/actual-payments/" + payment_on("2026-04-01") + "/delete");
    EXPECT_THAT(client_.follow(res).body,
                HasSubstr("Actual mortgage payment removed and its prior balance state was "
                          "restored."));
    EXPECT_EQ(client_.post("/mortgage/actual-payments/999/delete").status, 404);
}

}  // namespace
