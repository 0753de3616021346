// The planning-state interface through the real server: the bytes a browser sends, over a
// socket, with the session cookie and form token of a page it loaded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
using ordered_json = nlohmann::ordered_json;

namespace {

// Generous because it covers the start of a whole process. It is an upper bound on the wait, not a
// fixed delay.
constexpr auto START_LIMIT = std::chrono::seconds(60);

// Keeps what a browser would remember between requests. The port must be set first, then
// open_page() fills the cookie and token, and after that request() can send a POST that carries
// both.
struct Browser {
    int port = 0;
    std::string cookie;
    std::string token;

    // Opens a new connection for each call and writes the request by hand, so the server sees
    // exactly these bytes. A missing answer fails the test but returns an empty answer, so the
    // caller's own checks still run.
    RawAnswer request(const std::string& method, const std::string& path,
                      const std::string& body = {}) const {
        RawConnection connection(port);
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
        if (method == "POST") {
            // The length counts bytes, not characters, so a body with "ö" in it is still announced
            // correctly.
            head += "Content-Type: application/json\r\nX-CSRF-Token: " + token +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        connection.send(head + "Connection: close\r\n\r\n" + body);
        auto answer = connection.answer();
        EXPECT_TRUE(answer) << method << " " << path << " was not answered";
        return answer.value_or(RawAnswer{});
    }

    // Loads a page for the session cookie and the form token in its head.
    void open_page() {
        const RawAnswer page = request("GET", "/home-buying");
        ASSERT_EQ(page.status, 200);
        const std::string set_cookie = page.header("set-cookie");
        // Keeps the name and value up to the first semicolon. The attributes after it are for the
        // browser and are not sent back.
        cookie = set_cookie.substr(0, set_cookie.find(';'));
        const std::string marker = "name=\"csrf-token\" content=\"";
        const auto at = page.body.find(marker);
        ASSERT_NE(at, std::string::npos);
        const auto start = at + marker.size();
        token = page.body.substr(start, page.body.find('"', start) - start);
    }
};

// Text that is not JSON gives a discarded value instead of an exception, so a bad answer shows up
// as a failed comparison.
ordered_json body_of(const RawAnswer& answer) {
    return ordered_json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
}

TEST(PlanningStateServer, TheTableOfCasesOverARealSocket) {
    const TempDir data;
    Browser browser;
    // The port is chosen before the process starts and handed over in its environment. The
    // directory is declared before the process, so it is destroyed after it.
    browser.port = free_loopback_port();
    AppProcess app(data.path(), {}, {"FINANCE_PORT=" + std::to_string(browser.port)});
    ASSERT_TRUE(app.wait_until_serving(browser.port, START_LIMIT)) << app.standard_error();
    browser.open_page();

    struct Case {
        std::string key;
        std::string body;
        int status;
        std::string error;
    };
    // The wrapping {"t":""} takes 8 bytes, so the value is 65537 bytes, one over the limit of
    // 65536. The outer "value" wrapper is not counted.
    const std::string big(65537 - 8, 'x');
    const Case refusals[] = {
        {"mortgage-scenario:01", R"({"value":{}})", 404, "Unknown planning-state key."},
        {"nope", R"({"value":{}})", 404, "Unknown planning-state key."},
        {"decision-lab", "42", 400, "A JSON value field is required."},
        {"decision-lab", R"({"value":42})", 400, "Planning state must be an object or list."},
        {"decision-lab", "{\"value\":{\"t\":\"" + big + "\"}}", 413,
         "Planning state is too large."},
        {"decision-lab", R"({"value":{"rate":NaN}})", 400,
         "Planning state contains an unsupported value."},
        {"decision-lab", R"({"value":{},"base_revision":-5})", 400,
         "Planning base revision must be a non-negative integer."},
    };
    for (const auto& c : refusals) {
        const RawAnswer res = browser.request("POST", "/api/planning-state/" + c.key, c.body);
        EXPECT_EQ(res.status, c.status) << c.key << " " << c.body.substr(0, 60);
        // Compares the whole object, so an additional field beside the error would fail too.
        EXPECT_EQ(body_of(res), ordered_json({{"error", c.error}})) << c.body.substr(0, 60);
    }

    // The first tab writes on revision 0; the second, still on 0, is answered with its state.
    const RawAnswer first =
        browser.request("POST", "/api/planning-state/home-buying-scenario",
                        R"({"value":{"price":"450000","city":"Köln"},"base_revision":0})");
    ASSERT_EQ(first.status, 200) << first.body;
    const ordered_json saved = body_of(first);
    // The server runs on the real clock here, so the exact revision is not known in advance.
    EXPECT_GT(saved["revision"].get<std::int64_t>(), 0);
    const RawAnswer second = browser.request("POST", "/api/planning-state/home-buying-scenario",
                                             R"({"value":{"price":"1"},"base_revision":0})");
    EXPECT_EQ(second.status, 409);
    // The refused tab gets the first tab's value and revision, enough to catch up without another
    // read. The order of the fields is compared as well.
    EXPECT_EQ(body_of(second),
              ordered_json(
                  {{"value", saved["value"]}, {"revision", saved["revision"]}, {"stale", true}}));

    const RawAnswer read = browser.request("GET", "/api/planning-state/home-buying-scenario");
    EXPECT_EQ(read.status, 200);
    // Byte for byte the answer to the first write, which shows that the refused write changed
    // nothing and that "Köln" survived storage.
    EXPECT_EQ(read.body, first.body);
}

}  // namespace
