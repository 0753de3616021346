/*
 * Runs the real server inside the test process and talks to it over raw sockets, so that
 * malformed, pipelined and unfinished requests can be sent byte for byte. Each test creates its
 * own profile, starts a BackgroundServer on that profile's app, and reads answers back through
 * RawConnection in the order the requests went out. The checks cover request boundaries, refusals
 * made before a page handler runs, host checking, decoding, socket options and deadlines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "shell/request_policy.hpp"
#include "support/raw_http.hpp"
#include "support/test_profile.hpp"
#include "web/server.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;

namespace {

// Nothing is escaped, so a test can put any bytes into the target or the host. No Connection
// header is sent, and HTTP/1.1 then keeps the connection open for the next request.
std::string get(const std::string& target, const std::string& host = "localhost") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// The headers the request policy puts on every answer.
void expect_policy_headers(const RawAnswer& answer, const std::string& input) {
    EXPECT_EQ(answer.header("x-frame-options"), "DENY") << input;
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << input;
    EXPECT_EQ(answer.header("referrer-policy"), "same-origin") << input;
    // Only this directive is matched, so the rest of the policy can change without breaking the
    // test.
    EXPECT_THAT(answer.header("content-security-policy"), HasSubstr("frame-ancestors 'none'"))
        << input;
    EXPECT_EQ(answer.header("cache-control"), "no-store") << input;
    EXPECT_EQ(answer.header("server"), "Quorvanta") << input;
}

// Whether the server's end of the client's connection sends small writes at once.
std::optional<bool> server_side_no_delay(int server_port, int client_fd) {
    // The client's own port identifies the connection: the server's end sees the same number as
    // its peer port.
    sockaddr_in client{};
    socklen_t length = sizeof client;
    ::getsockname(client_fd, reinterpret_cast<sockaddr*>(&client), &length);
    // This finds the server's socket only because the server shares the test's process. It needs
    // Linux's /proc.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_length = sizeof local;
        socklen_t peer_length = sizeof peer;
        // The order of these checks matters. getsockname fails on descriptors that are no sockets,
        // and the family must be known before the port is read. The listening socket has the right
        // local port too, but getpeername fails on it. server_port is in host byte order and needs
        // ntohs, while the two client ports are both in network order and compare directly.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != server_port ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
            peer.sin_port != client.sin_port) {
            continue;
        }
        int on = 0;
        socklen_t size = sizeof on;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size);
        return on != 0;
    }
    // No value means that no matching socket was found, which a caller can tell from a socket with
    // the option off.
    return std::nullopt;
}

}  // namespace

TEST(HttpServer, AnswersEveryPipelinedRequestInOrder) {
    TestProfile profile;
    web::BackgroundServer server(profile.app());
    RawConnection connection(server.port());
    // All three requests leave in one send before an answer is read, so the server must keep the
    // bytes that follow the first request.
    connection.send(get("/health") + get("/health") + get("/health"));
    for (int i = 0; i < 3; ++i) {
        const auto answer = connection.answer();
        // A missing answer ends the test, since the lines below dereference it.
        ASSERT_TRUE(answer) << "answer " << i + 1 << " of three";
        EXPECT_EQ(answer->status, 200);
        EXPECT_THAT(answer->body, HasSubstr("\"status\":\"ok\""));
    }

    // A body in the middle is read to its end, and the answers keep the order of the requests.
    connection.send(get("/no/such/page") +
                    "POST /settings HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                    "application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nname=Anne" +
                    get("/health"));
    // "name=Anne" is exactly the nine bytes announced, and the next GET follows directly. If the
    // refused POST left its body unread, those bytes would run into the third request line and the
    // final 200 would be lost.
    const int statuses[] = {404, 400, 200};
    for (const int status : statuses) {
        const auto answer = connection.answer();
        ASSERT_TRUE(answer) << "status " << status;
        EXPECT_EQ(answer->status, status);
    }
}

TEST(HttpServer, AnswersTheTransportMakesItselfPassTheHeaderHookAndTheHostCheck) {
    TestProfile profile;
    web::BackgroundServer server(profile.app());
    const std::string long_path = "/" + std::string(5000, 'a');
    struct Case {
        std::string request;
        int status;
        std::string shows;
    };
    // Most rows break one rule each. The chunk size "zz" is not hexadecimal, and the
    // 900000000-byte body is refused on its announced length, since none of it is sent. The GET
    // with a five-byte body is the row that must succeed.
    const Case cases[] = {
        {"GARBAGE\r\nHost: localhost\r\n\r\n", 400, "The request could not be understood."},
        {"GET " + long_path + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414,
         "The address is too long."},
        {"GET /health HTTP/3.0\r\nHost: localhost\r\n\r\n", 505,
         "That request could not be completed"},
        {"GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70000, 'b') +
             "\r\n\r\n",
         431, "That request could not be completed"},
        {"GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", 200,
         "\"ok\""},
        {"POST /settings HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         400, "The request could not be understood."},
        {"POST /settings HTTP/1.1\r\nHost: localhost\r\nContent-Length: 900000000\r\n\r\n", 413,
         "Receipt or import file is too large (12 MB maximum)."},
        // Where a host can be read, the host check comes first.
        {"GARBAGE\r\nHost: evil.example\r\n\r\n", 400, std::string(shell::UNTRUSTED_HOST_PAGE)},
        {"GET " + long_path + " HTTP/1.1\r\nHost: evil.example\r\n\r\n", 400,
         std::string(shell::UNTRUSTED_HOST_PAGE)},
    };
    for (const auto& c : cases) {
        // Requests reach 70000 bytes, so only the beginning labels a failure.
        const std::string input = c.request.substr(0, 60);
        // A fresh connection for each row keeps leftovers of a broken request out of the next one.
        RawConnection connection(server.port());
        connection.send(c.request);
        const auto answer = connection.answer();
        ASSERT_TRUE(answer) << input;
        EXPECT_EQ(answer->status, c.status) << input;
        EXPECT_THAT(answer->body, HasSubstr(c.shows)) << input;
        expect_policy_headers(*answer, input);
    }
}

TEST(HttpServer, HostsAreTakenLiterallyAndOnlyAPortMayFollowThem) {
    TestProfile profile;
    web::BackgroundServer server(profile.app());
    const std::pair<std::string, int> cases[] = {
        {"localhost:7337", 200},        {"[::1]:7337", 200},
        {"[::1]evil.com", 400},         {"[::1]@evil.com", 400},
        {"localhost:80@evil.com", 400}, {"local%68ost", 400},
        {"localhost:7337/x", 400},
    };
    for (const auto& [host, status] : cases) {
        RawConnection connection(server.port());
        connection.send(get("/health", host));
        const auto answer = connection.answer();
        ASSERT_TRUE(answer) << "host: " << host;
        EXPECT_EQ(answer->status, status) << "host: " << host;
        if (status == 400) {
            // Comparing the whole page shows that the host check refused the request, as other
            // faults also answer 400.
            EXPECT_EQ(answer->body, std::string(shell::UNTRUSTED_HOST_PAGE)) << "host: " << host;
        }
    }
}

TEST(HttpServer, ServesQueryValuesHoldingAQuestionMarkAndDecodesPathsOnce) {
    TestProfile profile;
    // The route is added before the server starts, so no request is served while the route table
    // changes. The bar in the answer separates the decoded path from the query value.
    profile.app().route({"GET"}, "/echo/<path:name>", "echo", [](web::RequestContext& ctx) {
        return web::Response::text(ctx.view_arg("name") + "|" + ctx.arg("q").value_or(""));
    });
    web::BackgroundServer server(profile.app());
    // "%2520" decoded once is "%20"; a second decoding would turn it into a space. In "q=a?b" only
    // the first question mark of the target starts the query.
    const std::pair<std::string, std::string> echoes[] = {
        {"/echo/a%2520b.css", "a%20b.css|"},
        {"/echo/a%20b.css", "a b.css|"},
        {"/echo/x?q=a?b", "x|a?b"},
    };
    // This one connection carries all five requests of the test, so each answer must be read
    // before the next send.
    RawConnection connection(server.port());
    for (const auto& [target, body] : echoes) {
        connection.send(get(target));
        const auto answer = connection.answer();
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->body, body) << target;
    }
    const std::pair<std::string, std::string> pages[] = {
        {"/transactions?q=a?b", "value=\"a?b\""},
        {"/accounts?return_to=/quality?x=1", "/quality?x=1"},
    };
    for (const auto& [target, shows] : pages) {
        connection.send(get(target));
        const auto answer = connection.answer();
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->status, 200) << target;
        EXPECT_THAT(answer->body, HasSubstr(shows)) << target;
    }
}

TEST(HttpServer, AcceptedSocketsSendSmallAnswersWithoutDelay) {
    TestProfile profile;
    web::BackgroundServer server(profile.app());
    RawConnection connection(server.port());
    connection.send(get("/health"));
    // The answer has to arrive first: a client can connect before the server accepts, and until
    // then the server's end is not among the process's descriptors.
    ASSERT_TRUE(connection.answer());
    // The result is an optional, so a socket that was not found fails here just like one with the
    // option off.
    EXPECT_EQ(server_side_no_delay(server.port(), connection.fd()), true);
}

TEST(HttpServer, SlowAndIdleClientsAreCutOffAtTheirDeadlines) {
    TestProfile profile;
    // Port 0 lets the system pick a free port, which server.port() then reports. The limits are
    // shortened to 300 ms to keep the waiting brief.
    web::BackgroundServer server(
        profile.app(), web::ServerOptions{.host = "127.0.0.1",
                                          .port = 0,
                                          .threads = 2,
                                          .idle_timeout = std::chrono::milliseconds(300),
                                          .head_timeout = std::chrono::milliseconds(300),
                                          .transfer_grace = std::chrono::milliseconds(300)});
    RawConnection slow_body(server.port());
    // One byte of the promised 100 is sent, so the head is complete and the server waits for the
    // body.
    slow_body.send("POST /settings HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nx");
    RawConnection slow_head(server.port());
    // The head stops in the middle of the Host line, so there is no complete request yet.
    slow_head.send("GET /health HTTP/1.1\r\nHost: loc");
    RawConnection idle(server.port());

    for (RawConnection* c : {&slow_body, &slow_head}) {
        const auto answer = c->answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 408);
        expect_policy_headers(*answer, "a slow client");
        EXPECT_TRUE(c->closed_by_server());
    }
    // This client sent nothing, so the test asks only that the connection be closed, not for a
    // 408.
    EXPECT_TRUE(idle.closed_by_server());
}
