#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "receipts_fixture.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class ReceiptsPage : public ::testing::Test {
protected:
    TestProfile profile;
    TestClient client = profile.client();
    std::unique_ptr<Db> db = profile.db();
    fs::path folder = profile.app().config().path("RECEIPT_DIR");

    void SetUp() override { client.get("/receipts"); }

    web::Response upload(web::Fields fields, const std::string& name = "scan.png",
                         const std::string& content = png_bytes()) {
        return client.post_multipart("/receipts", std::move(fields),
                                     {{"receipt", {name, "image/png", content, std::nullopt}}});
    }
    std::string flashes(const web::Response& response) {
        const auto page = client.follow(response);
        std::string out;
        for (const char* word : {"flash-success", "flash-error"}) {
            for (auto at = page.body.find(word); at != std::string::npos;
                 at = page.body.find(word, at + 1)) {
                const auto start = page.body.find('>', at) + 1;
                out += page.body.substr(start, page.body.find('<', start) - start) + "|";
            }
        }
        return out;
    }
    std::size_t stored_files() {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
    }
    std::int64_t count(const std::string& table) {
        return db->scalar("SELECT COUNT(*) FROM " + table).as_int();
    }
};

TEST_F(ReceiptsPage, UploadStoresTheFileCreatesTheReceiptAndRefusesItsDuplicate) {
    auto res = upload(
        {{"merchant", "Corner Grocer"}, {"purchase_date", "2024-03-05"}, {"total", "12.50"}});
    EXPECT_EQ(res.header("Location"), "/receipts/1");
    EXPECT_NE(flashes(res).find("Receipt saved without creating a transaction."),
              std::string::npos);
    EXPECT_EQ(stored_files(), 1u);
    res = upload({}, "again.png");
    EXPECT_NE(flashes(res).find("That exact receipt was already uploaded as receipt #1."),
              std::string::npos);
    EXPECT_EQ(stored_files(), 1u);  // the first receipt's file is kept
    EXPECT_EQ(count("receipts"), 1);

    const auto detail = client.get("/receipts/1");
    EXPECT_EQ(detail.status, 200);
    EXPECT_NE(detail.body.find("Corner Grocer"), std::string::npos);
    EXPECT_EQ(client.get("/receipts/99").status, 404);
    const auto list = client.get("/receipts?status=unmatched");
    EXPECT_NE(list.body.find("/receipts/1"), std::string::npos);
    EXPECT_EQ(client.get("/receipts?status=matched").body.find("href=\"/receipts/1\""),
              std::string::npos);
}

TEST_F(ReceiptsPage, RefusedFieldsAndFilesStoreNothing) {
    struct Case {
        web::Fields fields;
        std::string name;
        std::string sentence;
    } cases[] = {
        {{{"purchase_date", "2024-13-40"}}, "a.png", "Enter a valid receipt date."},
        {{{"total", "0"}}, "a.png", "Receipt amounts must be greater than zero."},
        {{}, "notes.txt", "Receipt must be a JPG, PNG, WebP, or PDF file."},
    };
    for (const auto& c : cases) {
        EXPECT_NE(flashes(upload(c.fields, c.name)).find(c.sentence), std::string::npos)
            << c.sentence;
    }
    const auto none = client.post_multipart("/receipts", {}, {});
    EXPECT_NE(flashes(none).find("Choose a receipt image or PDF."), std::string::npos);
    EXPECT_EQ(stored_files(), 0u);
    EXPECT_EQ(count("receipts"), 0);
}

TEST_F(ReceiptsPage, AnalyzeModeNeverCreatesAProvisionalPayment) {
    const auto res = upload({{"merchant", "Hardware Hut"},
                             {"purchase_date", "2024-03-05"},
                             {"total", "9.99"},
                             {"create_provisional", "yes"},
                             {"mode", "analyze"}});
    EXPECT_EQ(res.header("Location"), "/receipts/1?provider_status=deferred");
    EXPECT_EQ(count("transactions"), 0);
    upload({{"merchant", "Hardware Hut"},
            {"purchase_date", "2024-03-05"},
            {"total", "9.99"},
            {"create_provisional", "yes"}},
           "b.png", png_bytes("other"));
    EXPECT_EQ(count("transactions"), 1);
}

TEST_F(ReceiptsPage, StoredFilesAreServedByBareNameOnly) {
    upload({});
    const std::string name = db->scalar("SELECT file_path FROM receipts").as_text();
    const auto served = client.get("/receipt-files/" + name);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("Content-Type"), "image/png");
    std::ofstream(folder / "notes.html") << "<script>";
    const auto other = client.get("/receipt-files/notes.html");
    EXPECT_EQ(other.header("Content-Type"), "application/octet-stream");
    EXPECT_NE(other.header("Content-Disposition").find("attachment"), std::string::npos);
    fs::create_directory(folder / "sub");
    for (const std::string& bad : std::vector<std::string>{
             "..", ".", "sub/" + name, "..%2Ffinance.db", "%5C" + name, "missing.png", "sub"}) {
        EXPECT_EQ(client.get("/receipt-files/" + bad).status, 404) << bad;
    }
}

TEST_F(ReceiptsPage, ItemsAreAddedImportedRecategorisedAndRemoved) {
    upload({{"merchant", "Corner Grocer"}, {"purchase_date", "2024-03-05"}, {"total", "5.00"}});
    auto res = client.post("/receipts/1/items", {{"item_name", "Milk"},
                                                 {"item_line_total", "2.00"},
                                                 {"item_name", "Bread"},
                                                 {"item_line_total", "3.00"},
                                                 {"item_category", ""},
                                                 {"item_category", "Groceries"}});
    EXPECT_NE(flashes(res).find("Added 2 receipt items."), std::string::npos);
    EXPECT_NE(flashes(client.post("/receipts/1/items", {{"item_name", " "}}))
                  .find("Enter at least one item."),
              std::string::npos);
    EXPECT_EQ(
        db->scalar("SELECT category_source FROM receipt_items WHERE raw_name = 'Bread'").as_text(),
        "manual entry");

    const auto csv = [&](const std::string& name) {
        return client.post_multipart(
            "/receipts/1/items/import", {},
            {{"item_file", {name, "text/csv", "item,total\nEggs,4.00\n", std::nullopt}}});
    };
    EXPECT_NE(flashes(csv("items.txt")).find("Receipt item imports must be CSV files."),
              std::string::npos);
    EXPECT_NE(flashes(csv("items.CSV")).find("Imported 1 receipt items."), std::string::npos);
    EXPECT_NE(flashes(csv("items.CSV")).find("Imported 0 receipt items."), std::string::npos);

    const auto tx = seed_transaction(*db, -500, "2024-03-05", "Corner Grocer");
    const auto milk = db->scalar("SELECT id FROM receipt_items WHERE raw_name = 'Milk'").as_int();
    db->execute(R"sql(INSERT INTO transaction_splits (transaction_id, category_id, amount_cents,
                      receipt_item_id) VALUES (:tx, (SELECT id FROM categories WHERE name = 'Groceries'),
                      -200, :item))sql",
                {{":tx", tx}, {":item", milk}});
    db->commit();
    const std::string item = "/receipt-items/" + std::to_string(milk);
    res = client.post(item + "/category", {{"item_category", "health"}});
    EXPECT_EQ(res.header("Location"), "/receipts/1#receipt-items");
    EXPECT_NE(flashes(res).find("Milk categorized as Health."), std::string::npos);
    EXPECT_EQ(
        db->scalar(
              "SELECT c.name FROM transaction_splits s JOIN categories c ON c.id = s.category_id")
            .as_text(),
        "Health");
    EXPECT_NE(flashes(client.post(item + "/category", {{"item_category", "Transfers"}}))
                  .find("Choose an active spending category for this item."),
              std::string::npos);
    EXPECT_NE(flashes(client.post(item + "/delete"))
                  .find("That receipt item is linked to a transaction split."),
              std::string::npos);
    EXPECT_EQ(count("receipt_items"), 3);
    const auto bread = db->scalar("SELECT id FROM receipt_items WHERE raw_name = 'Bread'").as_int();
    EXPECT_NE(flashes(client.post("/receipt-items/" + std::to_string(bread) + "/delete"))
                  .find("Receipt item removed."),
              std::string::npos);
    EXPECT_EQ(count("receipt_items"), 2);
    EXPECT_EQ(client.post("/receipt-items/999/delete").status, 404);

    res = client.post("/receipts/1/match/" + std::to_string(tx));
    EXPECT_NE(flashes(res).find(
                  "Receipt and transaction matched; only the transaction counts as spending."),
              std::string::npos);
    EXPECT_EQ(db->scalar("SELECT status FROM receipts").as_text(), "matched");
}

}  // namespace
}  // namespace quorvanta::receipts
