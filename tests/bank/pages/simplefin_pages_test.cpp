// The bridge half of the bank-sync page through the in-process client: the application's own
// hooks reach the fake bridge over HTTPS, as the real service would be reached.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../sync_fixture.hpp"
#include "page_flash.hpp"

namespace quorvanta {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class SimpleFinPage : public ::testing::Test {
protected:
    SimpleFinPage() : client(f.profile().client()) { client.get("/bank-sync"); }

    ShownFlash post(const std::string& path, web::Fields fields = {}) {
        return flash_after(client, client.post(path, std::move(fields)));
    }
    ShownFlash connect() {
        return post("/bank-sync/simplefin/connect", {{"setup_token", FakeBridge::setup_token()}});
    }
    std::filesystem::path key_file() { return f.config().path("SIMPLEFIN_CREDENTIAL_KEY_PATH"); }

    SyncFixture f;
    TestClient client;
};

TEST_F(SimpleFinPage, ConnectingFindsTheAccountsAndNeverShowsTheCredential) {
    EXPECT_EQ(connect(),
              (ShownFlash{"success", "Connected SimpleFIN Bridge and found 1 account(s)."}));
    EXPECT_TRUE(std::filesystem::exists(key_file()));
    const std::string page = client.get("/bank-sync").body;
    EXPECT_THAT(page, HasSubstr("Everyday Checking"));
    // Neither the token nor the access URL (nor its password) reaches the page or the database
    // in the clear.
    for (const std::string& secret :
         {FakeBridge::setup_token(), std::string("s3cr"), std::string(FakeBridge::ACCESS_URL)}) {
        EXPECT_THAT(page, Not(HasSubstr(secret)));
        const auto stored = [&](const char* sql) {
            return f.db().scalar(sql, {{":secret", secret}}).as_int();
        };
        EXPECT_EQ(stored(R"sql(
            SELECT COUNT(*) FROM simplefin_connections
            WHERE instr(access_url_ciphertext || institution_names || last_error, :secret) > 0)sql"),
                  0);
        EXPECT_EQ(stored(R"sql(
            SELECT COUNT(*) FROM audit_log
            WHERE instr(COALESCE(before_json, '') || COALESCE(after_json, '') ||
                        COALESCE(details, ''), :secret) > 0)sql"),
                  0);
    }
}

TEST_F(SimpleFinPage, ConnectRefusalsStoreNothing) {
    const std::string oversized(bank::MAX_SETUP_TOKEN_LENGTH + 1, 'A');
    EXPECT_EQ(post("/bank-sync/simplefin/connect", {{"setup_token", oversized}}),
              (ShownFlash{"error", "The SimpleFIN Setup Token is too large."}));
    EXPECT_EQ(f.bridge().server().request_count(), 0u);

    f.bridge().server().on(
        "POST", "/simplefin/claim/T0KEN",
        [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    EXPECT_EQ(connect(), (ShownFlash{"error",
                                     "The setup token was rejected or already claimed. Disable it "
                                     "in SimpleFIN Bridge because it may have been exposed."}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_connections"), 0);
}

TEST_F(SimpleFinPage, ADiscoveryProblemKeepsTheConnectionAndFlashesAnError) {
    f.hold(json::array({SyncFixture::checking()}), json::array({"Ally Bank needs attention"}));
    EXPECT_EQ(connect(), (ShownFlash{"error",
                                     "Connected SimpleFIN Bridge and found 1 account(s). Account "
                                     "discovery needs attention: Ally Bank needs attention"}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_connections WHERE status = 'error'"), 1);
}

TEST_F(SimpleFinPage, MappingFlashesWhatTheAccountWillDo) {
    connect();
    const std::int64_t checking = f.ledger_account("Joint checking");
    const std::string path =
        "/bank-sync/simplefin/accounts/" + std::to_string(f.provider_row("acct-chk")) + "/mapping";
    const struct {
        std::string choice, mode;
        ShownFlash flash;
    } cases[] = {
        {std::to_string(checking),
         "compare",
         {"success",
          "SimpleFIN comparison enabled; this connection will not import transactions."}},
        {"", "compare", {"success", "SimpleFIN sync disabled for that account."}},
        {"new",
         "compare",
         {"error", "Comparison-only mode requires an existing Quorvanta account."}},
        {"new", "", {"success", "SimpleFIN account import enabled."}},
    };
    for (const auto& c : cases) {
        web::Fields fields = {{"ledger_account_id", c.choice}};
        if (!c.mode.empty()) fields.emplace("sync_mode", c.mode);
        const auto res = client.post(path, fields);
        EXPECT_EQ(res.header("Location"), "/bank-sync#simplefin-accounts");
        EXPECT_EQ(flash_after(client, res), c.flash) << c.choice << " " << c.mode;
    }
    // "new" without a mode made an import-mode account named after the provider account.
    EXPECT_EQ(f.db()
                  .scalar(R"sql(
        SELECT l.name FROM simplefin_accounts a JOIN accounts l ON l.id = a.ledger_account_id
        WHERE a.sync_mode = 'import')sql")
                  .as_text(),
              "Ally Bank Everyday Checking");
}

TEST_F(SimpleFinPage, SyncNowReportsTheActivityInWords) {
    f.hold(json::array(
        {SyncFixture::checking({SyncFixture::tx("t1", "2024-06-10", "-12.50", "Harbor Bakery")})}));
    connect();
    f.map("acct-chk", f.ledger_account("Checking"));
    const std::string path =
        "/bank-sync/simplefin/connections/" +
        std::to_string(f.db().scalar("SELECT id FROM simplefin_connections").as_int()) + "/sync";
    EXPECT_EQ(post(path),
              (ShownFlash{"success", "Synced 1 account(s). 1 new transaction imported."}));
    EXPECT_EQ(post(path), (ShownFlash{"success",
                                      "Synced 1 account(s). No new transactions; 1 transaction "
                                      "already present."}));
    f.bridge().fail_accounts(403);
    const ShownFlash failed = post(path);
    EXPECT_EQ(failed.category, "error");
    EXPECT_THAT(failed.message, HasSubstr("SimpleFIN connection sync failed."));
    EXPECT_EQ(post("/bank-sync/simplefin/connections/99/sync"),
              (ShownFlash{"error", "That SimpleFIN connection no longer exists."}));
}

TEST_F(SimpleFinPage, RemovingTheLastConnectionDeletesTheKeyAndKeepsTheLedger) {
    f.hold(json::array(
        {SyncFixture::checking({SyncFixture::tx("t1", "2024-06-10", "-12.50", "Harbor Bakery")})}));
    connect();
    f.map("acct-chk", f.ledger_account("Checking"));
    const std::int64_t first = f.db().scalar("SELECT id FROM simplefin_connections").as_int();
    post("/bank-sync/simplefin/connections/" + std::to_string(first) + "/sync");

    // A second credential: removing one of two keeps the key the other needs.
    f.bridge().answer_claim("https://other:pw@bridge.simplefin.test/simplefin/");
    connect();
    ASSERT_EQ(f.count("SELECT COUNT(*) FROM simplefin_connections"), 2);
    EXPECT_EQ(post("/bank-sync/simplefin/connections/" + std::to_string(first) + "/remove"),
              (ShownFlash{"success",
                          "Removed the local SimpleFIN setup for Ally Bank. Previously imported "
                          "transactions were preserved."}));
    EXPECT_TRUE(std::filesystem::exists(key_file()));

    const std::int64_t second = f.db().scalar("SELECT id FROM simplefin_connections").as_int();
    EXPECT_EQ(
        post("/bank-sync/simplefin/connections/" + std::to_string(second) + "/remove").category,
        "success");
    EXPECT_FALSE(std::filesystem::exists(key_file()));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions WHERE merchant = 'Harbor Bakery'"), 1);
    EXPECT_EQ(post("/bank-sync/simplefin/connections/" + std::to_string(second) + "/remove"),
              (ShownFlash{"error", "That SimpleFIN connection no longer exists."}));
}

TEST_F(SimpleFinPage, TheReturnAddressTravelsOnOnlyWhenItIsLocal) {
    const std::pair<const char*, const char*> cases[] = {
        {"/imports", "/bank-sync?return_to=%2Fimports#simplefin-sync"},
        {"//elsewhere.example", "/bank-sync#simplefin-sync"},
        {"https://elsewhere.example/", "/bank-sync#simplefin-sync"},
    };
    for (const auto& [return_to, location] : cases) {
        const auto res = client.post("/bank-sync/simplefin/connect",
                                     {{"setup_token", ""}, {"return_to", return_to}});
        EXPECT_EQ(res.header("Location"), location) << return_to;
    }
    EXPECT_THAT(client.get("/bank-sync?return_to=/imports").body,
                HasSubstr("name=\"return_to\" value=\"/imports\""));
}

}  // namespace
}  // namespace quorvanta
