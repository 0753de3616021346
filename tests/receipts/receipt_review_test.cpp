// The receipt page's review actions: the payment category set from the receipt, a reviewed draft
// approved (with its item categories applied as the payment split) or discarded, and the split
// actions' refusals.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "receipts/drafts/receipt_extraction.hpp"
#include "receipts_fixture.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

// Tests drive the HTTP handlers through `client` and inspect the stored rows through `db`. Rows
// seeded through `db` are committed before the request that depends on them.
class ReceiptReview : public ::testing::Test {
protected:
    // `profile` has to stay the first member: the initialisers of `client` and `db` call it, and
    // members are built in declaration order and destroyed in reverse.
    TestProfile profile;
    TestClient client = profile.client();
    std::unique_ptr<Db> db = profile.db();

    void SetUp() override { client.get("/receipts"); }

    // Returns the id of the new receipt. With `with_payment`, a payment of the same date and
    // amount (-1000 cents against a total of 10.00) is committed before the upload, so that the
    // upload can link itself to it. Tests that need an unlinked receipt pass false.
    std::int64_t upload(const std::string& content, bool with_payment) {
        if (with_payment) {
            seed_transaction(*db, -1000, "2024-03-05", "CORNER GROCER");
            db->commit();
        }
        const auto res = client.post_multipart(
            "/receipts",
            {{"merchant", "Corner Grocer"}, {"purchase_date", "2024-03-05"}, {"total", "10.00"}},
            {{"receipt", {"scan.png", "image/png", png_bytes(content), std::nullopt}}});
        // If the upload's message were still pending, a later call to `flash` could pick it up
        // instead of the message under test.
        client.follow(res);  // shows the upload's own message
        // The id is whatever follows the prefix, so "/receipts/12" gives 12. A redirect elsewhere,
        // or a missing header, makes `substr` or `stoll` throw and the test stops here.
        return std::stoll(res.header("Location").substr(std::string("/receipts/").size()));
    }
    // Follows the redirect and returns the text of the first flash message on the page, as raw
    // HTML: entities stay escaped. The placeholder for a page without a message makes a failed
    // comparison readable.
    std::string flash(const web::Response& response) {
        const auto page = client.follow(response);
        // The space after "flash" belongs to the search: it matches an element whose class
        // attribute goes on with a second class.
        const auto at = page.body.find("class=\"flash ");
        if (at == std::string::npos) return "(no flash)";
        const auto start = page.body.find('>', at) + 1;
        // The text ends at the first '<', so a message containing markup would be cut off there.
        return page.body.substr(start, page.body.find('<', start) - start);
    }
    // `action` starts with its own slash and may hold a draft id, as in "/extractions/3/approve".
    // Use it only for actions that answer with a redirect and a message; the 404 checks call
    // `client.post` directly.
    std::string post(std::int64_t receipt, const std::string& action, web::Fields fields = {}) {
        return flash(
            client.post("/receipts/" + std::to_string(receipt) + action, std::move(fields)));
    }
};

TEST_F(ReceiptReview, ThePaymentCategoryIsSetFromTheReceiptOnce) {
    // Uploaded before any payment exists. Both receipts carry the same merchant, date and total,
    // so a payment seeded earlier could be linked to this one too.
    const auto unlinked = upload("a", false);
    EXPECT_EQ(post(unlinked, "/category", {{"receipt_category", "Home"}}),
              "Link or create a payment before assigning its category.");
    const auto receipt = upload("b", true);
    // Transfers is not a spending category, so it is refused even though the receipt has a
    // payment.
    EXPECT_EQ(post(receipt, "/category", {{"receipt_category", "Transfers"}}),
              "Choose an active spending category.");
    // The submitted name is matched without regard to case or surrounding spaces, and the message
    // shows the category's own spelling.
    EXPECT_EQ(post(receipt, "/category", {{"receipt_category", " home "}}),
              "Receipt category changed to Home.");
    EXPECT_EQ(post(receipt, "/category", {{"receipt_category", "Home"}}),
              "This receipt is already categorized as Home.");
    EXPECT_EQ(
        db->scalar("SELECT details FROM reconciliation_events WHERE action = 'category_manual'")
            .as_text(),
        "Category changed on the receipt from Uncategorized to Home");
    // Four posts reached the handler for existing receipts, but only the one that changed the
    // category is logged: two refusals and the repeat add nothing.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'receipt_category_updated'")
                  .as_int(),
              1);
    EXPECT_EQ(client.post("/receipts/99/category", {{"receipt_category", "Home"}}).status, 404);
}

// The two items cost 500 cents each and carry different categories, so approval alone divides the
// payment; no separate split action is posted.
TEST_F(ReceiptReview, AnApprovedDraftWithTwoItemCategoriesSplitsThePayment) {
    const auto receipt = upload("c", true);
    const nlohmann::json raw = {{"merchant", "Corner Grocer"},
                                {"total_cents", 1000},
                                {"items",
                                 {{{"name", "Milk"}, {"line_total_cents", 500}},
                                  {{"name", "Soap"}, {"line_total_cents", 500}}}}};
    // The last argument is the amount of the linked payment, sign included; the discard test
    // passes nullopt because its receipt has none.
    const auto draft = save_extraction_draft(*db, receipt, "native_ocr", "m", raw, -1000);
    db->commit();
    const std::string approve = "/extractions/" + std::to_string(draft) + "/approve";
    // Repeated field names act as columns: the nth name, category and line total form one item.
    // The middle row, whose name is only a space, is dropped as a whole, so Soap keeps Home and
    // 5.00 and two items are saved. "groceries" also shows that case is ignored.
    const web::Fields form = {{"extraction_merchant", "Corner Grocer"},
                              {"extraction_purchase_date", "2024-03-05"},
                              {"extraction_total", "10.00"},
                              {"extraction_tax", "0"},
                              {"extraction_item_name", "Milk"},
                              {"extraction_item_name", " "},
                              {"extraction_item_name", "Soap"},
                              {"extraction_item_category", "groceries"},
                              {"extraction_item_category", ""},
                              {"extraction_item_category", "Home"},
                              {"extraction_item_line_total", "5.00"},
                              {"extraction_item_line_total", ""},
                              {"extraction_item_line_total", "5.00"},
                              {"replace_items", "yes"}};
    const std::string approved = post(receipt, approve, form);
    EXPECT_THAT(approved, HasSubstr("The approved receipt matches its linked payment. 2 line items "
                                    "saved. The reviewed item categories were applied directly as "
                                    "the payment split."));
    // Both parts take the payment's negative sign and add up to -1000. Being equal, they read the
    // same in whichever order the rows are joined.
    EXPECT_EQ(db->scalar("SELECT group_concat(amount_cents) FROM transaction_splits").as_text(),
              "-500,-500");
    // Approval uses the draft up, so sending the same form again cannot apply it twice.
    EXPECT_EQ(post(receipt, approve, form), "That receipt analysis draft is no longer available.");
}

TEST_F(ReceiptReview, ADiscardedDraftChangesNothingElse) {
    const auto receipt = upload("d", false);
    const auto other = upload("e", false);
    const auto draft =
        save_extraction_draft(*db, receipt, "native_ocr", "m", {{"merchant", "X"}}, std::nullopt);
    db->commit();
    const std::string discard = "/extractions/" + std::to_string(draft) + "/discard";
    // The draft belongs to `receipt`, so addressing it through another receipt's URL is a 404. The
    // attempt must also leave the draft open, or the discard that follows would fail.
    EXPECT_EQ(client.post("/receipts/" + std::to_string(other) + discard, {}).status, 404);
    EXPECT_EQ(post(receipt, discard),
              "Receipt draft discarded; the receipt and ledger were not changed.");
    // The row is kept and only marked, which is how a second discard can be refused.
    EXPECT_EQ(db->scalar("SELECT status FROM receipt_extractions").as_text(), "discarded");
    EXPECT_EQ(post(receipt, discard), "That receipt analysis draft is no longer available.");
}

// Uploads by hand because `upload` sends no notes. The note leads to a suggested split, which is
// then applied to the payment and to the receipt's items.
TEST_F(ReceiptReview, TheNotesSplitIsAppliedToThePaymentAndItsLines) {
    seed_transaction(*db, -2000, "2024-03-05", "BIRCH BISTRO");
    db->commit();
    const auto res = client.post_multipart(
        "/receipts",
        {{"merchant", "Birch Bistro"},
         {"purchase_date", "2024-03-05"},
         {"total", "20.00"},
         {"notes", "dinner for me and Maren"}},
        {{"receipt", {"meal.png", "image/png", png_bytes("meal"), std::nullopt}}});
    client.follow(res);
    // The first receipt in a fresh profile gets id 1, which the page address below relies on as
    // well.
    const std::int64_t receipt = 1;
    const nlohmann::json raw = {{"merchant", "Birch Bistro"},
                                {"purchase_date", "2024-03-05"},
                                {"total_cents", 2000},
                                {"category", "Eating Out"},
                                {"items",
                                 {{{"name", "Steak"}, {"line_total_cents", 1500}},
                                  {{"name", "Tea"}, {"line_total_cents", 500}}}}};
    const auto draft = save_extraction_draft(*db, receipt, "native_ocr", "m", raw, -2000);
    // Called directly instead of through the form, with the draft's own data as the reviewed data.
    // Replacing the items creates the two lines that the suggestion divides.
    approve_extraction(*db, receipt, draft, raw, /*replace_items=*/true, false, "Eating Out", "");
    db->commit();

    const auto page = client.get("/receipts/1");
    EXPECT_THAT(page.body, HasSubstr("receipt note · item-order rule"));
    EXPECT_EQ(post(receipt, "/suggested-split"),
              "The reviewed receipt-note split was applied to the linked payment.");
    // The first item goes to Eating Out and the second to Gift, each at its full price: 1500 + 500
    // = 2000, the whole payment.
    EXPECT_EQ(db->scalar(R"sql(SELECT group_concat(c.name || ' ' || s.amount_cents, ', ')
                               FROM transaction_splits s JOIN categories c ON c.id = s.category_id)sql")
                  .as_text(),
              "Eating Out -1500, Gift -500");
    // The lines get the categories too, with the note recorded as their source and a confidence in
    // basis points.
    EXPECT_EQ(db->scalar(R"sql(SELECT group_concat(c.name || ' ' || i.category_source || ' ' ||
                               i.category_confidence_basis_points, ', ')
                               FROM receipt_items i JOIN categories c ON c.id = i.category_id)sql")
                  .as_text(),
              "Eating Out receipt note 8800, Gift receipt note 8800");
    // The event holds the same confidence as a whole percentage: 8800 basis points are 88.
    EXPECT_EQ(db->scalar("SELECT score FROM reconciliation_events WHERE action = "
                         "'receipt_note_split_applied'")
                  .as_int(),
              88);
    // An existing split blocks the action, so a repeated post cannot replace or double the
    // allocations.
    EXPECT_EQ(post(receipt, "/suggested-split"),
              "This payment already has a split; review its existing allocations.");
}

TEST_F(ReceiptReview, TheSplitActionsRefuseWithTheirSentences) {
    const auto unlinked = upload("f", false);
    EXPECT_EQ(post(unlinked, "/suggested-split"),
              "Link or create a payment before applying a receipt split.");
    EXPECT_EQ(post(unlinked, "/item-split"),
              "Link or create a payment before saving an item breakdown.");
    // Linked this time, but uploaded without notes, so the refusal is about the missing suggestion
    // and no longer about the payment.
    const auto receipt = upload("g", true);
    EXPECT_EQ(post(receipt, "/suggested-split"),
              "This receipt does not have a valid note-based split suggestion.");
    // An id that is not a number is answered like a stale form, not with an error page.
    EXPECT_EQ(post(receipt, "/item-split", {{"receipt_item_id", "x"}}),
              "The receipt items changed; reload the page and try again.");
    EXPECT_EQ(client.post("/receipts/99/item-split", {}).status, 404);
}

}  // namespace
}  // namespace quorvanta::receipts
