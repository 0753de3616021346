/*
 * Drives the rules that surround each request: trusted hosts, who may connect, form tokens,
 * maintenance markers, the single write lease, response headers and error pages. Most tests send
 * requests through a TestProfile client and set its remote_addr and headers to play a local or
 * proxied caller; the oversized body goes through a real server. Some tests add small probe
 * routes, so that a route option can be checked apart from any real page. The lease tests also
 * read the lock file, which names the operation that took the lease. A client fetches a page
 * before it posts, since a POST needs that session's token.
 */
#include "shell/request_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/errors.hpp"
#include "shell/maintenance_lock.hpp"
#include "support/test_profile.hpp"
#include "web/server.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Serves both as the configured proxy address and as the callers' remote_addr, so the two match
// exactly.
constexpr const char* PROXY = "100.64.0.1";

// Settings for a profile that is reached through the proxy: one proxy address, one permitted
// login, and the checkout id that a start-up probe has to present.
nlohmann::json remote_settings() {
    return {{"TAILSCALE_SERVE_ENABLED", true},
            {"TAILSCALE_TRUSTED_PROXY_IP", PROXY},
            {"TAILSCALE_ALLOWED_USERS", {"owner@example.com"}},
            {"STARTUP_CHECKOUT_ID", "checkout-123"}};
}

// Creates the parent folders first, as opening a file does not. The temporary stream closes at the
// end of its statement, so the text is on disk before the caller sends the next request.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

TEST(RequestPolicy, UntrustedHostsGetTheFixedPage) {
    TestProfile profile;
    auto client = profile.client();
    const std::pair<std::string, int> cases[] = {
        {"127.0.0.1:7337", 200}, {"localhost:7337", 200},
        {"app.localhost", 200},  {"[::1]:7337", 200},
        {"evil.example", 400},   {"localhost.evil.example", 400},
        {"127.0.0.2", 400},      {"", 400}};
    for (const auto& [host, status] : cases) {
        const auto res = client.get("/health", {{"Host", host}});
        EXPECT_EQ(res.status, status) << "host: " << host;
        if (status == 400) {
            // Compared in full rather than by a phrase, because this page must be the fixed text.
            EXPECT_EQ(res.body, std::string(shell::UNTRUSTED_HOST_PAGE)) << "host: " << host;
            EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
        }
    }
}

TEST(RequestPolicy, ExtraTrustedHostsComeFromTheConfiguration) {
    TestProfile profile(nlohmann::json{
        {"TRUSTED_HOSTS", {"localhost", ".localhost", "127.0.0.1", "[::1]", "box.tail.ts.net"}}});
    auto client = profile.client();
    // This name is accepted because the configuration lists it.
    EXPECT_EQ(client.get("/health", {{"Host", "box.tail.ts.net"}}).status, 200);
}

TEST(RequestPolicy, AccessGuardClassifiesEveryCaller) {
    TestProfile profile(remote_settings());
    // An empty login or probe means that the header is not sent, and an empty sentence means that
    // only the status is checked.
    struct Case {
        const char* remote;
        const char* login;
        const char* probe;
        int status;
        const char* sentence;
    };
    // A loopback caller needs no identity, but is refused if it presents one, since identities
    // count only when they arrive from the proxy. Through the proxy, a listed login passes
    // whatever its capitals, and a matching probe passes without a login. An address that cannot
    // be parsed is treated like an unknown remote one.
    const Case cases[] = {
        {"127.0.0.1", "", "", 200, ""},
        {"::1", "", "", 200, ""},
        {"127.0.0.1", "owner@example.com", "", 403,
         "Quorvanta accepts a Tailscale identity only from its exact configured Serve proxy."},
        {PROXY, "Owner@Example.com", "", 200, ""},
        {PROXY, "stranger@example.com", "", 403,
         "This Tailscale identity is not authorized for this Quorvanta household. Open Settings "
         "locally to add it."},
        {PROXY, "", "checkout-123", 200, ""},
        {PROXY, "", "wrong", 403,
         "Quorvanta accepts remote requests only through its configured Tailscale Serve proxy."},
        {"192.168.1.9", "", "", 403,
         "Quorvanta accepts remote requests only through its configured Tailscale Serve proxy."},
        {"not-an-ip", "", "", 403,
         "Quorvanta accepts remote requests only through its configured Tailscale Serve proxy."},
    };
    for (const auto& c : cases) {
        auto client = profile.client();
        client.remote_addr = c.remote;
        web::Headers headers;
        // Looks at the first character, which is the terminator for an empty string, so that the
        // header is left out instead of being sent empty.
        if (*c.login) headers.emplace("Tailscale-User-Login", c.login);
        if (*c.probe) headers.emplace("X-Quorvanta-Startup-Probe", c.probe);
        const auto res = client.get("/health", headers);
        EXPECT_EQ(res.status, c.status) << "remote: " << c.remote << " login: " << c.login;
        if (*c.sentence) {
            EXPECT_THAT(res.body, HasSubstr(c.sentence)) << "remote: " << c.remote;
        }
    }
}

TEST(RequestPolicy, HealthAnswersWithTheStartupBlockOnlyForTheMatchingProbe) {
    TestProfile profile(remote_settings());
    auto client = profile.client();
    auto plain = nlohmann::json::parse(client.get("/health").body);
    // The whole object is compared, so a startup block in a plain answer would fail here.
    EXPECT_EQ(plain, (nlohmann::json{{"application", "quorvanta"},
                                     {"status", "ok"},
                                     {"version", 1},
                                     {"application_version", "0.1.1"}}));
    // The same client now calls as the proxy; the matching probe adds the startup block.
    client.remote_addr = PROXY;
    const auto probed = client.get("/health", {{"X-Quorvanta-Startup-Probe", "checkout-123"}});
    const auto startup = nlohmann::json::parse(probed.body).at("startup");
    EXPECT_EQ(startup.at("checkout_id"), "checkout-123");
    EXPECT_EQ(startup.at("access_mode"), "tailscale_serve");
    EXPECT_EQ(startup.at("profile_fingerprint").get<std::string>().size(), 16u);
    // This header goes with proxied access; the test of page headers below checks that a local
    // page lacks it.
    EXPECT_EQ(probed.header("Strict-Transport-Security"), "max-age=31536000");
}

TEST(RequestPolicy, RemoteUsersAreKeptAwayFromBankPages) {
    TestProfile profile(remote_settings());
    // A probe route stands in for a bank page, with the same kind of options: local callers only,
    // and its own refusal sentence.
    profile.app().route({"GET"}, "/bank-sync/policy-probe/<int:run_id>", "ledger.bank_sync_probe",
                        [](web::RequestContext&) { return web::Response::text("status"); },
                        {.local_only = true,
                         .local_only_refusal = "Bank connections and saved browser sessions are "
                                               "available only on the owner's local computer."});
    auto client = profile.client();
    client.remote_addr = PROXY;
    // The login is permitted, so the general access check passes and the 403 comes from the
    // route's local_only option.
    const auto res =
        client.get("/bank-sync/policy-probe/1", {{"Tailscale-User-Login", "owner@example.com"}});
    EXPECT_EQ(res.status, 403);
    EXPECT_THAT(res.body,
                HasSubstr("Bank connections and saved browser sessions are available only "
                          "on the owner&apos;s local computer."));
    // The same user can use the other pages.
    EXPECT_EQ(client.get("/settings", {{"Tailscale-User-Login", "owner@example.com"}}).status, 200);
    // The owner's computer can use the bank pages.
    client.remote_addr = "127.0.0.1";
    EXPECT_EQ(client.get("/bank-sync/policy-probe/1").body, "status");
}

TEST(RequestPolicy, ALocalOnlyRouteWithoutItsOwnSentenceGetsTheStandardRefusal) {
    TestProfile profile(remote_settings());
    // Like the bank probe, but without local_only_refusal, so the general sentence has to appear.
    profile.app().route({"GET"}, "/private", "ledger.private",
                        [](web::RequestContext&) { return web::Response::text("private"); },
                        {.local_only = true});
    auto client = profile.client();
    client.remote_addr = PROXY;
    const auto res = client.get("/private", {{"Tailscale-User-Login", "owner@example.com"}});
    EXPECT_EQ(res.status, 403);
    EXPECT_THAT(res.body, HasSubstr("You do not have permission to open this address."));
}

TEST(RequestPolicy, PostsNeedTheSessionsFormToken) {
    TestProfile profile;
    auto client = profile.client();
    ASSERT_EQ(client.get("/settings").status, 200);
    const std::string token = client.csrf_token();
    // Stops the test on a bad token, since the later steps would otherwise fail for the wrong
    // reason.
    ASSERT_EQ(token.size(), 43u);

    // The last argument keeps the client from adding its token by itself.
    auto missing = client.post("/settings", {}, {}, /*with_token=*/false);
    EXPECT_EQ(missing.status, 400);
    EXPECT_THAT(missing.body, HasSubstr("The form expired. Refresh the page and try again."));

    auto stranger = profile.client();  // another browser: its own session
    stranger.get("/settings");
    // The token is genuine but belongs to the first client's session, so it must not work from
    // this one.
    auto foreign = stranger.post("/settings", {{"csrf_token", token}}, {}, false);
    EXPECT_EQ(foreign.status, 400);

    // The header is accepted in place of the form field; the redirect shows that the form was
    // saved.
    auto in_header = client.post("/settings", {}, {{"X-CSRF-Token", token}}, false);
    EXPECT_EQ(in_header.status, 302) << in_header.body;
    EXPECT_EQ(client.post("/settings").status, 302);
}

TEST(RequestPolicy, MarkersRefusePostsWithTheirSentence) {
    struct Case {
        const char* drain;  // "" for no marker
        bool erasure;
        const char* endpoint_path;
        int status;
        const char* sentence;
    };
    // Routes that declare they pass a marker: cancelling a queued restore or erasure.
    const auto register_cancel_routes = [](web::App& app) {
        const auto done = [](web::RequestContext&) { return web::Response::text("cancelled"); };
        // This route passes a restore marker only. An update marker or an erasure request still
        // stops it, as the table checks.
        app.route({"POST"}, "/cancel-restore", "ledger.cancel_restore_probe", done,
                  {.drain_pass = web::DrainPass::restore_only});
        app.route({"POST"}, "/cancel-erasure", "ledger.cancel_erasure_probe", done,
                  {.allowed_during_erasure = true});
    };
    const char* restore =
        "A queued profile restore is awaiting restart. No financial changes are accepted until it "
        "is applied or cancelled.";
    const char* update =
        "A software update is completing its startup health check. No financial changes are "
        "accepted until it is confirmed or rolled back.";
    const char* erasure =
        "Profile erasure is awaiting restart. No financial changes are accepted until it is "
        "applied or cancelled.";
    // When both markers exist, the restore sentence wins over the erasure one. A marker that is
    // not valid JSON is handled as a pending update, so damage to the file does not open the way
    // for changes. Each cancel route passes its own marker and is stopped by the other kind.
    const Case cases[] = {
        {"awaiting_restore", false, "/settings", 503, restore},
        {"awaiting_update_health", false, "/settings", 503, update},
        {"{not json", false, "/settings", 503, update},
        {"", true, "/settings", 503, erasure},
        {"awaiting_restore", true, "/settings", 503, restore},
        {"", false, "/settings", 302, ""},
        {"awaiting_restore", false, "/cancel-restore", 200, "cancelled"},
        {"awaiting_update_health", false, "/cancel-restore", 503, update},
        {"", true, "/cancel-restore", 503, erasure},
        {"", true, "/cancel-erasure", 200, "cancelled"},
        {"awaiting_restore", false, "/cancel-erasure", 503, restore},
    };
    for (const auto& c : cases) {
        // Marker files would outlast a row if the profile were shared, so each row gets a new one.
        TestProfile profile;
        register_cancel_routes(profile.app());
        auto client = profile.client();
        client.get("/settings");
        const auto lock = profile.app().config().path("MAINTENANCE_LOCK_PATH");
        // Also keeps the front() call below from running on an empty string, which would be
        // undefined.
        if (*c.drain) {
            const std::string state = c.drain;
            // Text that starts with a brace is written as it stands, which is how the broken JSON
            // gets in. Other values are wrapped: awaiting_restore becomes an object whose state is
            // awaiting_restore.
            write_file(shell::update_drain_path(lock),
                       state.front() == '{' ? state : "{\"state\": \"" + state + "\"}");
        }
        if (c.erasure)
            write_file(profile.app().config().path("PROFILE_ERASURE_REQUEST_PATH"), "{}");
        const auto res = client.post(c.endpoint_path);
        EXPECT_EQ(res.status, c.status)
            << "drain: " << c.drain << " erasure: " << c.erasure << " path: " << c.endpoint_path;
        if (*c.sentence) {
            EXPECT_THAT(res.body, HasSubstr(c.sentence)) << "drain: " << c.drain;
        }
        // GETs are never refused by the markers.
        EXPECT_EQ(client.get("/settings").status, 200);
    }
}

TEST(RequestPolicy, APostWhileTheLeaseIsHeldGetsTheLeasesSentence) {
    TestProfile profile;
    auto client = profile.client();
    client.get("/settings");
    const auto lock = profile.app().config().path("MAINTENANCE_LOCK_PATH");
    // The lease lasts as long as this variable, so it must stay in scope until the POST has been
    // answered.
    auto held = shell::exclusive_maintenance(lock, "scheduled backup", false);
    const auto res = client.post("/settings");
    EXPECT_EQ(res.status, 503);
    EXPECT_THAT(
        res.body,
        HasSubstr("Quorvanta is finishing another update, sync, or backup. Try again shortly."));
    EXPECT_THAT(res.body, HasSubstr("Quorvanta is finishing maintenance"));
}

TEST(RequestPolicy, TheLeaseIsReleasedAfterEveryPost) {
    TestProfile profile;
    auto client = profile.client();
    client.get("/settings");
    EXPECT_EQ(client.post("/settings").status, 302);
    // This succeeds only if the first POST gave its lease back.
    EXPECT_EQ(client.post("/settings").status, 302) << "the first POST kept the lease";
    const auto lock = profile.app().config().path("MAINTENANCE_LOCK_PATH");
    std::ifstream in(lock);
    // The lock file keeps its text after the release, so the last operation can be read here. The
    // extra parentheses stop the line from being parsed as a function declaration.
    std::string evidence((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(evidence, HasSubstr("\"operation\": \"interactive request ledger.save_settings\""));
}

TEST(RequestPolicy, HeadersOnPagesAndStaticFiles) {
    TestProfile profile;
    auto client = profile.client();
    const auto page = client.get("/settings");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.header("Referrer-Policy"), "same-origin");
    // Only the start of the nonce is matched; its value is not checked.
    EXPECT_THAT(page.header("Content-Security-Policy"), HasSubstr("script-src 'self' 'nonce-"));
    EXPECT_FALSE(page.has_header("Strict-Transport-Security"));
    EXPECT_THAT(page.header("Set-Cookie"), HasSubstr("quorvanta_session="));
    EXPECT_THAT(page.header("Set-Cookie"), Not(HasSubstr("Secure")));

    const auto css = client.get("/static/app.css");
    EXPECT_EQ(css.status, 200);
    // Static files must not carry the no-store rule that pages do.
    EXPECT_NE(css.header("Cache-Control"), "no-store");
    // The path climbs out of the static folder and must be answered as not found, even if such a
    // file exists.
    EXPECT_EQ(client.get("/static/../../CMakeLists.txt").status, 404);
}

TEST(RequestPolicy, ErrorPagesCarryTheirHeadings) {
    TestProfile profile;
    auto client = profile.client();
    const auto missing = client.get("/no/such/page");
    EXPECT_EQ(missing.status, 404);
    EXPECT_THAT(missing.body, HasSubstr("That page was not found"));
}

TEST(RequestPolicy, ABrokenProfileGetsTheFixedRecoveryPage) {
    TestProfile profile;
    auto client = profile.client();
    {
        auto db = profile.db();
        // The settings page needs this table, so removing it makes the next request fail inside
        // the application.
        db->execute_script("DROP TABLE household_profile");
    }
    const auto res = client.get("/settings");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, std::string(shell::RECOVERY_FALLBACK_PAGE));
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
}

TEST(RequestPolicy, OversizedBodiesGetTheTwelveMegabyteSentence) {
    TestProfile profile;
    // A real server and HTTP client are used here, so the large body travels over a socket.
    web::BackgroundServer server(profile.app());
    auto client = profile.client();
    client.get("/settings");
    httplib::Client http("127.0.0.1", server.port());
    httplib::Headers headers = {{"Cookie", "quorvanta_session=x"}};
    // The padding alone is 13 MiB, above the 12 MB limit. The token and cookie are made up, so the
    // 413 also shows that size is judged before the form token, which would have given 400.
    const std::string body = "csrf_token=x&pad=" + std::string(13 * 1024 * 1024, 'a');
    auto res = http.Post("/settings", headers, body, "application/x-www-form-urlencoded");
    // The result is empty if the connection itself failed, and must not be dereferenced then.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_THAT(res->body, HasSubstr("Receipt or import file is too large (12 MB maximum)."));
}

TEST(RouteLease, RunsUnderItsOwnLeaseUnlessTheRequestHoldsOne) {
    TestProfile profile;
    const auto lock = profile.app().config().path("MAINTENANCE_LOCK_PATH");
    std::vector<std::string> seen;
    // The handler copies the lock file while it runs, so seen records which operation held the
    // lease at that moment, and its size counts how often the handler ran.
    profile.app().route({"GET", "POST"}, "/receipt-probe", "ledger.receipt_probe",
                        [&](web::RequestContext&) {
                            std::ifstream in(lock);
                            seen.emplace_back((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
                            return web::Response::text("done");
                        },
                        {.lease = "receipt deletion"});
    auto client = profile.client();
    client.get("/settings");
    EXPECT_EQ(client.get("/receipt-probe").body, "done");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0], HasSubstr("\"operation\": \"receipt deletion\""));

    {
        // The inner block limits how long this lease is held; the requests after it need the lease
        // to be free.
        auto held = shell::exclusive_maintenance(lock, "scheduled backup", false);
        const auto refused = client.get("/receipt-probe");
        EXPECT_EQ(refused.status, 503) << "ran while another holder had the lease";
        EXPECT_THAT(refused.body, HasSubstr("Quorvanta is finishing another update, sync, or "
                                            "backup. Try again shortly."));
        // Still one entry, so the refusal came before the handler was entered.
        EXPECT_EQ(seen.size(), 1u);
    }
    // A POST's write lease covers the operation: a second lease would have been refused.
    EXPECT_EQ(client.post("/receipt-probe").body, "done");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[1], HasSubstr("\"operation\": \"interactive request ledger.receipt_probe\""));
    // A GET has no write lease, so the route must take its own again, which works only if the
    // POST's lease has ended.
    EXPECT_EQ(client.get("/receipt-probe").body, "done") << "the lease was not released";
}

TEST(RequestPolicy, TwoPostsAtOnceTheSecondGetsTheLeasesSentence) {
    TestProfile profile;
    // Two signals fix the order without sleeping: entered tells the test that the handler is
    // running, and release lets it finish. A promise can be set only once, so this route can be
    // called only once in the test.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    profile.app().route({"POST"}, "/slow", "slow", [&](web::RequestContext&) {
        entered.set_value();
        released.wait();
        return web::Response::text("slow done");
    });
    auto first = profile.client();
    // Both clients get their sessions and tokens up front, so that the two POSTs differ only in
    // who holds the lease.
    first.get("/settings");
    auto second = profile.client();
    second.get("/settings");
    auto running = std::async(std::launch::async, [&] { return first.post("/slow"); });
    // From here the first POST is parked in its handler and holds the lease.
    entered.get_future().wait();
    const auto refused = second.post("/settings");
    // Must come before running.get(), which would otherwise wait forever for a handler that is
    // itself waiting.
    release.set_value();
    EXPECT_EQ(running.get().body, "slow done");
    EXPECT_EQ(refused.status, 503);
    EXPECT_THAT(
        refused.body,
        HasSubstr("Quorvanta is finishing another update, sync, or backup. Try again shortly."));
    EXPECT_EQ(second.post("/settings").status, 302) << "the lease was not released";
}

TEST(RequestPolicy, RemoteSessionsGetASecureCookieAndLocalOnesDoNot) {
    TestProfile profile(remote_settings());
    auto local = profile.client();
    // The profile allows remote access in both halves, so the cookie must depend on how the
    // request arrived and not on the settings.
    EXPECT_THAT(local.get("/settings").header("Set-Cookie"), Not(HasSubstr("Secure")));
    auto remote = profile.client();
    remote.remote_addr = PROXY;
    const auto page = remote.get("/settings", {{"Tailscale-User-Login", "owner@example.com"}});
    EXPECT_THAT(page.header("Set-Cookie"), HasSubstr("; Secure"));
    EXPECT_THAT(page.header("Set-Cookie"), HasSubstr("HttpOnly"));
    EXPECT_THAT(page.header("Set-Cookie"), HasSubstr("SameSite=Strict"));
}

TEST(PageShell, TheNavigationLinksTheDeclaredPagesInTheirOrder) {
    TestProfile profile;
    // Declares a navigation entry with position 35, which has to land between Accounts and Imports
    // in the list below.
    profile.app().route({"GET"}, "/budget", "ledger.budget_probe",
                        [](web::RequestContext& ctx) { return ctx.render("dashboard.html"); },
                        {.nav = {"Budget", 35}});
    auto client = profile.client();
    const std::string page = client.get("/budget").body;
    const auto begin = page.find("<nav id=\"site-nav\"");
    ASSERT_NE(begin, std::string::npos);
    // Cuts out the navigation block alone, so that links elsewhere on the page are not counted.
    const std::string nav = page.substr(begin, page.find("</nav>", begin) - begin);
    std::vector<std::string> links;
    // Each search starts one character after the last match, so the same link is not found twice.
    // An entry runs from the opening tag up to the closing one, which keeps address, current-page
    // mark and label together.
    for (auto at = nav.find("<a href="); at != std::string::npos;
         at = nav.find("<a href=", at + 1)) {
        links.push_back(nav.substr(at, nav.find("</a>", at) - at));
    }
    // The full list is compared, which checks the order and also that only the open page is marked
    // as current.
    EXPECT_EQ(
        links,
        (std::vector<std::string>{
            "<a href=\"/\">Overview", "<a href=\"/transactions\">Transactions",
            "<a href=\"/accounts\">Accounts", "<a href=\"/budget\" aria-current=\"page\">Budget",
            "<a href=\"/imports\">Imports", "<a href=\"/receipts\">Receipts",
            "<a href=\"/insights\">Insights", "<a href=\"/quality\">Quality",
            "<a href=\"/data-sources\">Data sources", "<a href=\"/settings\">Settings"}));
}

TEST(PageShell, EveryBuiltPageRendersInsideTheLayout) {
    TestProfile profile;
    auto client = profile.client();
    // The navigation and the settings link come from the shared layout, so finding both shows that
    // the page was rendered inside it.
    for (const char* url : {"/", "/settings"}) {
        const auto res = client.get(url);
        EXPECT_EQ(res.status, 200) << "url: " << url;
        EXPECT_THAT(res.body, HasSubstr("<nav id=\"site-nav\"")) << "url: " << url;
        EXPECT_THAT(res.body, HasSubstr("<a href=\"/settings\"")) << "url: " << url;
    }
}
