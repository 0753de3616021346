// Editing, deleting and restoring transactions through the page: the soft-duplicate and split
// refusals, the transfer-pair invariant and the records each change leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ledger/transactions/transactions_fixture.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::testing_support;

namespace {

/// The edit form as the page fills it for a row, with some fields changed.
web::Fields edit_form(Db& db, std::int64_t id, const web::Fields& changes = {}) {
    // The left joins keep the row when it has no category or account. The id must exist, because
    // the result is dereferenced without a check.
    const auto row = db.query_one(R"sql(
        SELECT t.*, c.name AS category, a.name AS account FROM transactions AS t
        LEFT JOIN categories AS c ON c.id = t.category_id
        LEFT JOIN accounts AS a ON a.id = t.account_id WHERE t.id = :id)sql",
                                  {{":id", id}});
    // The form holds the amount without its sign and gives the sign as a direction, so the two are
    // separated here. A zero amount comes out as income.
    const std::int64_t cents = (*row)["amount_cents"].as_int();
    const std::int64_t magnitude = cents < 0 ? -cents : cents;
    // Cents below ten need the extra "0": 1205 gives "12", "." and "05", where plain joining would
    // give "12.5". Values are read from the database at the time of the call, so a form built
    // after an edit already holds the edited values.
    web::Fields fields = {
        {"merchant", (*row)["merchant"].as_text()},
        {"posted_date", (*row)["posted_date"].as_text()},
        {"amount", std::to_string(magnitude / 100) + "." + (magnitude % 100 < 10 ? "0" : "") +
                       std::to_string(magnitude % 100)},
        {"direction", cents < 0 ? "expense" : "income"},
        {"category", (*row)["category"].as_text()},
        {"account", (*row)["account"].as_text()},
        {"status", (*row)["status"].as_text()},
        {"reporting_kind", (*row)["reporting_kind"].as_text()},
        {"notes", (*row)["notes"].as_text()}};
    // Erasing first makes a change replace the field instead of adding a second one with the same
    // name. Names that the base form lacks, such as return_to or retirement_excluded, are simply
    // added.
    for (const auto& [name, value] : changes) {
        fields.erase(name);
        fields.emplace(name, value);
    }
    return fields;
}

// Labels a failing case by its changed fields, since the cases below have no names of their own.
std::string describe(const web::Fields& changes) {
    std::string out;
    for (const auto& [k, v] : changes) out += k + "=" + v + " ";
    return out.empty() ? "(no change)" : out;
}

}  // namespace

TEST(TransactionsEdit, WritesTheFormKeepsSourceAndRecordsACategoryChange) {
    TestProfile profile;
    auto db = profile.db();
    // The raw description and the source are not among the form's fields, so they must come
    // through the edit unchanged. The exclusion flag starts at 1 to show that saving a row that is
    // not a transfer resets it to 0.
    const auto id = seed(*db, {.merchant = "SQ *CORNER",
                               .raw_description = "SQ *CORNER 1234",
                               .source = "csv:bank.csv",
                               .excluded_from_reports = 1});
    db->commit();
    auto client = profile.client();
    client.get("/transactions");
    const auto res = client.post("/transactions/" + std::to_string(id) + "/edit",
                                 edit_form(*db, id,
                                           {{"merchant", "Corner Shop"},
                                            {"posted_date", "2024-03-07"},
                                            {"amount", "14.00"},
                                            {"category", "Groceries"},
                                            {"account", "Joint"},
                                            {"notes", "weekly"},
                                            {"status", "pending"},
                                            {"retirement_excluded", "yes"},
                                            {"return_to", "/transactions?month=2024-03"}}));
    // The redirect goes to the return_to value from the form, filter included, so the user lands
    // back on the same list.
    EXPECT_EQ(res.header("Location"), "/transactions?month=2024-03");
    EXPECT_EQ(only_flash(client.follow(res)), "success: Transaction updated.");

    const auto row = db->query_one("SELECT * FROM transactions WHERE id = :id", {{":id", id}});
    EXPECT_EQ((*row)["merchant"].as_text(), "Corner Shop");
    EXPECT_EQ((*row)["posted_date"].as_text(), "2024-03-07");
    // The form sent "14.00" and left the direction as edit_form had filled it from the row, so a
    // negative amount here shows that direction and magnitude were joined again.
    EXPECT_EQ((*row)["amount_cents"].as_int(), -1400);
    EXPECT_EQ((*row)["category_id"].as_int(), category_id(*db, "Groceries"));
    // The account is looked up by name after the post, so the check does not depend on whether
    // "Joint" existed before it.
    EXPECT_EQ((*row)["account_id"].as_int(),
              db->scalar("SELECT id FROM accounts WHERE name = 'Joint'").as_int());
    EXPECT_EQ((*row)["notes"].as_text(), "weekly");
    EXPECT_EQ((*row)["status"].as_text(), "pending");
    EXPECT_EQ((*row)["retirement_excluded"].as_int(), 1);
    EXPECT_EQ((*row)["excluded_from_reports"].as_int(), 0);  // only transfers stay excluded
    EXPECT_EQ((*row)["raw_description"].as_text(), "SQ *CORNER 1234");
    EXPECT_EQ((*row)["source"].as_text(), "csv:bank.csv");

    const auto events = db->query(
        "SELECT action, score, details FROM reconciliation_events WHERE transaction_id = :id",
        {{":id", id}});
    // Several fields changed in this one save, but just the category change is recorded as a
    // reconciliation event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"].as_text(), "category_manual");
    EXPECT_EQ(events[0]["score"].as_int(), 100);
    EXPECT_EQ(events[0]["details"].as_text(), "Category changed in the transaction editor");

    const auto audit =
        db->query_one("SELECT before_json, after_json FROM audit_log WHERE action = 'updated'");
    ASSERT_TRUE(audit);
    // Each side of the audit row is a JSON snapshot that holds the merchant, so the old name can
    // still be read after the edit.
    EXPECT_EQ(nlohmann::json::parse((*audit)["before_json"].as_text())["merchant"], "SQ *CORNER");
    EXPECT_EQ(nlohmann::json::parse((*audit)["after_json"].as_text())["merchant"], "Corner Shop");

    // Saving again with the same category writes no second event.
    const auto again = client.post("/transactions/" + std::to_string(id) + "/edit",
                                   edit_form(*db, id, {{"notes", "changed"}}));
    EXPECT_EQ(only_flash(client.follow(again)), "success: Transaction updated.");
    // The second form was rebuilt from the edited row and so carries Groceries again. The event
    // depends on the category differing from the stored one, not on the field being sent.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM reconciliation_events").as_int(), 1);
}

// A duplicate link ties down date, merchant and amount on both of its ends, while a split ties
// down just the amount. Fields outside those, such as notes or category, stay open to editing.
TEST(TransactionsEdit, LinkedDuplicatesAndSplitsRefuseChangesToWhatTheyDependOn) {
    const char* const DUPLICATE =
        "error: Restore this linked duplicate before changing its date, merchant, or amount.";
    const char* const CANONICAL =
        "error: Restore or review linked duplicate records before changing this transaction's "
        "date, merchant, or amount.";
    const char* const SPLIT =
        "error: Update or remove this transaction's category split before changing its amount.";
    const char* const UPDATED = "success: Transaction updated.";
    // The row ids differ from case to case, so the table names a role and the loop turns it into
    // an id after seeding.
    enum Target { DUPLICATE_ROW, CANONICAL_ROW, SPLIT_ROW };
    struct Case {
        Target target;
        web::Fields changes;
        const char* flash;
    };
    // A changed direction is refused like a changed amount, because it flips the sign of the
    // stored value. The merchant is refused for the canonical row but allowed for the split row,
    // whose parts depend on the total and not on the name.
    const Case cases[] = {
        {DUPLICATE_ROW, {{"posted_date", "2024-03-06"}}, DUPLICATE},
        {DUPLICATE_ROW, {{"merchant", "Other"}}, DUPLICATE},
        {DUPLICATE_ROW, {{"amount", "12.51"}}, DUPLICATE},
        {DUPLICATE_ROW, {{"direction", "income"}}, DUPLICATE},
        {DUPLICATE_ROW, {{"notes", "seen twice"}}, UPDATED},
        {CANONICAL_ROW, {{"amount", "1.00"}}, CANONICAL},
        {CANONICAL_ROW, {{"merchant", "Renamed"}}, CANONICAL},
        {CANONICAL_ROW, {{"category", "Groceries"}}, UPDATED},
        {SPLIT_ROW, {{"amount", "49.99"}}, SPLIT},
        {SPLIT_ROW, {{"merchant", "Warehouse Club"}}, UPDATED},
    };
    TestProfile profile;
    auto db = profile.db();
    auto client = profile.client();
    client.get("/transactions");
    for (const auto& c : cases) {
        // Accepted edits alter the rows, and the audit check below counts rows across the whole
        // table, so each case needs a fresh ledger.
        reset_ledger(*db);
        const auto canonical = seed(*db, {});
        const auto duplicate = seed(*db, {.duplicate_of_id = canonical});
        const auto split = seed(*db, {.merchant = "Costco", .amount_cents = -5000});
        // The parts add up to the -5000 of the split row. They are inserted directly because
        // save_transaction_splits would write an audit row of its own, which the count of zero
        // below would pick up.
        for (const auto cents : {-3000, -2000}) {
            db->execute(R"sql(
                INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
                VALUES (:t, :c, :a))sql",
                        {{":t", split}, {":c", category_id(*db, "Groceries")}, {":a", cents}});
        }
        db->commit();
        const std::int64_t id = c.target == DUPLICATE_ROW   ? duplicate
                                : c.target == CANONICAL_ROW ? canonical
                                                            : split;
        const auto res = client.post("/transactions/" + std::to_string(id) + "/edit",
                                     edit_form(*db, id, c.changes));
        EXPECT_EQ(only_flash(client.follow(res)), c.flash)
            << "target " << c.target << ", input: " << describe(c.changes);
        // The conversion to std::string makes this compare text; two const char* values would be
        // compared as addresses.
        if (std::string(c.flash) != UPDATED) {
            // A refused edit must leave no audit row at all, which also shows that it stopped
            // before recording anything.
            EXPECT_EQ(db->scalar(NOT_STARTUP_AUDIT_ROWS).as_int(), 0)
                << "target " << c.target << ", input: " << describe(c.changes);
        }
    }
}

// A transfer group stays valid as long as its two sides still match. Editing the account, the
// amount or the reporting kind breaks the match and removes the whole group, while notes and date
// can change freely in these cases.
TEST(TransactionsEdit, ChangingAPairingInvariantTakesTheTransferGroupApart) {
    struct Case {
        web::Fields changes;
        bool group_kept;
    };
    // The third case sets the kind to "auto" together with the category "Transfers", and the pair
    // is kept. With "499.00" the edited side becomes -49900, which no longer offsets the 50000 on
    // the other side.
    const Case cases[] = {
        {{{"notes", "moved to savings"}}, true},
        {{{"posted_date", "2024-03-08"}}, true},
        {{{"category", "Transfers"}, {"reporting_kind", "auto"}}, true},
        {{{"account", "Brokerage"}}, false},
        {{{"amount", "499.00"}}, false},
        {{{"reporting_kind", "expense"}}, false},
    };
    TestProfile profile;
    auto db = profile.db();
    auto client = profile.client();
    client.get("/transactions");
    for (const auto& c : cases) {
        reset_ledger(*db);
        const auto out = seed(
            *db,
            {.merchant = "Transfer to savings", .amount_cents = -50000, .account = "Checking"});
        // The incoming side is dated in April while the edited side is in March. The two months
        // have to differ for the check on the reopened month to say anything about the other side.
        const auto in = seed(*db, {.posted_date = "2024-04-01",
                                   .merchant = "Transfer from checking",
                                   .amount_cents = 50000,
                                   .account = "Savings"});
        const auto group = pair_rows(*db, {out, in});
        // April alone is marked as reconciled. Since the edited row is not in April, the mark can
        // disappear just through the removal of the group.
        db->execute("INSERT INTO month_reconciliations (month) VALUES ('2024-04')");
        db->commit();
        const auto res = client.post("/transactions/" + std::to_string(out) + "/edit",
                                     edit_form(*db, out, c.changes));
        EXPECT_EQ(only_flash(client.follow(res)), "success: Transaction updated.")
            << "input: " << describe(c.changes);
        const auto members = db->scalar("SELECT COUNT(*) FROM transfer_group_members").as_int();
        // This looks for an audit row about a group regardless of its action, so the kept cases
        // show that nothing was recorded about the group at all.
        const auto removal = db->query_one(
            "SELECT entity_id, details FROM audit_log WHERE entity_type = 'transfer_group'");
        if (c.group_kept) {
            EXPECT_EQ(members, 2) << "input: " << describe(c.changes);
            EXPECT_FALSE(removal) << "input: " << describe(c.changes);
        } else {
            EXPECT_EQ(members, 0) << "input: " << describe(c.changes);
            // Removing the members is not enough; the group row has to go too, or an empty group
            // would remain.
            EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM transfer_groups").as_int(), 0);
            // The removal is dereferenced next, so a missing row has to stop the test here. That
            // ends the remaining cases as well.
            ASSERT_TRUE(removal) << "input: " << describe(c.changes);
            EXPECT_EQ((*removal)["entity_id"].as_text(), std::to_string(group));
            // The details name the edited row and the entity id names the group, so the trail
            // leads from the removed group back to the edit that caused it.
            EXPECT_EQ((*removal)["details"].as_text(),
                      "Transaction " + std::to_string(out) + " changed a pairing invariant");
            // The other side's month is reopened with the group; the sides keep their kind.
            EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM month_reconciliations").as_int(), 0)
                << "input: " << describe(c.changes);
            // The untouched side is still a transfer after losing its partner; taking the group
            // apart does not send it back to income.
            EXPECT_EQ(
                db->scalar("SELECT reporting_kind FROM transactions WHERE id = :id", {{":id", in}})
                    .as_text(),
                "transfer");
        }
    }
}

TEST(TransactionsEdit, AnUnknownRowAnswersNotFound) {
    TestProfile profile;
    auto client = profile.client();
    client.get("/transactions");
    web::Fields form = {{"merchant", "x"}, {"posted_date", "2024-03-05"}, {"amount", "1"}};
    // The three actions share one form and an id that no row has. They must answer with 404 and
    // not with the redirect and error message used for a refused change to an existing row.
    for (const char* action : {"edit", "delete", "restore-duplicate"}) {
        EXPECT_EQ(client.post(std::string("/transactions/999/") + action, form).status, 404)
            << "action: " << action;
    }
}

// The order of the three deletions matters: the canonical row is refused while a duplicate points
// at it, the duplicate can go at once, and after that the canonical row can go too.
TEST(TransactionsDelete, ACanonicalRowIsKeptWhileDuplicatesPointAtIt) {
    TestProfile profile;
    auto db = profile.db();
    const auto canonical = seed(*db, {});
    const auto duplicate = seed(*db, {.duplicate_of_id = canonical});
    db->commit();
    auto client = profile.client();
    client.get("/transactions");

    auto res = client.post("/transactions/" + std::to_string(canonical) + "/delete");
    EXPECT_EQ(res.header("Location"), "/transactions");
    EXPECT_EQ(only_flash(client.follow(res)),
              "error: This canonical transaction has linked duplicate records. Restore or review "
              "those links before deleting it.");
    // Both rows are still there, so the refusal was more than a message.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM transactions").as_int(), 2);

    // The duplicate itself may go, and then the counted row may too.
    res = client.post("/transactions/" + std::to_string(duplicate) + "/delete");
    EXPECT_EQ(only_flash(client.follow(res)),
              "success: Transaction removed. Its receipt file, if any, was preserved.");
    res = client.post("/transactions/" + std::to_string(canonical) + "/delete");
    EXPECT_EQ(res.header("Location"), "/transactions");
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM transactions").as_int(), 0);
    const auto deleted = db->query(
        "SELECT entity_id, before_json FROM audit_log "
        "WHERE action = 'deleted' ORDER BY id");
    ASSERT_EQ(deleted.size(), 2u);
    // The audit rows come back in the order of the deletions, so the duplicate is first. The
    // refused attempt left no "deleted" row, which is why there are two and not three.
    EXPECT_EQ(deleted[0]["entity_id"].as_text(), std::to_string(duplicate));
    // The snapshot keeps the link to the canonical row, so the relation can still be read once
    // both rows are gone.
    EXPECT_EQ(nlohmann::json::parse(deleted[0]["before_json"].as_text())["duplicate_of_id"],
              canonical);
}

// Deleting a side differs from editing one: an edit that breaks the pair removes the group,
// whereas a deletion takes out the deleted member and leaves the group with the other.
TEST(TransactionsDelete, DeletingOneSideOfAPairLeavesAOneMemberGroupAndDropsItsSplits) {
    TestProfile profile;
    auto db = profile.db();
    const auto out = seed(*db, {.amount_cents = -50000, .account = "Checking"});
    const auto in = seed(*db, {.amount_cents = 50000, .account = "Savings"});
    pair_rows(*db, {out, in});
    // The two parts, -20000 and -30000, add up to the -50000 of the outgoing side. The named
    // parameters :t and :c are each bound once and used in both value rows.
    db->execute(R"sql(
        INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
        VALUES (:t, :c, -20000), (:t, :c, -30000))sql",
                {{":t", out}, {":c", category_id(*db, "Groceries")}});
    db->commit();
    auto client = profile.client();
    client.get("/transactions");
    client.post("/transactions/" + std::to_string(out) + "/delete");
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM transfer_groups").as_int(), 1);
    // A result equal to the single id proves two things at once: the deleted side has left the
    // group and the other side is still in it.
    EXPECT_EQ(
        db->scalar("SELECT group_concat(transaction_id) FROM transfer_group_members").as_text(),
        std::to_string(in));
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM transaction_splits").as_int(), 0);
}

TEST(TransactionsDuplicates, RestoringMakesTheRowCountedAndKeepsItOutOfLaterMatching) {
    TestProfile profile;
    auto db = profile.db();
    const auto canonical = seed(*db, {.merchant = "Corner Shop"});
    const auto duplicate = seed(*db, {.merchant = "CORNER SHOP #12", .duplicate_of_id = canonical});
    db->commit();
    auto client = profile.client();
    // The duplicate has a merchant text of its own, so finding or missing that text on a page
    // tells whether the row is listed. The plain list leaves it out, and the duplicates view names
    // the canonical row by id and merchant.
    auto page = client.get("/transactions");
    EXPECT_THAT(page.body, ::testing::Not(::testing::HasSubstr("CORNER SHOP #12")));
    page = client.get("/transactions?view=duplicates");
    EXPECT_THAT(page.body, ::testing::HasSubstr("Duplicate of #" + std::to_string(canonical) +
                                                " · Corner Shop"));

    auto res = client.post("/transactions/" + std::to_string(duplicate) + "/restore-duplicate");
    // The answer returns to the duplicates view, where the action is offered on linked rows, and
    // not to the plain list.
    EXPECT_EQ(res.header("Location"), "/transactions?view=duplicates");
    EXPECT_EQ(only_flash(client.follow(res)),
              "success: Duplicate link removed; the transaction is counted separately again.");
    EXPECT_TRUE(
        db->scalar("SELECT duplicate_of_id FROM transactions WHERE id = :id", {{":id", duplicate}})
            .is_null());
    // Restoring leaves a reconciliation event on the restored row, not on the canonical one. Its
    // details keep the canonical id, which the row itself no longer holds once the link is null.
    const auto event = db->query_one(
        "SELECT action, score, details FROM reconciliation_events WHERE transaction_id = :id",
        {{":id", duplicate}});
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["action"].as_text(), "duplicate_restored");
    EXPECT_EQ((*event)["score"].as_int(), 100);
    EXPECT_EQ((*event)["details"].as_text(),
              "Restored from canonical transaction " + std::to_string(canonical));
    const auto audit = db->query_one(
        "SELECT before_json, after_json FROM audit_log WHERE action = 'duplicate_restored'");
    ASSERT_TRUE(audit);
    // Compared as raw text and not parsed, so the space after the colon is part of what is
    // checked. A change in how this JSON is written would fail here even if its meaning stayed the
    // same.
    EXPECT_EQ((*audit)["before_json"].as_text(),
              "{\"duplicate_of_id\": " + std::to_string(canonical) + "}");
    EXPECT_EQ((*audit)["after_json"].as_text(), "{\"duplicate_of_id\": null}");

    // The first call has already cleared the link, so repeating it is answered with an error
    // message and not with a second success.
    res = client.post("/transactions/" + std::to_string(duplicate) + "/restore-duplicate");
    EXPECT_EQ(only_flash(client.follow(res)),
              "error: That transaction is already a separate ledger entry.");
}
