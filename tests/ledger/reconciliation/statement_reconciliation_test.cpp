/*
 * Checks how a statement's activity, expected balance and difference follow from ledger rows, and
 * which statements are refused. Each test seeds a fresh Ledger with accounts and, where needed,
 * transactions in signed cents, then saves statements directly or through the web form and reads
 * back stored rows, closed months or audit entries. One rule ties the numbers together: activity
 * is the signed sum over the period, the expected balance is opening plus activity for an asset
 * and opening minus activity for a liability, and the difference is closing minus expected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "core/money.hpp"
#include "ledger/reconciliation/month_close_fixture.hpp"
#include "ledger/reconciliation/reconciliation.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::month_close_tests;
using testing_support::only_flash;

namespace {

// The form redirects here after a save; the fragment brings the browser back to the statement
// section of the page.
constexpr const char* STATEMENTS = "/accounts?view=reconciliation#statement-reconciliation";

// Turns the outcome of a call into a string, so that refusals and successes can sit in one table
// and be compared with EXPECT_EQ. An exception of another type is not caught and fails the test by
// itself.
std::string refusal(const std::function<void()>& work) {
    try {
        work();
    } catch (const ValidationError& e) {
        return e.what();
    }
    // This marker stands for "no refusal" and must stay different from the validation sentences;
    // the waived case below expects exactly this text.
    return "(accepted)";
}

}  // namespace

// Rows linked through duplicate_of_id form a family that must add its amount once, and the date it
// lands on decides which statement it belongs to. The windows checked at the end are chosen so
// that a double count or a wrong date changes a sum.
TEST(StatementReconciliation, EachDuplicateFamilyCountsOnceOnItsBankDate) {
    Ledger ledger;
    const std::int64_t card = ledger.account("Card");
    // Returns the new row's id, so that a later row can name it as the one it duplicates. The
    // defaults describe a cleared, unlinked row on the card.
    auto row = [&](const char* date, std::int64_t cents, const char* source,
                   std::optional<std::int64_t> duplicate_of = std::nullopt,
                   const char* status = "cleared", const char* account = "Card") {
        return ledger.txn({.posted_date = date,
                           .amount_cents = cents,
                           .account = account,
                           .source = source,
                           .status = status,
                           .duplicate_of_id = duplicate_of});
    };
    // A receipt row late in March whose bank posting arrived in April.
    const std::int64_t receipt = row("2024-03-30", -4000, "receipt");
    // The link points from the import to the receipt, yet the family takes the import's date: the
    // -4000 belongs to April and adds nothing to March.
    row("2024-04-02", -4000, "csv:card.csv", receipt);
    // A hand-made row matched by two imports: counted once, on the earlier import's date.
    const std::int64_t manual = row("2024-03-10", -2500, "manual");
    row("2024-03-12", -2500, "csv:card.csv", manual);
    // The family counts on 2024-03-12, the date of the import inserted first, and not on this
    // import's earlier posting date. The two windows around these days below pin that down.
    row("2024-03-11", -2500, "ofx:card.qfx", manual);
    // A chain of links is one family with the counted row.
    const std::int64_t counted = row("2024-03-05", -1000, "csv:card.csv");
    const std::int64_t linked = row("2024-03-06", -1000, "ofx:card.qfx", counted);
    // This row links to a row that is itself a link, so a lookup that follows a single step would
    // miss that it belongs to the family of 2024-03-05.
    row("2024-03-07", -1000, "ofx:other.qfx", linked);
    // Pending rows and other accounts never count.
    row("2024-03-15", -700, "csv:card.csv", std::nullopt, "pending");
    row("2024-03-15", -800, "csv:bank.csv", std::nullopt, "cleared", "Checking");
    // A copy in this account of a row counted elsewhere counts here.
    const std::int64_t elsewhere =
        row("2024-03-20", -300, "csv:bank.csv", std::nullopt, "cleared", "Checking");
    // The linked row is in Checking, so dropping this copy as a duplicate would leave the card's
    // statement short by 300.
    row("2024-03-21", -300, "csv:card.csv", elsewhere);
    ledger.commit();

    // March adds up to -2500 for the manual family, -1000 for the chain and -300 for the copy,
    // which gives -3800.
    EXPECT_EQ(statement_activity(ledger.db(), card, "2024-03-01", "2024-03-31"), -3800);
    EXPECT_EQ(statement_activity(ledger.db(), card, "2024-04-01", "2024-04-30"), -4000);
    EXPECT_EQ(statement_activity(ledger.db(), card, "2024-03-12", "2024-03-12"), -2500);
    EXPECT_EQ(statement_activity(ledger.db(), card, "2024-03-10", "2024-03-11"), 0);
    EXPECT_EQ(statement_activity(ledger.db(), card, "2024-03-06", "2024-03-07"), 0)
        << "the chain counts on the counted row's date";
}

// Both accounts get the same two rows, an activity of -4000 + 10000 = 6000, so the account type
// alone decides the direction in which the expected balance moves.
TEST(StatementReconciliation, ADebtsBalanceFallsWithMoneyInAndAnAssetsRises) {
    Ledger ledger;
    const std::int64_t card = ledger.account("Credit card", "liability");
    const std::int64_t checking = ledger.account("Checking");
    for (const char* account : {"Credit card", "Checking"}) {
        ledger.txn({.posted_date = "2024-03-04", .amount_cents = -4000, .account = account});
        ledger.txn({.posted_date = "2024-03-20", .amount_cents = 10000, .account = account});
    }
    ledger.commit();
    // Money paid into a debt lowers it: 10000 - 6000 = 4000, which equals the closing balance. The
    // zero difference and the coverage up to the period end are what let this be saved as
    // reconciled.
    const auto saved = save_statement_reconciliation(ledger.db(), card, "2024-03-01", "2024-03-31",
                                                     "2024-03-31", 10000, 4000, "reconciled");
    EXPECT_EQ(saved.expected_balance_cents, 4000);
    EXPECT_EQ(saved.row.integer("activity_cents"), 6000);
    EXPECT_EQ(saved.row.integer("difference_cents"), 0);
    // No source is passed above, so this is the default for direct calls; the web form stores a
    // different text.
    EXPECT_EQ(saved.row.text("source"), "manual");

    // For the asset 10000 + 6000 = 16000 is expected and 15000 is stated, a difference of -1000. A
    // draft may be saved with a gap and without a coverage date, which is then stored as null.
    const auto asset = save_statement_reconciliation(
        ledger.db(), checking, "2024-03-01", "2024-03-31", std::nullopt, 10000, 15000, "draft");
    EXPECT_EQ(asset.expected_balance_cents, 16000);
    EXPECT_EQ(asset.row.integer("difference_cents"), -1000);
    EXPECT_TRUE(asset.row["imported_through"].is_null());
}

// A statement with several faults reports the first one in a fixed order: account, dates, date
// order, status, sign of the balances, then the two conditions for reconciled.
TEST(StatementReconciliation, RefusalsComeInTheirOrder) {
    Ledger ledger;
    const std::int64_t card = ledger.account("Card");
    ledger.txn({.posted_date = "2024-03-04", .amount_cents = -1230, .account = "Card"});
    ledger.commit();
    struct Case {
        std::int64_t account;
        const char* start;
        const char* end;
        std::optional<std::string_view> through;
        std::int64_t opening;
        std::int64_t closing;
        const char* status;
        const char* sentence;
    };
    // The early cases carry later faults on purpose. The first has an unknown account, dates that
    // don't parse, a negative opening and a bogus status, and still must name the account; each
    // following group repairs the fault just reported. Near the end, opening 0 with activity -1230
    // expects -1230, so closing at 0 leaves +12.30. Opening at 1230 closes that gap, which lets
    // the coverage check be reached with a date one day short and with none.
    const Case cases[] = {
        {999, "x", "x", std::nullopt, -1, 0, "bogus", "That account no longer exists."},
        {card, "2024-02-30", "2024-03-31", std::nullopt, -1, 0, "bogus",
         "Statement and coverage dates must be valid dates."},
        {card, "2024-03-01", "2024-03-31", "31/03/2024", -1, 0, "bogus",
         "Statement and coverage dates must be valid dates."},
        {card, "2024-04-01", "2024-03-31", std::nullopt, -1, 0, "bogus",
         "Statement start must be on or before its end date."},
        {card, "2024-03-01", "2024-03-31", std::nullopt, -1, 0, "bogus",
         "Choose a valid reconciliation status."},
        {card, "2024-03-01", "2024-03-31", std::nullopt, -1, 0, "draft",
         "Statement balances cannot be negative."},
        {card, "2024-03-01", "2024-03-31", "2024-03-31", 0, 0, "reconciled",
         "This statement is not reconciled; the unexplained difference is +12.30."},
        {card, "2024-03-01", "2024-03-31", "2024-03-30", 1230, 0, "reconciled",
         "Reconciled statements must be imported through the statement end date."},
        {card, "2024-03-01", "2024-03-31", std::nullopt, 1230, 0, "reconciled",
         "Reconciled statements must be imported through the statement end date."},
        {card, "2024-03-01", "2024-03-31", std::nullopt, 0, 0, "waived", "(accepted)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] {
                      save_statement_reconciliation(ledger.db(), c.account, c.start, c.end,
                                                    c.through, c.opening, c.closing, c.status);
                  }),
                  c.sentence)
            << "input: " << c.start << " to " << c.end << " through "
            << c.through.value_or("(none)") << " " << c.opening << "/" << c.closing << " "
            << c.status;
    }
    // The waived case is the one accepted input, so the table holds a single row and the query
    // needs no filter. Its difference is 0 - (0 - 1230) = 1230.
    EXPECT_EQ(ledger.db()
                  .scalar("SELECT difference_cents FROM account_statement_reconciliations")
                  .as_int(),
              1230)
        << "the waived statement keeps its difference";
}

// Opening and activity each fit in 64 bits, but 9000000000000000000 + 900000000000000000 exceeds
// the largest value, 9223372036854775807. Wrapping would store a negative expectation, so the save
// has to be refused before a row is written.
TEST(StatementReconciliation, AnExpectationBeyondTheStoredRangeIsRefusedNotWrapped) {
    Ledger ledger;
    const std::int64_t savings = ledger.account("Savings");
    ledger.txn(
        {.posted_date = "2024-03-04", .amount_cents = 900000000000000000, .account = "Savings"});
    ledger.commit();
    EXPECT_EQ(refusal([&] {
                  save_statement_reconciliation(ledger.db(), savings, "2024-03-01", "2024-03-31",
                                                std::nullopt, 9000000000000000000, 0, "draft");
              }),
              "That dollar amount is outside the supported range.");
    EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM account_statement_reconciliations"), 0);
}

// Sums of stored amounts can leave the 64-bit range even when each row fits. Activity is therefore
// compared as Int128, saving refuses such a period, and the page that recomputes old statements
// must still render.
TEST(StatementReconciliation, ActivityPastSixtyFourBitsStaysExactAndNoPageFailsOnIt) {
    Ledger ledger;
    const std::int64_t savings = ledger.account("Savings", "asset", "2024-03-01");
    ledger.txn(
        {.posted_date = "2024-03-04", .amount_cents = 9223372036854775807, .account = "Savings"});
    ledger.txn({.posted_date = "2024-03-05", .amount_cents = 100, .account = "Savings"});
    // A statement saved before the second row arrived; the month-close walk recomputes it.
    ledger.db().execute(R"sql(
        INSERT INTO account_statement_reconciliations (account_id, period_start, period_end,
            imported_through, opening_balance_cents, closing_balance_cents, activity_cents,
            difference_cents, status, source)
        VALUES (:account, '2024-03-01', '2024-03-31', '2024-03-31', 0, 9223372036854775807,
                9223372036854775807, 0, 'reconciled', 'manual statement'))sql",
                        {{":account", savings}});
    ledger.commit();

    // Widening before the addition matters: in 64-bit arithmetic the expected value itself would
    // overflow, which is undefined for signed integers.
    EXPECT_TRUE(statement_activity(ledger.db(), savings, "2024-03-01", "2024-03-31") ==
                static_cast<Int128>(9223372036854775807) + 100);
    EXPECT_EQ(refusal([&] {
                  save_statement_reconciliation(ledger.db(), savings, "2024-03-01", "2024-03-31",
                                                std::nullopt, 0, 0, "draft");
              }),
              "That dollar amount is outside the supported range.");
    auto client = ledger.profile().client();
    const auto page = client.get("/accounts?view=reconciliation");
    EXPECT_EQ(page.status, 200);
    // Recomputing adds the second row, so the saved statement is now off by 100 cents and counts
    // as a gap despite its stored difference of 0.
    EXPECT_THAT(page.body, ::testing::HasSubstr("1 account statement gap"));
}

// A statement is identified by its account and end date: saving with the same end updates the row,
// a new end creates another. Each save reopens the closed months touched by the period before and
// after the change.
TEST(StatementReconciliation, SavingAgainReopensTheMonthsOfTheOldAndTheNewPeriod) {
    Ledger ledger;
    const std::int64_t card = ledger.account("Card");
    ledger.commit();
    const auto first = save_statement_reconciliation(ledger.db(), card, "2024-03-05", "2024-03-31",
                                                     std::nullopt, 0, 0, "draft");
    for (const char* month : {"2024-01", "2024-02", "2024-03", "2024-04"}) ledger.close(month);
    ledger.commit();

    const auto second =
        save_statement_reconciliation(ledger.db(), card, "2024-02-25", "2024-03-31", std::nullopt,
                                      0, 0, "waived", "manual", "  moved start ");
    // The end date is unchanged, so the id stays and just the start moves. February is reopened by
    // the new start and March by both periods, while January and April lie outside and stay
    // closed.
    EXPECT_EQ(second.row.integer("id"), first.row.integer("id"));
    EXPECT_EQ(second.row.text("notes"), "moved start");
    EXPECT_EQ(ledger.closed_months(), "2024-01 2024-04");

    // Moving the start back again still reopens February, which the old period reached.
    ledger.close("2024-02");
    save_statement_reconciliation(ledger.db(), card, "2024-03-10", "2024-03-31", std::nullopt, 0, 0,
                                  "draft");
    // The new period begins on 2024-03-10, so February can be reopened here solely because the
    // stored start was 2024-02-25. Looking at the new dates alone would leave it closed.
    EXPECT_EQ(ledger.closed_months(), "2024-01 2024-04");

    // A different end date makes this a second statement, which reopens April and leaves the first
    // row as it is.
    save_statement_reconciliation(ledger.db(), card, "2024-04-01", "2024-04-30", std::nullopt, 0, 0,
                                  "draft");
    EXPECT_EQ(ledger.closed_months(), "2024-01");
    EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM account_statement_reconciliations"), 2);
    EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = "
                           "'statement_reconciliation' AND action = 'created'"),
              2);
    // Four saves give two created and two updated entries; the details hold the account's name.
    EXPECT_EQ(
        ledger.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = "
                     "'statement_reconciliation' AND action = 'updated' AND details = 'Card'"),
        2);
}

// The form stores balances as magnitudes, fills in a missing status and passes refusals back as
// flash messages.
TEST(StatementReconciliation, TheFormTakesMagnitudesAndRefusesBlankBalances) {
    Ledger ledger;
    const std::int64_t card = ledger.account("Card", "liability");
    ledger.txn({.posted_date = "2024-03-04", .amount_cents = -4000, .account = "Card"});
    ledger.commit();
    auto client = ledger.profile().client();
    client.get("/accounts?view=reconciliation");
    const std::string path = "/accounts/" + std::to_string(card) + "/statements";
    // The minus sign on the opening balance is dropped, giving 10000. For this liability the
    // charge of -4000 raises the debt to 14000, which matches the closing 140.00 and allows
    // reconciled.
    const web::Fields form = {{"period_start", "2024-03-01"},     {"period_end", "2024-03-31"},
                              {"opening_balance", "-$100.00"},    {"closing_balance", "140.00"},
                              {"imported_through", "2024-03-31"}, {"status", "reconciled"},
                              {"notes", "March statement"}};
    auto res = client.post(path, form);
    EXPECT_EQ(res.header("Location"), STATEMENTS);
    EXPECT_EQ(only_flash(client.follow(res)), "success: Statement reconciliation saved.");
    const auto row = *ledger.db().query_one("SELECT * FROM account_statement_reconciliations");
    EXPECT_EQ(row.integer("opening_balance_cents"), 10000);
    EXPECT_EQ(row.text("status"), "reconciled");
    EXPECT_EQ(row.text("source"), "manual statement");

    web::Fields blank = form;
    // The key is erased first because emplacing onto an existing key would not replace its value.
    blank.erase("closing_balance");
    // A blank amount is an error and not zero; otherwise a forgotten closing balance would be
    // saved as a real figure.
    blank.emplace("closing_balance", " ");
    blank.erase("status");
    res = client.post(path, blank);
    EXPECT_EQ(only_flash(client.follow(res)), "error: Enter a valid dollar amount.");

    web::Fields draft = form;
    draft.erase("status");
    draft.erase("imported_through");
    draft.emplace("imported_through", "");
    // Neither a status nor a coverage date is given. The missing status becomes draft, which needs
    // no coverage, so the save succeeds.
    EXPECT_EQ(only_flash(client.follow(client.post(path, draft))),
              "success: Statement reconciliation saved.");
    EXPECT_EQ(ledger.db().scalar("SELECT status FROM account_statement_reconciliations").as_text(),
              "draft");
    EXPECT_EQ(only_flash(client.follow(client.post("/accounts/999/statements", form))),
              "error: That account no longer exists.");
}
