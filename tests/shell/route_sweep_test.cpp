// Sweeps over every registered route of a seeded profile, so that a route is held to the request
// policy the day it is registered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ledger/importers/importers.hpp"
#include "ledger/imports/import_engine.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;

namespace {

constexpr const char* PROXY = "100.64.0.1";
constexpr const char* OWNER = "owner@example.com";

constexpr std::string_view BANK_CSV =
    "Date,Description,Amount\n"
    "2026-01-05,COFFEE SHOP 123,-4.50\n"
    "2026-01-06,GROCERY MART,-82.10\n"
    "2026-01-15,PAYROLL ACME,2500.00\n"
    "2026-02-01,RENT PAYMENT,-1500.00\n"
    "2026-02-03,ONLINE TRANSFER TO SAVINGS,-200.00\n";

// A checking account with a few months of rows, and Discover credits waiting for review, so that
// the first id of each kind names a row; the owner may come in through the trusted proxy.
class SeededProfile : public TestProfile {
public:
    SeededProfile()
        : TestProfile({{"TAILSCALE_SERVE_ENABLED", true},
                       {"TAILSCALE_TRUSTED_PROXY_IP", PROXY},
                       {"TAILSCALE_ALLOWED_USERS", {OWNER}}}) {
        auto seed = db();
        ledger::import_transactions(
            *seed, ledger::parse_file("bank.csv", BANK_CSV, "", "Checking").transactions,
            "bank.csv");
        const std::string qfx = read_fixture("importers/discover_card.qfx");
        ledger::import_transactions(
            *seed, ledger::parse_file("discover_card.qfx", qfx, "discover", "").transactions,
            "discover_card.qfx");
    }

private:
    static std::string read_fixture(const std::string& relative) {
        std::ifstream in(std::filesystem::path(QUORVANTA_FIXTURES) / relative, std::ios::binary);
        EXPECT_TRUE(in) << "missing fixture " << relative;
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// A value for a path argument: the first row's id, a seeded month, a review decision, a file of
// the static folder; any other text argument gets a plain word.
std::string sample_value(const std::string& converter, const std::string& name) {
    if (converter == "int") return "1";
    if (converter == "path") return "app.css";
    if (name == "month") return "2026-01";
    if (name == "action") return "merge";
    return "sample";
}

// The route's pattern with every "<converter:name>" replaced by its sample value.
std::string sample_path(const web::Route& route) {
    const std::string& pattern = route.pattern.text();
    std::string path;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const auto open = pattern.find('<', at);
        if (open == std::string::npos) {
            path += pattern.substr(at);
            break;
        }
        const auto close = pattern.find('>', open);
        path += pattern.substr(at, open - at);
        const std::string inside = pattern.substr(open + 1, close - open - 1);
        const auto colon = inside.find(':');
        path += colon == std::string::npos
                    ? sample_value("string", inside)
                    : sample_value(inside.substr(0, colon), inside.substr(colon + 1));
        at = close + 1;
    }
    return path;
}

bool accepts(const web::Route& route, std::string_view method) {
    for (const auto& m : route.methods) {
        if (m == method) return true;
    }
    return false;
}

std::string html_escaped(std::string text) {
    for (auto at = text.find('\''); at != std::string::npos; at = text.find('\'', at)) {
        text.replace(at, 1, "&apos;");
    }
    return text;
}

}  // namespace

TEST(RouteSweep, EveryLocalOnlyRouteRefusesTheRemoteOwner) {
    SeededProfile profile;
    auto client = profile.client();
    client.remote_addr = PROXY;
    const web::Headers owner = {{"Tailscale-User-Login", OWNER}};
    ASSERT_EQ(client.get("/settings", owner).status, 200);  // the session and its form token
    bool swept = false;
    for (const web::Route& route : profile.app().router().routes()) {
        if (!route.policy.local_only) continue;
        swept = true;
        const std::string path = sample_path(route);
        for (const std::string& method : route.methods) {
            // POSTs carry the session's token, so the refusal is the route's own.
            const auto res =
                method == "POST" ? client.post(path, {}, owner) : client.get(path, owner);
            EXPECT_EQ(res.status, 403) << method << " " << route.endpoint << " " << path;
            if (!route.policy.local_only_refusal.empty()) {
                EXPECT_THAT(res.body, HasSubstr(html_escaped(route.policy.local_only_refusal)))
                    << route.endpoint;
            }
        }
        // A caller that is not the proxy is refused before any route is considered.
        auto stranger = profile.client();
        stranger.remote_addr = "192.168.1.9";
        EXPECT_EQ(stranger.get(path).status, 403) << route.endpoint << " " << path;
    }
    EXPECT_TRUE(swept) << "no route is local-only";
}

TEST(RouteSweep, EveryPostWithoutTheFormTokenIsRefused) {
    SeededProfile profile;
    auto client = profile.client();
    ASSERT_EQ(client.get("/settings").status, 200);
    for (const web::Route& route : profile.app().router().routes()) {
        if (!accepts(route, "POST")) continue;
        const std::string path = sample_path(route);
        const auto res = client.post(path, {}, {}, /*with_token=*/false);
        EXPECT_EQ(res.status, 400) << route.endpoint << " " << path;
        EXPECT_THAT(res.body, HasSubstr("The form expired. Refresh the page and try again."))
            << route.endpoint;
    }
}

TEST(RouteSweep, EveryGetOfASeededProfileAnswersWithoutAServerError) {
    SeededProfile profile;
    auto client = profile.client();
    for (const web::Route& route : profile.app().router().routes()) {
        if (!accepts(route, "GET")) continue;
        const std::string path = sample_path(route);
        const auto res = client.get(path);
        EXPECT_LT(res.status, 500) << route.endpoint << " " << path << "\n" << res.body;
    }
}
