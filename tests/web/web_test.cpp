/*
 * These tests drive the web layer at three depths: the router and session signing on their own,
 * whole requests through an in-process client, and real HTTP over a local socket. The application
 * tests share one fixture, which builds a small app in a temporary directory and has its handlers
 * and hooks append to a trail, so a test can read back the order in which a request passed through
 * them. Socket tests start a background server on that app and talk to it with an HTTP client, or
 * with a raw connection where the exact bytes and the way a connection ends matter.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "core/errors.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "web/app.hpp"
#include "web/server.hpp"

using namespace quorvanta;
using namespace quorvanta::web;

namespace {

// Creates missing parent directories first, because opening a stream for writing does not. The
// stream is a temporary, so the text is flushed and the file closed before the function returns. A
// failed open is not reported here.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The handlers and hooks capture this, so a MiniApp has to stay at the address where it was built.
// The directory is declared first and therefore destroyed last, after the app whose templates,
// uploads and database live in it.
struct MiniApp {
    TempDir dir;
    std::unique_ptr<App> app;
    std::vector<std::string> trail;
    std::filesystem::path streamed;

    MiniApp() {
        // Double braces escape their value and triple braces insert it as it is. The layout needs
        // the triple form for the page body, or the page's own h1 tags would come out as text.
        write(dir.path() / "layout.html",
              "<meta name=\"csrf-token\" content=\"{{csrf}}\">{{> partials/flashes}}{{{content}}}");
        write(dir.path() / "partials/flashes.html",
              "{{#flashes}}<p class=\"{{category}}\">{{message}}</p>{{/flashes}}");
        write(dir.path() / "page.html", "<h1>{{title}}</h1>");
        Config config;
        config.set("SECRET_KEY", "test-secret");
        config.set("SESSION_COOKIE_NAME", "quorvanta_session");
        config.set("SESSION_COOKIE_HTTPONLY", true);
        config.set("SESSION_COOKIE_SAMESITE", "Strict");
        // Two limits far enough apart to tell which one applies: a 5000-byte body exceeds the
        // general 1000 but fits the 1048576 that the upload route names in its options.
        config.set("MAX_CONTENT_LENGTH", 1000);
        config.set("UPLOAD_MAX_BYTES", 1 << 20);
        config.set("DATABASE", (dir.path() / "finance.db").string());
        app = std::make_unique<App>(config, dir.path());

        Blueprint ledger("ledger");
        ledger.get("/items/<int:item_id>", "show_item", [](RequestContext& ctx) {
            return Response::text("item " + std::to_string(ctx.view_arg_int("item_id")));
        });
        ledger.get("/page", "page", [](RequestContext& ctx) {
            return ctx.render("page.html", {{"title", "<Hello>"}, {"csrf", "tok"}});
        });
        ledger.post("/flash", "flash", [](RequestContext& ctx) {
            ctx.flash("success", "Saved <it>.");
            return ctx.redirect(ctx.url_for("ledger.page"));
        });
        ledger.post("/echo", "echo", [](RequestContext& ctx) {
            return Response::text(ctx.form_value("name").value_or("none"));
        });
        // The return type is spelled out because the body only throws, and would otherwise be
        // deduced as void. The table has to survive the failure while the row does not, since the
        // test later counts the rows of t.
        ledger.get("/boom", "boom", [this](RequestContext& ctx) -> Response {
            ctx.db().execute("CREATE TABLE IF NOT EXISTS t (x)");
            ctx.db().execute("INSERT INTO t VALUES (1)");
            trail.push_back("handler");
            throw std::runtime_error("kaput");
        });
        // The answer tells how the body arrived: "file:" plus the content when the whole body was
        // put in a file, or "memory:" followed by name=content for each part saved to disk. The
        // files are read here because they are expected to be gone once the request is over; the
        // path is kept in streamed so that a test can check this.
        ledger.post("/upload", "upload",
                    [this](RequestContext& ctx) {
                        const auto& request = ctx.request();
                        std::string seen = request.body_file ? "file:" : "memory:";
                        if (request.body_file) {
                            streamed = *request.body_file;
                            std::ifstream in(*request.body_file);
                            seen += std::string((std::istreambuf_iterator<char>(in)),
                                                std::istreambuf_iterator<char>());
                        }
                        for (const auto& [name, file] : ctx.files()) {
                            if (file.saved_to) {
                                streamed = *file.saved_to;
                                std::ifstream in(*file.saved_to);
                                seen += name + "=" +
                                        std::string((std::istreambuf_iterator<char>(in)),
                                                    std::istreambuf_iterator<char>());
                            }
                        }
                        return Response::text(seen);
                    },
                    {.body_limit_setting = "UPLOAD_MAX_BYTES", .stream_body = true});
        app->register_blueprint(ledger);
        app->set_upload_folder(dir.path() / "uploads");
        // Returning nullopt lets the request go on to its handler, while throwing refuses it. The
        // trail entry comes first, so refused requests are recorded too.
        app->before_request([this](RequestContext& ctx) -> std::optional<Response> {
            trail.push_back("before:" + ctx.endpoint());
            if (ctx.request().has_header("X-Refuse")) throw HttpError(403, "Not for you.");
            return std::nullopt;
        });
        // Runs for error responses as well, which is why the trail of a failing request holds
        // "after:500".
        app->after_request([this](RequestContext&, Response& r) {
            trail.push_back("after:" + std::to_string(r.status));
            r.set_default_header("X-Frame-Options", "DENY");
        });
        app->teardown([this](RequestContext&) { trail.push_back("teardown"); });
    }
};

}  // namespace

TEST(RoutePattern, MatchesConvertersAndBuildsAddresses) {
    Router router;
    // Null handlers are enough here, since matching and address building never call them.
    router.add({"GET"}, "/transactions/<int:transaction_id>/edit", "ledger.edit", nullptr);
    router.add({"GET"}, "/static/<path:filename>", "static", nullptr);
    router.add({"POST"}, "/accounts/<name>", "ledger.account", nullptr);

    auto m = router.match("GET", "/transactions/42/edit");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->args.at("transaction_id"), 42);
    // An int segment must be digits throughout and cannot be empty, so neither "4x" nor "//"
    // matches.
    EXPECT_FALSE(router.match("GET", "/transactions/4x/edit"));
    EXPECT_FALSE(router.match("GET", "/transactions//edit"));
    EXPECT_EQ(router.match("GET", "/static/css/app.css")->args.at("filename"), "css/app.css");
    // A known path with the wrong method still yields a match, with method_allowed false. That
    // keeps a 405 distinct from a 404.
    EXPECT_FALSE(router.match("GET", "/accounts/joint")->method_allowed);

    // Values without a placeholder in the pattern go to the query string, percent-encoded: "/a b"
    // becomes %2Fa%20b.
    EXPECT_EQ(router.url_for("ledger.edit", {{"transaction_id", 7}, {"return_to", "/a b"}}),
              "/transactions/7/edit?return_to=%2Fa%20b");
    EXPECT_EQ(router.url_for("static", {{"filename", "css/app.css"}}), "/static/css/app.css");
    // A plain placeholder encodes the slash, unlike the path converter above, so that the value
    // stays one segment. The _anchor key becomes the fragment instead of a query value.
    EXPECT_EQ(router.url_for("ledger.account", {{"name", "x/y"}, {"_anchor", "top"}}),
              "/accounts/x%2Fy#top");
    EXPECT_THROW(router.url_for("ledger.nope"), std::out_of_range);
    EXPECT_FALSE(router.has_endpoint("ledger.nope"));

    // An endpoint registered twice builds from the route registered first.
    router.add({"POST"}, "/transactions/<int:transaction_id>/save", "ledger.edit", nullptr);
    EXPECT_EQ(router.url_for("ledger.edit", {{"transaction_id", 7}}), "/transactions/7/edit");
    EXPECT_TRUE(router.has_endpoint("ledger.edit"));
}

// A cookie that fails verification gives an empty session, not an exception, so callers need no
// separate error path.
TEST(Session, SignedCookieRoundTripsAndTamperingEmptiesIt) {
    Session s;
    s.set("csrf_token", "abc");
    const std::string cookie = sign_session(s, "k1");
    EXPECT_EQ(open_session(cookie, "k1").get_string("csrf_token"), "abc");
    EXPECT_TRUE(open_session(cookie, "k2").empty()) << "another secret must not verify";
    std::string tampered = cookie;
    // The replacement depends on the current character, so the cookie really changes even if that
    // character is already an A.
    tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
    EXPECT_TRUE(open_session(tampered, "k1").empty());
    EXPECT_TRUE(open_session("garbage", "k1").empty());
}

TEST(App, HooksRunInOrderAndTeardownRunsAfterAFailure) {
    MiniApp mini;
    TestClient client(*mini.app);
    EXPECT_EQ(client.get("/items/5").body, "item 5");
    EXPECT_EQ(mini.trail,
              (std::vector<std::string>{"before:ledger.show_item", "after:200", "teardown"}));

    // Cleared so that the next comparison covers the failing request alone.
    mini.trail.clear();
    const auto res = client.get("/boom");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << "headers apply to failures too";
    EXPECT_EQ(mini.trail,
              (std::vector<std::string>{"before:ledger.boom", "handler", "after:500", "teardown"}));
    // The failed request's insert was never committed.
    auto db = Db::open(mini.dir.path() / "finance.db");
    EXPECT_EQ(db->scalar("SELECT count(*) FROM t").as_int(), 0);
}

TEST(App, RefusalsAndUnknownRoutesGetTheirStatus) {
    MiniApp mini;
    TestClient client(*mini.app);
    // "abc" fails the int converter, so that path is unknown, while /echo exists but only for
    // POST.
    const std::pair<std::string, int> cases[] = {
        {"/nowhere", 404}, {"/items/abc", 404}, {"/echo", 405}};
    for (const auto& [url, status] : cases)
        EXPECT_EQ(client.get(url).status, status) << "url: " << url;
    const auto refused = client.get("/items/1", {{"X-Refuse", "1"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Not for you.");
}

TEST(App, FlashesTravelInTheSessionAndAreShownOnceEscaped) {
    MiniApp mini;
    TestClient client(*mini.app);
    const auto posted = client.post("/flash");
    EXPECT_EQ(posted.status, 302);
    EXPECT_EQ(posted.header("Location"), "/page");
    EXPECT_NE(posted.header("Set-Cookie").find("HttpOnly; SameSite=Strict"), std::string::npos);
    // This has to come before the plain request for the same page below, because showing the
    // message uses it up.
    const auto page = client.follow(posted);
    EXPECT_NE(page.body.find("<p class=\"success\">Saved &lt;it&gt;.</p>"), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("<h1>&lt;Hello&gt;</h1>"), std::string::npos);
    EXPECT_EQ(client.get("/page").body.find("Saved"), std::string::npos) << "shown only once";
}

TEST(Server, RealSocketCarriesFormsHeadersAndBodyLimits) {
    MiniApp mini;
    BackgroundServer server(*mini.app);
    httplib::Client http("127.0.0.1", server.port());
    auto res = http.Get("/items/3");
    // The result is empty when the transport fails, so it is asserted before being dereferenced.
    // The other socket tests do the same.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "item 3");
    EXPECT_EQ(res->get_header_value("Server"), "Quorvanta");

    // The plus sign in a urlencoded form stands for a space.
    auto form = http.Post("/echo", "name=Joint+account", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->body, "Joint account");

    // Each item is name, content, file name and content type. The empty file name makes the first
    // one an ordinary field, which form_value must find beside a real file.
    httplib::MultipartFormDataItems items = {{"name", "from multipart", "", ""},
                                             {"file", "bytes", "a.csv", "text/csv"}};
    auto multipart = http.Post("/echo", items);
    ASSERT_TRUE(multipart);
    EXPECT_EQ(multipart->body, "from multipart");

    // With the "name=" prefix the body is 2005 bytes, above the general limit of 1000.
    auto big =
        http.Post("/echo", "name=" + std::string(2000, 'x'), "application/x-www-form-urlencoded");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
}

TEST(Server, StreamsOneEndpointsBodyToAPrivateFileRemovedAfterTheRequest) {
    MiniApp mini;
    BackgroundServer server(*mini.app);
    httplib::Client http("127.0.0.1", server.port());
    const std::string payload(5000, 'p');  // above the 1000-byte limit of other endpoints
    auto raw = http.Post("/upload", payload, "application/octet-stream");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->body, "file:" + payload);
    EXPECT_FALSE(std::filesystem::exists(mini.streamed))
        << "the streamed body outlived its request";

    httplib::MultipartFormDataItems items = {
        {"bundle", payload, "profile.quorvanta", "application/octet-stream"}};
    auto multipart = http.Post("/upload", items);
    ASSERT_TRUE(multipart);
    // For multipart the request has no body_file. The part itself is saved, hence "memory:"
    // followed by the part's name and content.
    EXPECT_EQ(multipart->body, "memory:bundle=" + payload);
    EXPECT_FALSE(std::filesystem::exists(mini.streamed));

    auto form = http.Post("/upload", "name=Ann", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->body, "memory:") << "a plain form stays in memory for the application to read";
}

TEST(Server, BodiesArriveByLengthInChunksOrAfterAnInterimContinue) {
    MiniApp mini;
    BackgroundServer server(*mini.app);
    RawConnection connection(server.port());
    // Ends without the blank line, so each request below can add its own framing headers before
    // closing the head.
    const std::string head =
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    // Two chunks of 5 and 4 bytes join to "name=Joan", and the zero-length chunk ends the body.
    // The split falls between key and value, so the form can only be parsed after joining.
    connection.send(head +
                    "Transfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n4\r\nJoan\r\n0\r\n\r\n");
    auto answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "Joan");

    // The 8 bytes of "name=Ann" are held back until the interim answer arrives. This second
    // request uses the same connection, so it also relies on the chunked body having been consumed
    // exactly.
    connection.send(head + "Content-Length: 8\r\nExpect: 100-continue\r\n\r\n");
    answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 100) << "the client is asked for its body";
    connection.send("name=Ann");
    answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "Ann");
}

TEST(Server, StreamedBodiesArriveWholeAndOneCutShortIsNeverAWholeAnswer) {
    MiniApp mini;
    const std::string piece = "0123456789abcdef";
    // Far more than waits unsent at once, so the maker is held back by the reader.
    constexpr int PIECES = 200000;
    mini.app->route({"GET"}, "/stream", "stream", [&](RequestContext&) {
        Response response;
        response.set_header("Content-Type", "text/csv; charset=utf-8");
        // The handler only stores this callable. It refers to piece in the test's scope, which
        // outlives the server because the server is declared later and destroyed first.
        response.stream = [&](const BodyWriter& write) {
            for (int i = 0; i < PIECES; ++i) write(piece);
        };
        return response;
    });
    mini.app->route({"GET"}, "/stream-fails", "stream_fails", [&](RequestContext&) {
        Response response;
        response.stream = [&](const BodyWriter& write) {
            // Some 320000 bytes are written before the throw, so the failure comes when part of
            // the answer is already on its way.
            for (int i = 0; i < 20000; ++i) write(piece);
            throw std::runtime_error("the rows could not be read");
        };
        return response;
    });
    BackgroundServer server(*mini.app);
    httplib::Client http("127.0.0.1", server.port());
    const auto whole = http.Get("/stream");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(whole->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(whole->get_header_value("X-Frame-Options"), "DENY") << "the header hook ran";
    // 200000 pieces of 16 bytes make 3200000. The size is asserted first, so the loop below
    // compares whole pieces only and names the first offset that differs.
    ASSERT_EQ(whole->body.size(), piece.size() * PIECES);
    for (std::size_t at = 0; at < whole->body.size(); at += piece.size()) {
        ASSERT_EQ(whole->body.compare(at, piece.size(), piece), 0) << "at byte " << at;
    }
    EXPECT_EQ(mini.trail.back(), "teardown") << "the request ended once its body was made";
    const auto next = http.Get("/items/4");
    ASSERT_TRUE(next) << "the connection is kept after a streamed answer";
    EXPECT_EQ(next->body, "item 4");

    EXPECT_FALSE(http.Get("/stream-fails")) << "a body cut short reads as a failure";
    RawConnection raw(server.port());
    raw.send("GET /stream-fails HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto head = raw.answer();
    ASSERT_TRUE(head);
    // The status line was sent before the maker failed, so it can no longer turn into a 500. Only
    // the missing end of the body tells the reader.
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(raw.closed_by_server()) << "the connection ends instead of the body";
    EXPECT_FALSE(raw.unread().empty()) << "the part made before the failure was sent";
    EXPECT_FALSE(raw.unread().ends_with("0\r\n\r\n")) << "no last chunk follows a failure";
}
