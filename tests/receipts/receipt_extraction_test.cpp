// Extraction rows: saving drafts and failures, approving, discarding and decoding.

#include "receipts/drafts/receipt_extraction.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "receipts/receipt_item_writer.hpp"
#include "receipts/receipt_page_sources.hpp"
#include "receipts/receipt_records.hpp"
#include "receipts_fixture.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

using namespace testing_support;
using nlohmann::json;

// Follows an extraction row from being saved as a draft or a failure to being approved, discarded
// and decoded. Saving a draft discards the receipt's open one, and approving or discarding accepts
// nothing but an open draft of the named receipt. Approval checks the draft it is handed, then
// updates the receipt and, when asked, its lines, and records an event. The fixture's helpers read
// the tables directly, so the tests compare what was stored as well as what was returned.
constexpr const char* NO_LONGER_AVAILABLE = "That receipt analysis draft is no longer available.";

// The amounts agree with each other: 600 + 400 is the subtotal of 1000, and 80 tax makes 1080.
// "Bag" has no total on purpose, so three items are read but two can be imported. Changing an
// amount here can turn a valid draft into one that approval refuses.
json confident_raw() {
    return {{"merchant", "Corner Grocer"},
            {"purchase_date", "2024-03-05"},
            {"order_id", "A-17"},
            {"subtotal_cents", 1000},
            {"tax_cents", 80},
            {"total_cents", 1080},
            {"category", "Groceries"},
            {"raw_text", "CORNER GROCER\nMILK 6.00\nBREAD 4.00"},
            {"confidence", 0.95},
            {"field_confidence",
             {{"merchant", 0.95},
              {"purchase_date", 0.95},
              {"subtotal", 0.95},
              {"tax", 0.95},
              {"total", 0.95},
              {"category", 0.95},
              {"items", 0.95}}},
            {"items",
             {{{"name", "Milk"}, {"line_total_cents", 600}, {"confidence", 0.8}},
              {{"name", "Bread"}, {"line_total_cents", 400}, {"confidence", 0.9}},
              {{"name", "Bag"}, {"confidence", 0.9}}}}};
}

// Stands for a line the receipt had before approval; whether it is still there afterwards shows if
// the lines were replaced.
ItemInput old_line() {
    ItemInput line;
    line.name = "Old line";
    line.line_total = "9.99";
    return line;
}

// GoogleTest builds a new fixture object for each test, so receipts, drafts and the file counter
// do not carry over between tests.
class ReceiptExtraction : public ::testing::Test {
protected:
    TestProfile profile;
    // Initialised from profile, so it must stay declared below it: members are initialised in
    // declaration order and destroyed in reverse.
    std::unique_ptr<Db> db = profile.db();
    int files = 0;

    // The counter gives each receipt its own file name and its own 64-character string, "b"
    // repeated for the first, so two receipts in one test do not describe the same file.
    std::int64_t new_receipt(std::string source_kind = "upload", std::string order_id = "") {
        ++files;
        ReceiptDetails details;
        details.source_kind = std::move(source_kind);
        details.source_order_id = std::move(order_id);
        const StoredFile stored{std::to_string(files) + ".png",
                                std::string(64, static_cast<char>('a' + files)), "r.png", true};
        return create_receipt(*db, stored, details, {}).first;
    }
    // Engine and model are fixed, because the event texts and line sources expected below spell
    // them out.
    std::int64_t draft(std::int64_t receipt_id, json raw = confident_raw()) {
        return save_extraction_draft(*db, receipt_id, "codex", "gpt-5", raw, std::nullopt);
    }
    // The result is dereferenced unchecked, so the id must exist.
    Row row(std::int64_t extraction_id) {
        return *db->query_one("SELECT * FROM receipt_extractions WHERE id = :id",
                              {{":id", extraction_id}});
    }
    Row receipt(std::int64_t receipt_id) {
        return *db->query_one("SELECT * FROM receipts WHERE id = :id", {{":id", receipt_id}});
    }
    // Keeps the analysis events and leaves out other actions on the receipt. The order is oldest
    // first, so back() is the latest one.
    std::vector<std::string> events(std::int64_t receipt_id) {
        std::vector<std::string> out;
        for (const Row& r : db->query(R"sql(SELECT action, details FROM reconciliation_events
                                   WHERE receipt_id = :id AND action LIKE 'receipt_analysis%'
                                   ORDER BY id)sql",
                                      {{":id", receipt_id}})) {
            out.push_back(r.text("action") + ": " + r.text("details"));
        }
        return out;
    }
};

TEST_F(ReceiptExtraction, ANewDraftDiscardsTheOpenOneAndAFailureLeavesItOpen) {
    const std::int64_t receipt_id = new_receipt();
    const std::int64_t first = draft(receipt_id);
    const std::int64_t second = draft(receipt_id);
    EXPECT_EQ(row(first).text("status"), "discarded");
    // Being displaced by a newer draft closes a row just as a decision does, so it gets a review
    // time too.
    EXPECT_FALSE(row(first)["reviewed_at"].is_null());
    EXPECT_EQ(row(second).text("status"), "draft");
    // Two drafts give two events; discarding the first one adds none.
    EXPECT_EQ(events(receipt_id),
              (std::vector<std::string>{"receipt_analysis_draft: codex / gpt-5",
                                        "receipt_analysis_draft: codex / gpt-5"}));

    // The message is trimmed and then cut, so 1200 characters between spaces are stored as exactly
    // 1000.
    const std::int64_t failed = save_extraction_failure(*db, receipt_id, "receipt analysis", "",
                                                        "  " + std::string(1200, 'x') + " ");
    EXPECT_EQ(row(failed).text("status"), "failed");
    EXPECT_EQ(row(failed).text("error_message"), std::string(1000, 'x'));
    EXPECT_EQ(row(failed).text("draft_json"), "{}");
    EXPECT_EQ(row(second).text("status"), "draft");
    EXPECT_EQ(events(receipt_id).size(), 2u);  // a failure writes no event
    // Of the three rows one is discarded and one failed, which leaves a single open draft to
    // count.
    EXPECT_EQ(receipt_draft_count(*db), 1);

    // A failed row decodes with an empty draft, an empty validation and no method.
    const json decoded = decode_extraction(row(failed));
    EXPECT_EQ(decoded["draft"], json::object());
    EXPECT_EQ(decoded["validation"], json::object());
    EXPECT_TRUE(decoded["approval_method"].is_null());
    // The stored text is replaced by the parsed "draft" member and not handed out beside it.
    EXPECT_FALSE(decoded.contains("draft_json"));
    EXPECT_EQ(decoded["engine"], "receipt analysis");
}

TEST_F(ReceiptExtraction, StoredDraftIsCompactAsciiJson) {
    const std::int64_t receipt_id = new_receipt();
    json raw = confident_raw();
    raw["merchant"] = "Caf\xC3\xA9 Nord";
    const Row stored = row(draft(receipt_id, raw));
    const std::string text = stored.text("draft_json");
    EXPECT_NE(text.find("\"merchant\":\"Caf\\u00e9 Nord\""), std::string::npos) << text;
    // No space follows a colon between key and value. The check holds as long as no text in the
    // sample itself contains a colon and a space.
    EXPECT_EQ(text.find(": "), std::string::npos);
    const json decoded = decode_extraction(stored);
    EXPECT_EQ(decoded["draft"]["merchant"], "Caf\xC3\xA9 Nord");
    EXPECT_EQ(decoded["validation"]["can_approve"], true);
    // The item without a total is still part of the stored draft. It is left out later, at
    // approval.
    EXPECT_EQ(decoded["draft"]["items"].size(), 3u);
}

TEST_F(ReceiptExtraction, ManualApprovalReplacesTheLinesWithTheReviewedOnes) {
    const std::int64_t receipt_id = new_receipt();
    add_receipt_items(*db, receipt_id, {old_line()});
    const std::int64_t extraction_id = draft(receipt_id);
    // A draft on a second receipt, there to show that approval changes the row it was given and no
    // other.
    const std::int64_t other = draft(new_receipt());

    const ApprovalResult result =
        approve_extraction(*db, receipt_id, extraction_id, confident_raw(), /*replace_items=*/true,
                           /*create_provisional=*/true, "Groceries", "");
    EXPECT_EQ(result.outcome, "provisional");
    EXPECT_EQ(result.item_count, 2);  // the line without a total is not imported
    EXPECT_EQ(result.validation["approval_method"], "manual");

    const auto lines = db->query(R"sql(SELECT raw_name, line_total_cents, source_kind,
        source_extraction_id, source_confidence_basis_points FROM receipt_items
        WHERE receipt_id = :id ORDER BY id)sql",
                                 {{":id", receipt_id}});
    // Two lines also means that "Old line" is gone. The assertion stops the test before the
    // indexing below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text("raw_name"), "Milk");
    EXPECT_EQ(lines[1].text("raw_name"), "Bread");
    for (const Row& line : lines) {
        EXPECT_EQ(line.text("source_kind"), "manually reviewed codex extraction");
        EXPECT_EQ(line.integer("source_extraction_id"), extraction_id);
        // 10000 basis points is full confidence: a manual review replaces the reader's 0.8 and
        // 0.9.
        EXPECT_EQ(line.integer("source_confidence_basis_points"), 10000);
    }
    const Row updated = receipt(receipt_id);
    EXPECT_EQ(updated.text("merchant"), "Corner Grocer");
    EXPECT_EQ(updated.text("purchase_date"), "2024-03-05");
    EXPECT_EQ(updated.integer("total_cents"), 1080);
    EXPECT_EQ(updated.integer("tax_cents"), 80);
    EXPECT_EQ(updated.text("raw_text"), "CORNER GROCER\nMILK 6.00\nBREAD 4.00");
    EXPECT_EQ(updated.text("source_order_id"), "");  // only website downloads take the order
    // Asserted because the transaction id is read as an integer further down. The provisional
    // outcome has linked the receipt to a transaction.
    ASSERT_FALSE(updated["transaction_id"].is_null());

    const Row approved = row(extraction_id);
    EXPECT_EQ(approved.text("status"), "approved");
    EXPECT_FALSE(approved["reviewed_at"].is_null());
    EXPECT_EQ(row(other).text("status"), "draft");  // another receipt's draft stays open
    EXPECT_EQ(decode_extraction(approved)["approval_method"], "manual");
    // The query needs no receipt filter, as this test approves one extraction.
    const auto transaction_id = db->scalar(
        "SELECT transaction_id FROM reconciliation_events WHERE action = "
        "'receipt_analysis_approved'");
    EXPECT_EQ(transaction_id.as_int(), updated.integer("transaction_id"));
    // The count in the event is that of the imported lines, 2, not the three items of the draft.
    EXPECT_EQ(events(receipt_id).back(),
              "receipt_analysis_approved: codex / gpt-5 / 2 items / category Groceries / manual");
}

TEST_F(ReceiptExtraction, AutomaticApprovalKeepsTheLinesWhenAsked) {
    // The source kind matters: a web download takes over the order number from the draft, which
    // the upload in the previous test did not.
    const std::int64_t receipt_id = new_receipt("web_download");
    add_receipt_items(*db, receipt_id, {old_line()});
    const std::int64_t extraction_id = draft(receipt_id);
    const ApprovalResult kept =
        approve_extraction(*db, receipt_id, extraction_id, confident_raw(),
                           /*replace_items=*/false,
                           /*create_provisional=*/false, "", "", "automatic");
    // Without a provisional transaction and with nothing to match, the receipt stays unmatched,
    // yet the draft is approved all the same.
    EXPECT_EQ(kept.outcome, "unmatched");
    // Lines are not imported beside the existing ones. When they are kept, the draft's items are
    // left out altogether and the count is 0.
    EXPECT_EQ(kept.item_count, 0);
    EXPECT_EQ(db->scalar("SELECT group_concat(raw_name) FROM receipt_items").as_text(), "Old line");
    EXPECT_EQ(receipt(receipt_id).text("source_order_id"), "A-17");
    EXPECT_EQ(events(receipt_id).back(),
              "receipt_analysis_approved: codex / gpt-5 / 0 items / category unassigned / "
              "automatic");
    EXPECT_EQ(decode_extraction(row(extraction_id))["approval_method"], "automatic");

    // An automatic approval that replaces keeps the reader's own confidence and wording.
    const std::int64_t next = draft(receipt_id);
    // The row approved above does not block a new analysis of the same receipt, which can be
    // approved in turn.
    EXPECT_EQ(
        approve_extraction(*db, receipt_id, next, confident_raw(), true, false, "", "", "automatic")
            .item_count,
        2);
    // The item confidences 0.8 and 0.9 become 8000 and 9000 basis points, and the source lacks the
    // "manually reviewed" wording. "Old line" is gone this time.
    EXPECT_EQ(db->scalar("SELECT group_concat(source_kind || ':' || "
                         "source_confidence_basis_points, ',') FROM receipt_items")
                  .as_text(),
              "codex extraction:8000,codex extraction:9000");
}

TEST_F(ReceiptExtraction, WebDownloadOrderNumberIsNeverOverwritten) {
    // The receipt starts with its own order number, so the draft's "A-17" has to give way; the
    // number is filled in from a draft when it is empty, as in the test before.
    const std::int64_t receipt_id = new_receipt("web_download", "W-1");
    approve_extraction(*db, receipt_id, draft(receipt_id), confident_raw(), false, false, "", "");
    EXPECT_EQ(receipt(receipt_id).text("source_order_id"), "W-1");
}

TEST_F(ReceiptExtraction, StaleAndForeignDraftsAreNoLongerAvailable) {
    const std::int64_t receipt_id = new_receipt();
    const std::int64_t other_receipt = new_receipt();
    const std::int64_t stale = draft(receipt_id);
    const std::int64_t open = draft(receipt_id);  // a later analysis discards the first
    const std::int64_t failed = save_extraction_failure(*db, receipt_id, "codex", "m", "failed");
    // Receipt and extraction are passed separately so that mismatched pairs can be tried. Stale,
    // failed, foreign and unknown ids share one message.
    const auto approve = [&](std::int64_t receipt, std::int64_t extraction) {
        return refusal([&] {
            approve_extraction(*db, receipt, extraction, confident_raw(), true, false, "", "");
        });
    };
    EXPECT_EQ(approve(receipt_id, stale), NO_LONGER_AVAILABLE);
    EXPECT_EQ(approve(receipt_id, failed), NO_LONGER_AVAILABLE);
    EXPECT_EQ(approve(other_receipt, open), NO_LONGER_AVAILABLE);
    EXPECT_EQ(approve(receipt_id, 9999), NO_LONGER_AVAILABLE);
    EXPECT_EQ(refusal([&] { discard_extraction(*db, other_receipt, open); }), NO_LONGER_AVAILABLE);
    EXPECT_EQ(refusal([&] { discard_extraction(*db, receipt_id, stale); }), NO_LONGER_AVAILABLE);
    // The draft is open and valid, so the method name is the one thing wrong. The successful
    // approval that follows shows that this refusal left the draft open.
    EXPECT_EQ(refusal([&] {
                  approve_extraction(*db, receipt_id, open, confident_raw(), true, false, "", "",
                                     "later");
              }),
              "Receipt approval method is invalid.");

    approve_extraction(*db, receipt_id, open, confident_raw(), true, false, "", "");
    EXPECT_EQ(approve(receipt_id, open), NO_LONGER_AVAILABLE);  // a second approval
    EXPECT_EQ(refusal([&] { discard_extraction(*db, receipt_id, open); }), NO_LONGER_AVAILABLE);

    // An approved extraction does not close the receipt to later ones: a fresh draft can be saved
    // and discarded.
    const std::int64_t again = draft(receipt_id);
    discard_extraction(*db, receipt_id, again);
    EXPECT_EQ(row(again).text("status"), "discarded");
    EXPECT_FALSE(row(again)["reviewed_at"].is_null());
}

TEST_F(ReceiptExtraction, ADraftThatFailsValidationStaysOpen) {
    const std::int64_t receipt_id = new_receipt();
    const std::int64_t extraction_id = draft(receipt_id);
    json edited = confident_raw();
    edited["merchant"] = "";
    // The date has the right shape but names a day that does not exist, so a check of the pattern
    // alone would let it through. Both errors are reported together, joined by a space.
    edited["purchase_date"] = "2024-02-30";
    EXPECT_EQ(refusal([&] {
                  approve_extraction(*db, receipt_id, extraction_id, edited, true, false, "", "");
              }),
              "Merchant is missing. Purchase date is not a valid YYYY-MM-DD date.");
    EXPECT_EQ(refusal([&] {
                  approve_extraction(*db, receipt_id, extraction_id, json::array(), true, false, "",
                                     "");
              }),
              "The receipt draft is not an object.");
    // The refusals leave nothing half written: the row is still a draft, the receipt has no
    // merchant, and the one event is that of saving the draft.
    EXPECT_EQ(row(extraction_id).text("status"), "draft");
    EXPECT_TRUE(receipt(receipt_id)["merchant"].is_null());
    EXPECT_EQ(events(receipt_id).size(), 1u);
}

TEST_F(ReceiptExtraction, ApprovalComparesWithTheLinkedPayment) {
    // Spending is stored as a negative amount, so -1081 is compared by size with the draft's 1080
    // and differs by 1 cent.
    const std::int64_t transaction_id = seed_transaction(*db, -1081, "2024-03-05", "Corner Grocer");
    const std::int64_t receipt_id = new_receipt();
    // The link must exist before the approval, since the comparison is made with the transaction
    // linked at that time.
    link_receipt(*db, receipt_id, transaction_id, "manual_match", 100);
    const ApprovalResult result = approve_extraction(*db, receipt_id, draft(receipt_id),
                                                     confident_raw(), false, false, "", "");
    // A single cent is enough to mark the receipt for review, but it is a warning and not an
    // error, so the approval goes through.
    EXPECT_EQ(result.outcome, "needs_review");
    EXPECT_EQ(result.validation["checks"]["linked_difference_cents"], 1);
    // Just the last warning is compared, so others may stand before it.
    EXPECT_EQ(result.validation["warnings"].back(),
              "The linked transaction differs from this draft by 1 cents.");
}

TEST_F(ReceiptExtraction, DecodingUnreadableAndOlderRows) {
    const std::int64_t receipt_id = new_receipt();
    // Writes the row directly and not through the save functions, so it can hold broken JSON,
    // chosen times and a validation without an approval method. The new row is read back at once,
    // while last_insert_rowid still refers to it.
    const auto insert = [&](const char* status, const char* draft_json, const char* validation,
                            const char* created, std::optional<std::string> reviewed) {
        db->execute(R"sql(INSERT INTO receipt_extractions (receipt_id, engine, model, status,
            draft_json, validation_json, created_at, reviewed_at)
            VALUES (:r, 'codex', 'm', :s, :d, :v, :c, :rv))sql",
                    {{":r", receipt_id},
                     {":s", status},
                     {":d", draft_json},
                     {":v", validation},
                     {":c", created},
                     {":rv", reviewed}});
        return row(db->last_insert_rowid());
    };
    const json unreadable =
        decode_extraction(insert("draft", "{not json", "{}", "2024-01-01 10:00:00", std::nullopt));
    EXPECT_EQ(unreadable["draft"], json::object());
    // Broken draft text does not throw. The stored validation is empty, so this one is made up
    // while decoding, with can_approve false to keep the row from looking ready.
    EXPECT_EQ(unreadable["validation"], (json{{"can_approve", false},
                                              {"errors", {"Draft is unreadable."}},
                                              {"warnings", json::array()}}));
    const char* same = "2024-01-01 10:00:00";
    // The validation names no method, so it is worked out. A row reviewed at the moment it was
    // created reads as automatic; the next one, reviewed a day later, reads as manual.
    EXPECT_EQ(decode_extraction(insert("approved", "{}", "{\"can_approve\":true}", same,
                                       same))["approval_method"],
              "automatic");
    EXPECT_EQ(decode_extraction(
                  insert("approved", "{}", "{}", same, "2024-01-02 09:00:00"))["approval_method"],
              "manual");
    // An absent row decodes to null, so the result of a lookup that found nothing can be passed in
    // directly.
    EXPECT_TRUE(decode_extraction(std::nullopt).is_null());
}

TEST_F(ReceiptExtraction, ReceiptPageReadsTheNewestDraftsAndTheHistory) {
    const std::int64_t receipt_id = new_receipt();
    // Three rows are made in order, one approved, one failed and one open, so that each part of
    // the page data has a row of its own to find.
    approve_extraction(*db, receipt_id, draft(receipt_id), confident_raw(), false, false, "", "");
    save_extraction_failure(*db, receipt_id, "codex", "gpt-5", "The reader timed out.");
    const std::int64_t open = draft(receipt_id);
    const json drafts = receipt_drafts(*db, receipt_id);
    // The failed row in between does not hide the open draft.
    EXPECT_EQ(drafts["extraction"]["id"], open);
    EXPECT_EQ(drafts["approved_extraction"]["approval_method"], "manual");
    ASSERT_EQ(drafts["extraction_history"].size(), 3u);
    // The history runs from newest to oldest and includes the failed row with its message.
    EXPECT_EQ(drafts["extraction_history"][0]["id"], open);
    EXPECT_EQ(drafts["extraction_history"][1]["error_message"], "The reader timed out.");
    // History entries leave out the stored draft text.
    EXPECT_FALSE(drafts["extraction_history"][0].contains("draft_json"));
}

}  // namespace
}  // namespace quorvanta::receipts
