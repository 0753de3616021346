// The receipt analysis pipeline through its page actions, with a scripted reader: the confident
// draft approved automatically, each reason to pause for review, the failures that leave one
// failed row, and a second analysis refused while the first holds the write lease.

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai/receipt_analysis_error.hpp"
#include "receipts/reader_settings/reader_factory.hpp"
#include "receipts/reader_settings/receipt_providers.hpp"
#include "receipts_fixture.hpp"
#include "shell/ai_work.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

using namespace testing_support;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A reader that returns a fixed draft, or fails, and may wait for the test before answering.
class ScriptedReader final : public ReceiptAnalyzer {
public:
    // Name the app files the run under. It also picks the label in the messages:
    // "codex_subscription" shows as "Codex subscription" and "native_ocr" as "Built-in local OCR".
    std::string engine_name = "codex_subscription";
    json draft;
    // Empty means the read succeeds. Any other text is thrown as a ReceiptAnalysisError and comes
    // back both in the flash and in the row's error_message.
    std::string failure;
    bool automatic = true;
    // Runs inside analyze(), after the seen_ fields are set and before the failure or draft is
    // returned, so a test can hold an analysis open at that point.
    std::function<void()> during;

    std::string engine() const override { return engine_name; }
    std::string model() const override { return "scripted-model"; }
    bool accepts_notes() const override { return true; }
    bool allows_automatic_approval() const override { return automatic; }
    json analyze(const std::filesystem::path& path, const ReaderHints& hints) const override {
        // The placeholder keeps a missing note apart from one that is present but empty.
        seen_note = hints.notes.value_or("(none)");
        seen_file = path.filename().string();
        if (during) during();
        if (!failure.empty()) throw ai::ReceiptAnalysisError(failure);
        return draft;
    }
    // Mutable because analyze() is const but has to record what it was given. An empty seen_file
    // means the reader was not reached since the field was last cleared.
    mutable std::string seen_note, seen_file;
};

// A draft good enough to be approved without a person. Tests spoil one thing at a time and call
// this again to get back to the good state.
json confident_draft() {
    const json sure = {{"merchant", 0.98}, {"purchase_date", 0.97}, {"subtotal", 0.97},
                       {"tax", 0.96},      {"total", 0.99},         {"category", 0.95},
                       {"items", 0.95}};
    // The amounts agree with each other: the items 450 + 700 make the subtotal 1150, and 1150 +
    // 100 tax makes the total 1250. Keep that balance when changing a number, or the draft may
    // pause for a reason the test did not intend.
    return {{"merchant", "Corner Grocer"},
            {"purchase_date", "2024-03-05"},
            {"subtotal_cents", 1150},
            {"tax_cents", 100},
            {"total_cents", 1250},
            {"category", "groceries"},
            {"currency", "USD"},
            {"confidence", 0.97},
            {"field_confidence", sure},
            {"items",
             {{{"name", "Milk"}, {"line_total_cents", 450}, {"confidence", 0.95}},
              {{"name", "Bread"}, {"line_total_cents", 700}, {"confidence", 0.95}}}}};
}

class ReceiptAnalysis : public ::testing::Test {
protected:
    // Declared first because the client and the database connection are made from it, and members
    // are destroyed in reverse order.
    TestProfile profile;
    TestClient client = profile.client();
    std::unique_ptr<Db> db = profile.db();
    std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();

    void SetUp() override {
        // The app and the fixture share one reader object, so a test can change its fields between
        // two analyses without injecting it again.
        profile.app().service<InjectedReceiptAnalyzer>().reader = reader;
        reader->draft = confident_draft();
        client.get("/receipts");
    }

    /// Uploads a receipt (saved only) for the bank payment seeded beside it; returns its id.
    std::int64_t upload(const std::string& notes = "") {
        // The seeded payment mirrors the receipt: 12.50 spent is -1250 cents on the same date.
        // That is what lets the receipt match a bank transaction. It is committed before the post
        // because an uncommitted row is invisible to other connections.
        seed_transaction(*db, -1250, "2024-03-05", "CORNER GROCER #12");
        db->commit();
        const auto res = client.post_multipart(
            "/receipts",
            {{"merchant", "Corner Grocer"},
             {"purchase_date", "2024-03-05"},
             {"total", "12.50"},
             {"notes", notes},
             {"mode", "save"}},
            {{"receipt", {"scan.png", "image/png", png_bytes(), std::nullopt}}});
        // The id is whatever follows "/receipts/" in the redirect, so "/receipts/7" gives 7. A
        // redirect back to the bare list is too short for substr, which throws and fails the test
        // at once.
        return std::stoll(res.header("Location").substr(std::string("/receipts/").size()));
    }
    /// The flashes of the page a response leads to, "category: message" each.
    std::vector<std::string> flashes(const web::Response& response) {
        const auto page = client.follow(response);
        std::vector<std::string> out;
        // The result is grouped in this category order, not in page order, so an error comes after
        // any success or warning on the same page.
        for (const char* category : {"success", "warning", "error"}) {
            const std::string marker = std::string("flash-") + category;
            for (auto at = page.body.find(marker); at != std::string::npos;
                 at = page.body.find(marker, at + 1)) {
                // The message is the text between the end of the tag holding the marker and the
                // next "<". Markup such as flash-error">Try again< gives "error: Try again". HTML
                // entities are left as they are.
                const auto start = page.body.find('>', at) + 1;
                out.push_back(std::string(category) + ": " +
                              page.body.substr(start, page.body.find('<', start) - start));
            }
        }
        return out;
    }
    // Posts the action, checks the redirect and returns the last flash, which is an error if the
    // page shows one. The same redirect is expected whether the read is approved, paused, failed
    // or turned away by a busy slot, so the outcome has to be read from the flash.
    std::string analyze(std::int64_t receipt, const char* action = "analyze") {
        const auto res = client.post("/receipts/" + std::to_string(receipt) + "/" + action, {});
        EXPECT_EQ(res.header("Location"),
                  "/receipts/" + std::to_string(receipt) + "?provider_status=deferred");
        const auto shown = flashes(res);
        return shown.empty() ? "(no flash)" : shown.back();
    }
    // Oldest run first and not filtered by receipt, which is enough because each test uploads a
    // single receipt.
    std::vector<std::string> extraction_statuses() {
        std::vector<std::string> out;
        for (const Row& row : db->query("SELECT status FROM receipt_extractions ORDER BY id")) {
            out.push_back(row.text("status"));
        }
        return out;
    }
};

TEST_F(ReceiptAnalysis, AConfidentDraftIsReadAndApprovedAutomatically) {
    const auto receipt = upload();
    // The sentence combines the draft (1250 cents shown as $12.50, "groceries" as "Groceries"),
    // the count of stored items and the match with the payment that upload() seeded.
    EXPECT_EQ(analyze(receipt),
              "success: Receipt read automatically: Corner Grocer · 2024-03-05 · $12.50 · "
              "Groceries. 2 line items saved. It matched an existing bank transaction.");
    EXPECT_EQ(extraction_statuses(), std::vector<std::string>{"approved"});
    EXPECT_EQ(
        db->scalar("SELECT COUNT(*) FROM receipt_items WHERE receipt_id = :r", {{":r", receipt}})
            .as_int(),
        2);
    EXPECT_EQ(db->scalar("SELECT engine || ' ' || model FROM receipt_extractions").as_text(),
              "codex_subscription scripted-model");
}

TEST_F(ReceiptAnalysis, EachReasonToPauseLeavesTheDraftOpenForReview) {
    const auto receipt = upload("for me and Maren");
    // The missing tax is the one difference from the confident draft, so it alone causes the
    // pause.
    reader->draft["tax_cents"] = nullptr;
    EXPECT_THAT(analyze(receipt),
                StartsWith("warning: Codex subscription filled in receipt draft #"));
    EXPECT_THAT(extraction_statuses(), ::testing::ElementsAre("draft"));
    EXPECT_EQ(reader->seen_note, "for me and Maren");

    // A reader that never allows automatic approval puts its own reason first.
    reader->draft = confident_draft();
    // The draft is whole again, so the pause now comes from the reader's own refusal of automatic
    // approval.
    reader->engine_name = "native_ocr";
    reader->automatic = false;
    const std::string ocr = analyze(receipt);
    EXPECT_THAT(ocr, StartsWith("warning: Built-in local OCR filled in receipt draft #"));
    EXPECT_THAT(ocr, HasSubstr("paused for review: Built-in OCR requires confirmation before "
                               "importing its draft"));
    // A new run does not add a second open draft: the earlier one becomes "discarded" and the
    // newest stays open.
    EXPECT_THAT(extraction_statuses(), ::testing::ElementsAre("discarded", "draft"));

    // A review-first run of a clean website capture names no issue.
    reader->engine_name = "codex_subscription";
    reader->automatic = true;
    // Set directly in the table because an uploaded receipt is refused by the review-first action,
    // as the next test shows.
    db->execute("UPDATE receipts SET source_kind = 'web_download' WHERE id = :id",
                {{":id", receipt}});
    db->commit();
    // Reader and draft would both pass automatic approval here, so the pause comes from the action
    // itself. The sentence therefore ends without a colon and a reason.
    const std::string review_first = analyze(receipt, "analyze-web-capture");
    EXPECT_THAT(review_first, StartsWith("warning: Codex subscription filled in receipt draft #"));
    EXPECT_THAT(review_first, ::testing::EndsWith(", but Quorvanta paused for review."));
}

TEST_F(ReceiptAnalysis, OnlyAWebsiteCaptureTakesTheReviewFirstReader) {
    const auto receipt = upload();
    const auto res =
        client.post("/receipts/" + std::to_string(receipt) + "/analyze-web-capture", {});
    EXPECT_EQ(res.status, 400);
    EXPECT_THAT(res.body,
                HasSubstr("Only a website-captured receipt can use this review-first reader."));
    EXPECT_EQ(client.post("/receipts/99/analyze", {}).status, 404);
    // Neither the refused action nor the unknown receipt leaves an extraction row behind.
    EXPECT_TRUE(extraction_statuses().empty());
}

TEST_F(ReceiptAnalysis, AFailedReadRollsBackAndKeepsOneFailedRow) {
    const auto receipt = upload();
    reader->failure = "Codex did not finish within 240 seconds.";
    EXPECT_EQ(analyze(receipt),
              "error: The receipt was saved, but Codex subscription could not read it: Codex did "
              "not finish within 240 seconds.");
    EXPECT_EQ(extraction_statuses(), std::vector<std::string>{"failed"});
    EXPECT_EQ(db->scalar("SELECT error_message FROM receipt_extractions").as_text(),
              "Codex did not finish within 240 seconds.");

    // A stored name that resolves outside the receipt folder is never handed to the reader.
    reader->failure.clear();
    // The first run already recorded a file name. Without clearing it, the check below would see
    // that old value.
    reader->seen_file.clear();
    db->execute("UPDATE receipts SET file_path = '../x.png' WHERE id = :id", {{":id", receipt}});
    db->commit();
    EXPECT_EQ(analyze(receipt),
              "error: The receipt was saved, but Codex subscription could not read it: Stored "
              "receipt path is invalid.");
    EXPECT_EQ(reader->seen_file, "");
    // The second failure adds its own row and leaves the first one in place.
    EXPECT_EQ(extraction_statuses(), (std::vector<std::string>{"failed", "failed"}));
    // The match made at upload survives both failed reads.
    EXPECT_EQ(
        db->scalar("SELECT status FROM receipts WHERE id = :id", {{":id", receipt}}).as_text(),
        "matched");
}

TEST_F(ReceiptAnalysis, ABusyAiSlotStoresNothing) {
    const auto receipt = upload();
    // Keeps the slot taken until the end of the test, so the post finds it occupied. Unlike a
    // failed read, this leaves no extraction row.
    auto held = shell::reserve_ai_work(profile.app().service<shell::AIWorkSlot>());
    EXPECT_EQ(analyze(receipt),
              "warning: Another AI analysis is already running. Let it finish, then try again.");
    EXPECT_TRUE(extraction_statuses().empty());
}

TEST_F(ReceiptAnalysis, ASecondPostWhileAnAnalysisRunsGetsTheLeaseRefusal) {
    const auto receipt = upload();
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Runs on the first request's thread: it reports that the read is under way, then blocks until
    // the test lets go. A promise can be set once, so this hook suits a single read.
    reader->during = [&] {
        started.set_value();
        released.wait();
    };
    std::thread first(
        [&] { client.post("/receipts/" + std::to_string(receipt) + "/analyze", {}); });
    // Without this wait the second post could arrive before the first analysis has begun, and the
    // test would depend on thread timing.
    started.get_future().wait();

    // A separate client, because the first one is still in use on the other thread.
    TestClient second = profile.client();
    second.get("/receipts");
    const auto refused = second.post("/receipts/" + std::to_string(receipt) + "/analyze", {});
    // Must come before join(): the first request is blocked on this promise, so joining first
    // would wait forever.
    release.set_value();
    first.join();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(extraction_statuses(), std::vector<std::string>{"approved"});
}

// Does not use the fixture, so no scripted reader is injected and the app builds one from the
// saved settings. The fake codex exits with 1 and says it is not logged in, which stops the run
// before a receipt is read.
TEST(ReceiptAnalysisReaders, AFailureBeforeTheReaderIsBuiltRecordsTheChosenEngineAndModel) {
    TempDir bin;
    FakeTool codex(bin.path(), "codex", "echo 'Not logged in'; exit 1");
    TestProfile profile(json{{"CODEX_BINARY", codex.path().string()}});
    auto db = profile.db();
    // The model is left empty here, yet the row below carries a model name: the app fills in its
    // default before recording the failure.
    save_receipt_analysis_settings(*db, "codex_subscription", "", std::nullopt,
                                   /*external_consent=*/true);
    db->commit();
    TestClient client = profile.client();
    client.get("/receipts");
    // Upload and analysis in one request, unlike the fixture, which saves first and analyses
    // afterwards.
    client.post_multipart("/receipts", {{"mode", "analyze"}},
                          {{"receipt", {"scan.png", "image/png", png_bytes(), std::nullopt}}});
    const auto row =
        db->query_one("SELECT engine, model, status, error_message FROM receipt_extractions");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("engine"), "codex_subscription");
    EXPECT_EQ(row->text("model"), "gpt-5.6-luna");
    EXPECT_EQ(row->text("status"), "failed");
    EXPECT_EQ(row->text("error_message"),
              "Codex subscription receipt reading is selected, but Codex is not signed in with "
              "ChatGPT.");
}

}  // namespace
}  // namespace quorvanta::receipts
