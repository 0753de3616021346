#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "receipts/capture/web_capture_page.hpp"
#include "receipts/capture/web_receipts.hpp"
#include "receipts/receipt_records.hpp"
#include "receipts_fixture.hpp"
#include "support/pinned_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string at_second(int second) {
    return "2001-02-03T04:05:" + std::string(second < 10 ? "0" : "") + std::to_string(second) +
           "+00:00";
}

clock::TimePoint moment(const std::string& iso) { return *clock::parse_iso(iso); }

class WebCapture : public ::testing::Test {
protected:
    TempDir downloads;
    TestProfile profile{{{"BANK_SYNC_NATIVE_DOWNLOAD_DIR", downloads.path().string()}}};
    TestClient client = profile.client();
    std::unique_ptr<Db> db = profile.db();
    fs::path receipt_dir = profile.app().config().path("RECEIPT_DIR");

    void SetUp() override { client.get("/receipts"); }

    /// Arms through the page action and returns the token of the new capture.
    std::string arm(const std::string& retailer = "Target") {
        const auto res = client.post("/receipts/web-capture", {{"retailer", retailer}},
                                     {{"Accept", "application/json"}});
        EXPECT_EQ(res.status, 200) << res.body;
        const auto answer = nlohmann::json::parse(res.body);
        const std::string url = answer["capture_url"];
        return url.substr(url.rfind('/') + 1);
    }
    nlohmann::json poll(const std::string& token, const std::string& iso) {
        PinnedClock pinned(iso);
        const auto res = client.post("/receipts/web-capture/" + token + "/poll");
        auto answer = nlohmann::json::parse(res.body);
        answer["http_status"] = res.status;
        return answer;
    }
    Row capture(const std::string& token) { return *get_web_receipt_capture(*db, token); }
};

TEST(SafeUrl, RefusesUnsafePagesAndStoresOnlyTheHost) {
    const std::pair<std::string, std::string> refused[] = {
        {"https://user:secret@shop.example/orders",
         "A custom receipt page must be a normal HTTPS website URL."},
        {"http://shop.example/orders", "A custom receipt page must be a normal HTTPS website URL."},
        {"https:///orders", "A custom receipt page must be a normal HTTPS website URL."},
        {"https://shop.example\\@evil.example/",
         "A custom receipt page must be a normal HTTPS website URL."},
        {"https://LOCALHOST:8443/x", "Choose the retailer's public HTTPS receipt page."},
        {"https://[::1]/x", "Choose the retailer's public HTTPS receipt page."},
        {"https://printer.local/", "Choose the retailer's public HTTPS receipt page."},
        {"https://shop.example/" + std::string(2000, 'a'),
         "The custom receipt page URL is too long."},
    };
    for (const auto& [address, sentence] : refused) {
        EXPECT_EQ(refusal([&] { _safe_url("Other", address); }), sentence) << address;
    }
    EXPECT_EQ(refusal([] { _safe_url("Costco", ""); }), "Choose a supported retailer or Other.");

    const auto custom = _safe_url(" Other ", " https://Shop.Example:8443/orders/7?view=print#top ");
    EXPECT_EQ(custom.retailer, "shop.example");
    EXPECT_EQ(custom.stored_url, "https://shop.example:8443");
    EXPECT_EQ(custom.navigation_url, "https://shop.example:8443/orders/7?view=print");
    EXPECT_EQ(_safe_url("Other", "https://shop.example").navigation_url, "https://shop.example/");
    const auto listed = _safe_url("Amazon", "https://ignored.example/");
    EXPECT_EQ(listed.stored_url, "https://www.amazon.com/gp/your-account/order-history");
}

TEST(PrefersJson, OnlyWhenJsonRanksAboveThePage) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"application/json", true},
        {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
        {"application/json, text/html", false},  // a tie is answered with the page
        {"text/html;q=0.5, application/json", true},
        {"*/*", false},
    };
    for (const auto& [accept, json] : cases) {
        web::Request request;
        if (*accept) request.headers = {{"Accept", accept}};
        EXPECT_EQ(prefers_json(request), json) << accept;
    }
}

// A download that appears empty, grows, then holds still for two polls at least two seconds
// apart is secured once; a file already in Downloads when the watch began is never looked at.
TEST_F(WebCapture, ADownloadIsSecuredOnceItHoldsStillForTwoPollsTwoSecondsApart) {
    write_file(downloads.path() / "old-order.pdf", pdf_bytes("old"));
    std::string token;
    {
        PinnedClock pinned(at_second(0));
        token = arm();
    }
    EXPECT_THAT(capture(token).text("baseline_json"), Not(HasSubstr("old-order")));

    auto answer = poll(token, at_second(1));
    EXPECT_EQ(answer["message"], "Waiting for one new PDF or receipt image in Downloads.");

    const fs::path download = downloads.path() / "order-1234.pdf";
    write_file(download, "");
    answer = poll(token, at_second(2));
    EXPECT_EQ(answer["candidate_name"], "order-1234.pdf");
    EXPECT_EQ(capture(token).integer("stable_polls"), 0);

    write_file(download, pdf_bytes("order 1234"));
    answer = poll(token, at_second(3));
    EXPECT_EQ(answer["message"], "Found order-1234.pdf; waiting for the download to finish.");
    EXPECT_EQ(capture(token).integer("stable_polls"), 1);

    answer = poll(token, at_second(4));  // two polls, but only one second unchanged
    EXPECT_FALSE(answer["ready"]);
    EXPECT_EQ(capture(token).integer("stable_polls"), 2);
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM receipts").as_int(), 0);

    answer = poll(token, at_second(5));
    EXPECT_EQ(answer["status"], "captured") << answer;
    EXPECT_TRUE(answer["newly_captured"]);
    EXPECT_EQ(answer["message"], "Receipt secured and ready for review-first analysis.");
    const std::int64_t receipt_id = answer["receipt_id"];
    EXPECT_EQ(answer["receipt_url"], "/receipts/" + std::to_string(receipt_id));
    EXPECT_EQ(answer["analyze_url"],
              "/receipts/" + std::to_string(receipt_id) + "/analyze-web-capture");

    const auto receipt =
        db->query_one("SELECT * FROM receipts WHERE id = :id", {{":id", receipt_id}});
    EXPECT_EQ(receipt->text("source_kind"), "web_download");
    EXPECT_EQ(receipt->text("merchant"), "Target");
    EXPECT_EQ(receipt->text("source_url"), "https://www.target.com/orders");
    EXPECT_EQ(receipt->text("notes"), "Captured from a signed-in retailer receipt page.");
    EXPECT_EQ(receipt->integer("source_capture_id"), capture(token).integer("id"));
    EXPECT_TRUE(fs::exists(receipt_dir / receipt->text("file_path")));
    EXPECT_TRUE(fs::exists(download));  // the file in Downloads is left where it was

    const Row ended = capture(token);
    EXPECT_EQ(ended.text("baseline_json"), "{}");
    EXPECT_EQ(ended.text("download_dir"), "");
    EXPECT_EQ(ended.text("candidate_name"), "");
    // A final capture answers its stored state and secures nothing again.
    answer = poll(token, at_second(9));
    EXPECT_EQ(answer["status"], "captured");
    EXPECT_FALSE(answer["newly_captured"]);
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM receipts").as_int(), 1);
}

TEST_F(WebCapture, AFileOverwrittenAfterArmingCountsAsNewAndTwoNewFilesEndTheCapture) {
    const fs::path existing = downloads.path() / "scan.png";
    write_file(existing, png_bytes("before"));
    std::string token;
    {
        PinnedClock pinned(at_second(0));
        token = arm();
    }
    write_file(existing, png_bytes("after, longer"));
    EXPECT_EQ(poll(token, at_second(1))["candidate_name"], "scan.png");

    write_file(downloads.path() / "second.pdf", pdf_bytes());
    write_file(downloads.path() / "notes.txt", "not a receipt");  // never counted
    const auto answer = poll(token, at_second(2));
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["message"],
              "More than one new receipt file appeared. Start again so Quorvanta cannot choose "
              "the wrong evidence.");
    EXPECT_EQ(capture(token).text("baseline_json"), "{}");
}

TEST_F(WebCapture, ArmingWhileActiveIsRefusedUntilTheFirstHasExpired) {
    const auto start = moment(at_second(0));
    const auto first = arm_web_receipt_capture(*db, "Walmart", "", downloads.path(), start);
    EXPECT_EQ(first.capture.text("token").size(), 32u);
    EXPECT_EQ(first.navigation_url, "https://www.walmart.com/orders");
    EXPECT_EQ(refusal([&] {
                  arm_web_receipt_capture(*db, "Target", "", downloads.path(),
                                          start + std::chrono::minutes(19));
              }),
              "A website receipt capture is already watching Downloads. Finish or cancel it "
              "first.");
    EXPECT_TRUE(
        get_active_web_receipt_capture(*db, downloads.path(), start + std::chrono::minutes(19)));
    EXPECT_FALSE(
        get_active_web_receipt_capture(*db, downloads.path(), start + std::chrono::minutes(20)));

    const auto second = arm_web_receipt_capture(*db, "Target", "", downloads.path(),
                                                start + std::chrono::minutes(20));
    const Row expired = capture(first.capture.text("token"));
    EXPECT_EQ(expired.text("status"), "expired");
    EXPECT_EQ(expired.text("error_message"), "The previous receipt watch expired.");
    EXPECT_EQ(capture(second.capture.text("token")).text("status"), "armed");
    db->commit();

    // A poll after the expiry time ends the capture by itself.
    const std::string token = second.capture.text("token");
    const auto answer = poll_web_receipt_capture(*db, token, start + std::chrono::minutes(41));
    EXPECT_EQ(answer["status"], "expired");
    EXPECT_EQ(answer["message"], "No new receipt download arrived within 20 minutes.");
}

TEST_F(WebCapture, RefusedArmingFlashesOrAnswersJson) {
    auto res = client.post("/receipts/web-capture",
                           {{"retailer", "Other"}, {"custom_url", "http://shop.example/"}});
    EXPECT_EQ(res.header("Location"), "/receipts#website-receipts");
    EXPECT_THAT(client.follow(res).body,
                HasSubstr("A custom receipt page must be a normal HTTPS website URL."));
    res = client.post("/receipts/web-capture", {{"retailer", "Nowhere"}},
                      {{"Accept", "application/json"}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(nlohmann::json::parse(res.body)["error"], "Choose a supported retailer or Other.");

    // Without a JSON preference the owner is sent to the capture page, which the list links.
    res = client.post("/receipts/web-capture", {{"retailer", "Amazon"}});
    ASSERT_EQ(res.status, 302);
    const std::string page = res.header("Location");
    EXPECT_THAT(page, HasSubstr("/receipts/web-capture/"));
    EXPECT_THAT(client.get(page).body, HasSubstr("https://www.amazon.com/gp/your-account/"));
    EXPECT_THAT(client.get("/receipts").body, HasSubstr(page));
    EXPECT_EQ(client.get("/receipts/web-capture/unknown").status, 404);
}

TEST_F(WebCapture, ContentAlreadyStoredEndsAsDuplicateOfThatReceipt) {
    const StoredFile stored = store_upload({"earlier.pdf", pdf_bytes("same")}, receipt_dir);
    const auto receipt_id = create_receipt(*db, stored, {}, {}).first;
    db->commit();
    std::string token;
    {
        PinnedClock pinned(at_second(0));
        token = arm();
    }
    write_file(downloads.path() / "again.pdf", pdf_bytes("same"));
    poll(token, at_second(1));
    poll(token, at_second(2));
    const auto answer = poll(token, at_second(3));
    EXPECT_EQ(answer["status"], "duplicate");
    EXPECT_EQ(answer["receipt_id"], receipt_id);
    EXPECT_FALSE(answer["newly_captured"]);
    EXPECT_EQ(answer["analyze_url"], "");
    EXPECT_EQ(answer["message"], "That exact receipt is already in Quorvanta.");
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM receipts").as_int(), 1);
}

TEST_F(WebCapture, CancelEndsTheWatchOnceAndPollsThenSayWhy) {
    const std::string token = arm();
    auto res = client.post("/receipts/web-capture/" + token + "/cancel");
    EXPECT_EQ(res.header("Location"), "/receipts#website-receipts");
    EXPECT_THAT(client.follow(res).body,
                HasSubstr("Website receipt capture cancelled. No downloaded file was imported."));
    const auto answer = poll(token, at_second(1));
    EXPECT_EQ(answer["status"], "cancelled");
    EXPECT_EQ(answer["message"], "Capture cancelled before import.");
    res = client.post("/receipts/web-capture/" + token + "/cancel");
    EXPECT_THAT(client.follow(res).body, HasSubstr("That capture had already finished or stopped"));
    EXPECT_EQ(poll("no-such-token", at_second(2))["message"],
              "That web receipt capture no longer exists.");
}

// A failure while polling or securing ends the capture with the failure's sentence; the file in
// Downloads is untouched and nothing is left in receipt storage.
TEST_F(WebCapture, FailuresEndTheCaptureWithTheirSentence) {
    std::string token;
    {
        PinnedClock pinned(at_second(0));
        token = arm();
    }
    const fs::path download = downloads.path() / "cut-short.pdf";
    write_file(download, "%PDF-1.4\nonly the start");
    poll(token, at_second(1));
    poll(token, at_second(2));
    auto answer = poll(token, at_second(3));
    EXPECT_EQ(answer["http_status"], 400);
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["message"], "The PDF download is incomplete or invalid.");
    EXPECT_EQ(capture(token).text("status"), "error");
    EXPECT_EQ(capture(token).text("error_message"), "The PDF download is incomplete or invalid.");
    EXPECT_TRUE(fs::exists(download));
    EXPECT_TRUE(fs::is_empty(receipt_dir));

    fs::remove(download);
    {
        PinnedClock pinned(at_second(10));
        token = arm();
    }
    fs::remove_all(downloads.path());
    answer = poll(token, at_second(11));
    EXPECT_EQ(answer["http_status"], 400);
    EXPECT_EQ(capture(token).text("error_message"),
              "The configured browser Downloads folder is not available.");
    fs::create_directories(downloads.path());
}

}  // namespace
}  // namespace quorvanta::receipts
