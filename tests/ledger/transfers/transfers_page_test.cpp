/*
 * Sends the transfer forms through a test client and checks the three things an owner would
 * notice: where the redirect leads, which message the next page shows, and which groups end up in
 * the database. Rows are seeded through Ledger and committed before a request is sent, since
 * uncommitted rows are visible only to the connection that wrote them. Tests that post load a page
 * with the same client first. The test of the section's contents works without requests: it builds
 * the view data directly and renders the partial template from it.
 */
#include "ledger/transfers/transfers_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ledger/transfers/transfers_support.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;
using ::testing::Not;
using transfer_tests::Ledger;

namespace {

// Where the actions redirect when no return address applies. The fragment matches the id that the
// rendered section carries.
constexpr const char* SECTION = "/accounts?view=reconciliation#transfer-pairing";

// Builds the whole element rather than the bare sentence, so a right sentence shown under the
// wrong category still fails the check.
std::string flash(const std::string& category, const std::string& message) {
    return "<p class=\"flash flash-" + category + "\">" + message + "</p>";
}

// The flashes the session holds, as the next page shows them.
std::string next_page(TestClient& client) { return client.get("/").body; }

// Row ids, not amounts: out is the row with the negative amount, in the one with the positive
// amount.
struct Pair {
    std::int64_t out;
    std::int64_t in;
};

// Needs the accounts from with_accounts, which it finds by name. Both rows share one date, and the
// braced list is evaluated left to right, so the outflow is inserted first and the inflow gets the
// higher id. The section test depends on that when it expects the inflow to lead.
Pair seed_pair(Ledger& l, std::int64_t cents, const std::string& date = "2026-03-03") {
    const auto checking = l.db->scalar("SELECT id FROM accounts WHERE name = 'Checking'");
    const auto savings = l.db->scalar("SELECT id FROM accounts WHERE name = 'Savings'");
    return {l.row(date, -cents, checking.as_int()), l.row(date, cents, savings.as_int())};
}

// Creates the two accounts that seed_pair looks up, and hands back the same ledger rather than a
// copy.
Ledger& with_accounts(Ledger& l) {
    l.account("Checking");
    l.account("Savings", "savings");
    return l;
}

// Gives 0 for a row that is still free and 1 for a row that was paired or marked external.
std::int64_t groups_of(Ledger& l, std::int64_t id) {
    return l.db
        ->scalar("SELECT COUNT(*) FROM transfer_group_members WHERE transaction_id = :id",
                 {{":id", id}})
        .as_int();
}

}  // namespace

TEST(TransfersPage, PairGoesBackToTheFormsSafeReturnAddressOrTheTransferSection) {
    struct Case {
        std::optional<std::string> return_to;
        std::string location;
    };
    // A blank or unsafe address falls back to the quality inbox, where such forms come from;
    // a form without one goes to the section.
    const Case cases[] = {
        {std::nullopt, SECTION},
        {"/quality?kind=transfers#inbox", "/quality?kind=transfers#inbox"},
        {"//evil.example/steal", "/quality"},
        {"https://evil.example/", "/quality"},
        {"/a\\b", "/quality"},
        {"", "/quality"},
    };
    Ledger l;
    with_accounts(l);
    std::vector<Pair> pairs;
    // Each case needs a pair of its own, because a row that is already in a group is refused. The
    // amounts run from 100 to 105 cents, so no two pairs share one.
    for (std::size_t i = 0; i < std::size(cases); ++i) pairs.push_back(seed_pair(l, 100 + i));
    l.commit();
    auto client = l.profile.client();
    client.get("/");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Two entries under the same name, the way a form sends both chosen rows.
        web::Fields form = {{"transaction_id", std::to_string(pairs[i].out)},
                            {"transaction_id", std::to_string(pairs[i].in)}};
        // A missing field and a blank one are different cases: without the field the redirect goes
        // to the section, with an empty value it goes to the quality inbox.
        if (cases[i].return_to) form.emplace("return_to", *cases[i].return_to);
        const auto res = client.post("/transfers/pair", form);
        const std::string input = cases[i].return_to.value_or("(none)");
        EXPECT_EQ(res.status, 302) << "input: " << input;
        EXPECT_EQ(res.header("Location"), cases[i].location) << "input: " << input;
        // The pair is saved even when the return address is turned down; the address affects
        // nothing but the redirect.
        EXPECT_EQ(groups_of(l, pairs[i].out), 1) << "input: " << input;
    }
    EXPECT_THAT(next_page(client),
                HasSubstr(flash("success",
                                "Transfer relationship saved; neither side counts as spending or "
                                "income.")));
    EXPECT_EQ(client.get("/accounts?view=reconciliation").status, 200)
        << "the fallback is a page that is served";
}

TEST(TransfersPage, ExternalFormMakesAOneSidedGroupWithItsNotes) {
    Ledger l;
    const auto row = l.row("2026-03-03", -2500, l.account("Checking"));
    l.commit();
    auto client = l.profile.client();
    client.get("/");
    // One id together with the external field asks for a one-sided group. The blanks around the
    // notes are there to show that they are trimmed before storing.
    client.post(
        "/transfers/pair",
        {{"transaction_id", std::to_string(row)}, {"external", "yes"}, {"notes", " Gift "}});
    const auto group = l.db->query_one(
        "SELECT g.status, g.notes FROM transfer_groups AS g JOIN transfer_group_members AS m "
        "ON m.group_id = g.id WHERE m.transaction_id = :id",
        {{":id", row}});
    ASSERT_TRUE(group);
    EXPECT_EQ((*group)["status"].as_text(), "external");
    EXPECT_EQ((*group)["notes"].as_text(), "Gift");
}

TEST(TransfersPage, PairRefusalFlashesTheSentenceAndKeepsNothing) {
    Ledger l;
    with_accounts(l);
    const auto pair = seed_pair(l, 500);
    // Opposite in amount to the outflow, so the shared account is the one reason left to refuse
    // it.
    const auto same_account =
        l.row("2026-03-03", 500,
              l.db->scalar("SELECT id FROM accounts WHERE name = 'Checking'").as_int());
    // Two rows without an account, opposite in amount. Two missing accounts count as the same
    // account, so the pair is refused, although one such row may be paired with a row that has an
    // account.
    const auto no_account = l.row("2026-03-03", 500, std::nullopt);
    const auto other_no_account = l.row("2026-03-03", -500, std::nullopt);
    l.commit();
    struct Case {
        web::Fields form;
        const char* sentence;
    };
    const std::string out = std::to_string(pair.out);
    // An id that is not a number, or is blank, is refused as unavailable rather than dropped. Had
    // it been dropped, one side would remain and the sentence about choosing two sides would
    // appear instead, as it does in the third case.
    const Case cases[] = {
        {{{"transaction_id", out}, {"transaction_id", "abc"}},
         "One of the selected transactions is unavailable."},
        {{{"transaction_id", out}, {"transaction_id", ""}},
         "One of the selected transactions is unavailable."},
        {{{"transaction_id", out}},
         "Choose two transfer sides, or one side for an external transfer."},
        {{{"transaction_id", out}, {"transaction_id", std::to_string(same_account)}},
         "The two transfer sides must use different accounts."},
        {{{"transaction_id", std::to_string(other_no_account)},
          {"transaction_id", std::to_string(no_account)}},
         "The two transfer sides must use different accounts."},
    };
    auto client = l.profile.client();
    client.get("/");
    for (const auto& c : cases) {
        const auto res = client.post("/transfers/pair", c.form);
        EXPECT_EQ(res.header("Location"), SECTION) << "input: " << c.sentence;
        // Read after each post, so that every refusal is compared with its own sentence.
        EXPECT_THAT(next_page(client), HasSubstr(flash("error", c.sentence)))
            << "input: " << c.sentence;
    }
    // Covers all the refusals at once: not one of them left a group behind.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM transfer_groups"), 0);
}

TEST(TransfersPage, BulkConfirmationSaysHowManyPairsItConfirmed) {
    Ledger l;
    with_accounts(l);
    l.commit();
    auto client = l.profile.client();
    client.get("/");

    // There are no rows yet, so nothing can be suggested, and the result is a warning rather than
    // a success with a count of zero.
    auto res = client.post("/transfers/pair-suggestions");
    EXPECT_EQ(res.header("Location"), SECTION);
    EXPECT_THAT(next_page(client),
                HasSubstr(flash("warning", "No mutually unique transfer suggestions remain.")));

    // A single pair checks the singular wording, and this time the form's return address is
    // followed.
    seed_pair(l, 100);
    l.commit();
    res = client.post("/transfers/pair-suggestions", {{"return_to", "/quality"}});
    EXPECT_EQ(res.header("Location"), "/quality");
    EXPECT_THAT(next_page(client),
                HasSubstr(flash("success",
                                "Confirmed 1 transfer pair; those movements do not count as "
                                "spending or income.")));

    // The amounts differ from each other and the dates are a month apart, so both pairs are
    // unique. The pair confirmed before is already grouped, which is why the message says 2 and
    // not 3.
    seed_pair(l, 200, "2026-03-20");
    seed_pair(l, 300, "2026-04-20");
    l.commit();
    client.post("/transfers/pair-suggestions");
    EXPECT_THAT(next_page(client),
                HasSubstr(flash("success",
                                "Confirmed 2 transfer pairs; those movements do not count as "
                                "spending or income.")));
    // The doubled quote is SQL's way of writing one apostrophe inside a string. One pair from the
    // second request and two from the third make three groups with these notes.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM transfer_groups WHERE notes = 'Bulk-confirmed from "
                      "Quorvanta''s mutually unique transfer suggestions'"),
              3);
}

TEST(TransfersPage, MarkExternalCountsTheRowsAndFailsAsAWhole) {
    Ledger l;
    const auto checking = l.account("Checking");
    std::vector<std::string> ids;
    // Five outflows of 1 to 5 cents. The first three get marked; the last two are the fresh rows
    // in the requests that must fail.
    for (int i = 1; i <= 5; ++i) ids.push_back(std::to_string(l.row("2026-03-03", -i, checking)));
    l.commit();
    auto client = l.profile.client();
    client.get("/");

    // The form's own return address does not apply to this action.
    auto res = client.post("/transfers/mark-external",
                           {{"transaction_id", ids[0]}, {"return_to", "/quality"}});
    EXPECT_EQ(res.header("Location"), SECTION);
    EXPECT_THAT(next_page(client),
                HasSubstr(flash("success", "Marked 1 transfer as one-sided external movements.")));

    // Two rows in one request give two groups, one for each row, and the plural wording.
    client.post("/transfers/mark-external",
                {{"transaction_id", ids[1]}, {"transaction_id", ids[2]}});
    EXPECT_THAT(next_page(client),
                HasSubstr(flash("success", "Marked 2 transfers as one-sided external movements.")));

    // The fresh row comes first, so only a whole-request rollback keeps it unpaired.
    client.post("/transfers/mark-external",
                {{"transaction_id", ids[3]}, {"transaction_id", ids[0]}});
    EXPECT_THAT(next_page(client),
                HasSubstr(flash("error", "One of those transactions is already paired.")));
    // Again a good row comes first, this time followed by an id that cannot be read.
    client.post("/transfers/mark-external", {{"transaction_id", ids[4]}, {"transaction_id", "x"}});
    EXPECT_THAT(next_page(client),
                HasSubstr(flash("error", "One of the selected transactions is unavailable.")));
    client.post("/transfers/mark-external");
    EXPECT_THAT(next_page(client),
                HasSubstr(flash("error", "Select at least one one-sided transfer.")));
    // Neither fresh row may have kept a group from the request that failed after it.
    EXPECT_EQ(groups_of(l, std::stoll(ids[3])), 0);
    EXPECT_EQ(groups_of(l, std::stoll(ids[4])), 0);
    // One group from the first request and two from the second; the three failed requests add
    // none.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM transfer_groups"), 3);
}

TEST(TransfersPage, SectionShowsSuggestionsAndUnpairedRowsWithTheirForms) {
    Ledger l;
    with_accounts(l);
    const auto pair = seed_pair(l, 12345, "2026-03-10");
    // The markup characters in the name let the rendered page show whether it escapes account
    // names.
    const auto joint = l.account("Joint <A&B>");
    const auto no_account = l.row("2026-03-09", -999, std::nullopt, "ZELLE TO JOHN");
    l.row("2026-03-08", -777, joint);
    // Old rows that overflow the list. With the pair, the row without an account and the joint row
    // there are 84 unpaired transfers, of which the view carries 80. None of the fillers can be
    // suggested, since they have no account.
    for (int i = 0; i < 80; ++i) l.row("2025-01-01", -(i + 1), std::nullopt);

    const auto view = ledger::transfer_pairing_view(*l.db);
    ASSERT_EQ(view["transfer_suggestions"].size(), 1u);
    const auto& suggestion = view["transfer_suggestions"][0];
    // Left is the row the suggestion walk reached first. Both rows have the same date, so the
    // higher id leads, and that is the inflow.
    EXPECT_EQ(suggestion["left"]["id"], pair.in);
    EXPECT_EQ(suggestion["right"]["id"], pair.out);
    EXPECT_EQ(suggestion["right"]["account_name"], "Checking");
    // These two keys follow the sign of the amount, so they hold whichever row is on the left.
    EXPECT_EQ(suggestion["outflow"]["id"], pair.out);
    EXPECT_EQ(suggestion["inflow"]["id"], pair.in);
    EXPECT_EQ(suggestion["amount"], "$123.45");
    EXPECT_EQ(suggestion["day_difference"], 0);
    // Newest first: the pair of 2026-03-10 takes places 0 and 1 with the higher id ahead, and the
    // row of 2026-03-09 comes at 2. A suggested pair stays in this list until it is confirmed.
    ASSERT_EQ(view["unmatched_transfers"].size(), 80u);
    EXPECT_EQ(view["unmatched_transfers"][0]["id"], pair.in);
    EXPECT_EQ(view["unmatched_transfers"][2]["id"], no_account);
    EXPECT_EQ(view["unmatched_transfers"][2]["account_display"], "No account");
    EXPECT_EQ(view["unmatched_transfers"][2]["amount_display"], "-$9.99");

    nlohmann::json page = view;
    // The template is rendered without a request here, so the test has to supply the token that
    // the forms must carry.
    page["csrf_token"] = "token-123";
    const std::string html =
        l.profile.app().renderer().render("partials/transfer_pairing.html", page);
    const std::string in = std::to_string(pair.in);
    const std::string out = std::to_string(pair.out);
    // The pair's ids must appear as hidden fields of a form, while the row without an account is
    // looked for by name and value alone, whatever kind of input holds it.
    for (const std::string& part : {
             std::string("id=\"transfer-pairing\""),
             std::string("<input type=\"hidden\" name=\"csrf_token\" value=\"token-123\">"),
             std::string("action=\"/transfers/pair\""),
             std::string("action=\"/transfers/pair-suggestions\""),
             std::string("formaction=\"/transfers/mark-external\""),
             "<input type=\"hidden\" name=\"transaction_id\" value=\"" + in + "\">",
             "<input type=\"hidden\" name=\"transaction_id\" value=\"" + out + "\">",
             "name=\"transaction_id\" value=\"" + std::to_string(no_account) + "\"",
             std::string("Joint &lt;A&amp;B&gt;"),
         }) {
        EXPECT_NE(html.find(part), std::string::npos) << "input: " << part;
    }
    // A row without an account can be chosen like any other.
    EXPECT_THAT(html, Not(HasSubstr("disabled")));
    // No address was put into the view data, so the check stops at the opening quote and says
    // nothing about the value.
    EXPECT_THAT(html, HasSubstr("name=\"return_to\" value=\""));
    EXPECT_THAT(html, Not(HasSubstr("<A&B>")));
    // The outflow reads first, whichever row the walk led with.
    EXPECT_LT(html.find("<span class=\"transfer-side\">Checking"),
              html.find("<span class=\"transfer-side\">Savings"));
}

TEST(TransfersPage, TheAccountsReconciliationViewCarriesTheSection) {
    Ledger l;
    with_accounts(l);
    const auto pair = seed_pair(l, 4200, "2026-03-10");
    l.db->commit();
    auto client = l.profile.client();
    const auto page = client.get("/accounts?view=reconciliation");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"transfer-pairing\""), std::string::npos);
    // The section is fed from the database on the real page too: the seeded outflow can be chosen
    // there.
    EXPECT_NE(page.body.find("name=\"transaction_id\" value=\"" + std::to_string(pair.out) + "\""),
              std::string::npos);
    // Pairing from the page comes back to the section.
    const auto res = client.post("/transfers/pair", {{"transaction_id", std::to_string(pair.in)},
                                                     {"transaction_id", std::to_string(pair.out)}});
    EXPECT_EQ(res.status, 302);
    // The inflow was sent first this time; the order of the two ids does not matter for pairing.
    EXPECT_EQ(groups_of(l, pair.in), 1);
}
