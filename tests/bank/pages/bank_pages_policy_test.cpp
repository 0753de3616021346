// Who may reach the bank pages, and what the data-sources overview counts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bank/pages/simplefin_overview.hpp"
#include "support/test_profile.hpp"

namespace quorvanta {
namespace {

using ::testing::HasSubstr;

constexpr const char* PROXY = "100.64.0.1";
constexpr const char* OWNER = "owner@example.com";

TEST(BankPagesPolicy, EveryBankSyncAddressIsLocalOnlyAndTheOverviewIsNot) {
    TestProfile profile({{"TAILSCALE_SERVE_ENABLED", true},
                         {"TAILSCALE_TRUSTED_PROXY_IP", PROXY},
                         {"TAILSCALE_ALLOWED_USERS", {OWNER}}});
    auto remote = profile.client();
    remote.remote_addr = PROXY;
    const web::Headers owner = {{"Tailscale-User-Login", OWNER}};
    ASSERT_EQ(remote.get("/data-sources", owner).status, 200);

    int bank_routes = 0;
    for (const web::Route& route : profile.app().router().routes()) {
        const std::string& pattern = route.pattern.text();
        if (pattern != "/bank-sync" && !pattern.starts_with("/bank-sync/")) continue;
        ++bank_routes;
        EXPECT_TRUE(route.policy.local_only) << route.endpoint;
        std::string path = pattern;
        for (auto open = path.find('<'); open != std::string::npos; open = path.find('<')) {
            path.replace(open, path.find('>', open) - open + 1, "1");
        }
        for (const std::string& method : route.methods) {
            const auto res =
                method == "POST" ? remote.post(path, {}, owner) : remote.get(path, owner);
            EXPECT_EQ(res.status, 403) << method << " " << path;
            EXPECT_THAT(res.body, HasSubstr("Bank connections and saved browser sessions are "
                                            "available only on the owner&apos;s local computer."))
                << path;
        }
    }
    EXPECT_EQ(bank_routes, 16);  // with /data-sources, the seventeen routes of the bank pages
}

TEST(DataSourcesPage, CountsEachKindOfSource) {
    TestProfile profile;
    auto db = profile.db();
    db->execute_script(R"sql(
        INSERT INTO accounts (id, name, kind, balance_side) VALUES (101, 'A', 'checking', 'asset'),
            (102, 'B', 'checking', 'asset'), (103, 'C', 'checking', 'asset');
        INSERT INTO simplefin_connections (id, connection_key, access_url_fingerprint,
                                           access_url_ciphertext, status, last_error, last_sync_at)
        VALUES (1, 'sfb_a', printf('%064d', 1), 'x', 'active', '', '2024-06-01 10:00:00'),
               (2, 'sfb_b', printf('%064d', 2), 'x', 'disconnected', 'revoked',
                '2024-06-03 10:00:00');
        INSERT INTO simplefin_accounts (connection_id, account_key, simplefin_account_id,
                                        institution_name, account_name, status,
                                        ledger_account_id, last_error)
        VALUES (1, printf('%064d', 11), 'a1', 'Ally', 'One', 'open', 101, ''),
               (1, printf('%064d', 12), 'a2', 'Ally', 'Two', 'open', 102, 'SimpleFIN did not return this mapped account.'),
               (1, printf('%064d', 13), 'a3', 'Ally', 'Three', 'open', NULL, ''),
               (1, printf('%064d', 14), 'a4', 'Ally', 'Four', 'closed', NULL, ''),
               (2, printf('%064d', 21), 'b1', 'Bank', 'Five', 'open', 103, '');
        INSERT INTO bank_sync_connections (institution, account_label, auto_import,
                                           schedule_cadence, last_error)
        VALUES ('ally', 'Ally checking', 1, 'weekly', ''),
               ('venmo', 'Venmo', 0, 'monthly', ''),
               ('discover', 'Discover card', 1, 'off', 'Recovered an abandoned supervised sync.');
    )sql");
    EXPECT_EQ(bank::simplefin_source_counts(*db),
              (nlohmann::json{{"connections", 2},
                              {"syncing", 2},
                              {"ignored", 2},
                              {"unavailable", 1},
                              {"errors", 2},
                              {"last_sync", "2024-06-03 10:00:00"}}));
    auto client = profile.client();
    const std::string page = client.get("/data-sources").body;
    EXPECT_THAT(page, HasSubstr("<dt>Ready for unattended use</dt><dd>1</dd>"));
    EXPECT_THAT(page, HasSubstr("<dt>Needing attention</dt><dd>1</dd>"));
}

}  // namespace
}  // namespace quorvanta
