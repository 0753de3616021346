/*
 * Checks `http::send` over real sockets, mostly against a TLS server on this machine.
 * `request_for()` builds a request to a fixed host name, and the transport leads that name to a
 * local port and supplies the authority to verify against. `failure_of()` turns the exception of a
 * failed request into its kind, which most tests compare. Many also look at what the server
 * received, because a refusal must often come before anything is sent. `SilentListener` supplies
 * ports that accept a connection without answering or, once it is destroyed, refuse it.
 */
#include "core/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "shell/config.hpp"
#include "support/fake_https.hpp"

namespace quorvanta {
namespace {

using namespace std::chrono_literals;
using Kind = http::HttpFailure::Kind;

// The .test domain is reserved and has no public hosts, so this name works only through a
// transport's `connect_to` entry.
constexpr const char* HOST = "https://bridge.simplefin.test";

http::Request request_for(const std::string& path) {
    http::Request request;
    request.url = HOST + path;
    // Short limits, so that a request which hangs fails its test within seconds; the timeout tests
    // lower them further.
    request.connect_timeout = 3s;
    request.idle_timeout = 3s;
    return request;
}

// The kind of the failure `send` throws; fails the test when it succeeds.
Kind failure_of(const http::Request& request, const http::Transport& transport) {
    try {
        http::send(request, transport);
    } catch (const http::HttpFailure& failure) {
        return failure.kind();
    }
    // Marks the test as failed by itself, so the value returned below cannot pass for a real
    // refusal, even where `invalid_request` is expected.
    ADD_FAILURE() << "succeeded: " << request.url;
    return Kind::invalid_request;
}

// A listening socket on loopback that never accepts: connections complete but nobody speaks.
struct SilentListener {
    int fd = -1;
    int port = 0;
    SilentListener() {
        // The address leaves its port at 0, so the system picks a free one on binding and
        // `getsockname` reads it back. Connections complete in the listen queue although nothing
        // calls accept.
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // After this the port refuses connections, which tests use to get an address where nobody
    // listens.
    ~SilentListener() { ::close(fd); }
};

http::Transport transport_to(int port, const FakeHttpsServer& server) {
    http::Transport transport;
    transport.connect_to = {"bridge.simplefin.test:443:127.0.0.1:" + std::to_string(port)};
    transport.ca_file = server.ca_file().string();
    return transport;
}

TEST(HttpClient, SendsOneHttp11RequestAsGivenAndReturnsTheBodyUndecoded) {
    FakeHttpsServer server;
    server.on("GET", "/v/accounts", [](const httplib::Request& request, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        // 19 takes in the literal's closing null: 2 escaped bytes, 16 characters and the null. The
        // body is not valid gzip, so a client that tried to decode it could not return these
        // bytes.
        res.set_content(std::string("\x1f\x8b not really gzip", 19), "application/octet-stream");
        EXPECT_EQ(request.version, "HTTP/1.1");
    });
    http::Request request = request_for("/v/accounts?version=2");
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "Quorvanta/1 test"}};
    const http::Response response = http::send(request, server.transport());

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, std::string("\x1f\x8b not really gzip", 19));
    // Set as "Content-Encoding" and asked for in lower case: header lookup ignores case.
    EXPECT_EQ(response.header("content-encoding").value_or(""), "gzip");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "version=2");
    EXPECT_EQ(requests[0].header("User-Agent"), "Quorvanta/1 test");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    // The request listed neither of these two headers, so the client must not have added them.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "");
    EXPECT_EQ(requests[0].header("Expect"), "");
}

TEST(HttpClient, PostWithAnEmptyBodyDeclaresALengthOfZero) {
    FakeHttpsServer server;
    server.on("POST", "/claim/abc", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    http::Request request = request_for("/claim/abc");
    request.method = "POST";
    EXPECT_EQ(http::send(request, server.transport()).body, "ok");
    // Without a declared length, a server could not tell an empty body from one still to come.
    EXPECT_EQ(server.requests().at(0).header("Content-Length"), "0");
}

// Asks both kinds of body for exactly 65536 bytes, which must pass, and then for 65537, which must
// fail.
TEST(HttpClient, TheBodyCapAdmitsTheLimitAndRefusesOneByteMore) {
    constexpr std::size_t limit = 64 * 1024;
    FakeHttpsServer server;
    // Declared lengths and chunked bodies (no length) are both held to the cap.
    server.otherwise([&](const httplib::Request& request, httplib::Response& res) {
        const std::size_t size = std::stoul(request.get_param_value("size"));
        if (request.path == "/fixed") {
            res.set_content(std::string(size, 'x'), "text/plain");
        } else {
            res.set_chunked_content_provider(
                "text/plain", [size](std::size_t, httplib::DataSink& sink) {
                    std::string chunk(4096, 'y');
                    // Writes pieces of 4096 bytes and trims the last: 65536 is 16 full pieces, and
                    // 65537 adds a 17th of one byte. The excess therefore shows only at the very
                    // end of the body.
                    for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
                        sink.write(chunk.data(), std::min(chunk.size(), size - sent));
                    }
                    // Ends the chunked body properly, so the smaller request counts as complete.
                    sink.done();
                    return true;
                });
        }
    });
    for (const char* path : {"/fixed", "/chunked"}) {
        http::Request request = request_for(std::string(path) + "?size=" + std::to_string(limit));
        request.max_body_bytes = limit;
        EXPECT_EQ(http::send(request, server.transport()).body.size(), limit) << path;
        request.url = HOST + std::string(path) + "?size=" + std::to_string(limit + 1);
        EXPECT_EQ(failure_of(request, server.transport()), Kind::too_large) << path;
    }
}

TEST(HttpClient, ADeclaredLengthOverTheCapFailsBeforeAnyBodyArrives) {
    FakeHttpsServer server;
    server.on("GET", "/huge", [](const httplib::Request&, httplib::Response& res) {
        // Declares 1 GiB and never sends it: only the declaration can fail the request.
        res.set_content_provider(
            std::size_t{1} << 30, "text/plain",
            [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    });
    http::Request request = request_for("/huge");
    // Far below the declared size. If the client waited for the body, it would report a broken
    // transfer instead of `too_large`.
    request.max_body_bytes = 1024;
    EXPECT_EQ(failure_of(request, server.transport()), Kind::too_large);
}

TEST(HttpClient, AnswersOutsideTwoHundredsAreFailuresThatKeepTheAnswer) {
    FakeHttpsServer server;
    server.on("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(R"({"errors":["gone"]})", "application/json");
    });
    server.on("GET", "/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("https://bridge.simplefin.test/missing", 302);
    });
    try {
        http::send(request_for("/missing"), server.transport());
        // Records the failure without throwing, so it cannot be mistaken for the exception caught
        // below.
        ADD_FAILURE() << "404 accepted";
    } catch (const http::HttpFailure& failure) {
        EXPECT_EQ(failure.kind(), Kind::status);
        EXPECT_EQ(failure.status(), 404);
        EXPECT_EQ(failure.response().reason, "Not Found");
        EXPECT_EQ(failure.response().body, R"({"errors":["gone"]})");
        // The body is available through `response()`, but the message must not quote it, so text
        // from a server does not spread to wherever the message is shown.
        EXPECT_EQ(std::string(failure.what()).find("gone"), std::string::npos);
    }
    try {
        // `request_for()` allows no redirects, so a 302 is reported as a status failure that keeps
        // its code. `Kind::redirect` is for hops refused after redirects were allowed.
        http::send(request_for("/moved"), server.transport());
        ADD_FAILURE() << "302 accepted";
    } catch (const http::HttpFailure& failure) {
        EXPECT_EQ(failure.kind(), Kind::status);
        EXPECT_EQ(failure.status(), 302);
    }
    EXPECT_EQ(server.request_count(), 2u);  // the redirect was not followed
}

TEST(HttpClient, RedirectsAreFollowedOnlyToListedHttpsHostsAndDropCredentials) {
    // The server is set up for the evil host as well, so it is the list of allowed hosts that has
    // to stop that hop.
    FakeHttpsServer server({"bridge.simplefin.test", "assets.example.test", "evil.example.test"});
    const auto redirect_to = [](std::string location) {
        // The handler keeps its own copy of the location, because it runs long after this call has
        // returned.
        return [location](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", location);
        };
    };
    server.on("GET", "/to-assets", redirect_to("https://assets.example.test/file?sig=1"));
    server.on("GET", "/to-evil", redirect_to("https://evil.example.test/file"));
    server.on("GET", "/to-http", redirect_to("http://assets.example.test/file"));
    server.on("GET", "/to-userinfo", redirect_to("https://u:p@assets.example.test/file"));
    // One backslash in the real address. Parsers disagree on whether it ends the host, which would
    // make the host either assets.example.test or evil, so the client has to refuse it.
    server.on("GET", "/to-backslash", redirect_to("https://assets.example.test\\@evil/file"));
    server.on("GET", "/relative", redirect_to("/to-assets"));
    server.on("GET", "/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("asset", "application/octet-stream");
    });

    http::Request request = request_for("/to-assets");
    request.headers = {{"Authorization", "Bearer secret"}, {"Accept", "*/*"}};
    request.max_redirects = 3;
    request.redirect_hosts = {"bridge.simplefin.test", "assets.example.test"};
    const http::Response response = http::send(request, server.transport());
    EXPECT_EQ(response.body, "asset");
    // The address that finally answered, not the one first asked for.
    EXPECT_EQ(response.url, "https://assets.example.test/file?sig=1");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(requests[1].header("Host"), "assets.example.test");
    // The credential was meant for the first host and stays there, while the harmless `Accept`
    // header travels on to the second.
    EXPECT_EQ(requests[1].header("Authorization"), "");
    EXPECT_EQ(requests[1].header("Accept"), "*/*");

    // Two hops within the limit of 3: the relative location is resolved against the bridge to
    // /to-assets, which leads to the file on the other host.
    request.url = std::string(HOST) + "/relative";
    EXPECT_EQ(http::send(request, server.transport()).body, "asset");

    for (const char* path : {"/to-evil", "/to-http", "/to-userinfo", "/to-backslash"}) {
        const std::size_t before = server.request_count();
        request.url = std::string(HOST) + path;
        EXPECT_EQ(failure_of(request, server.transport()), Kind::redirect) << path;
        // One more request than before: the first address was asked, and the refused target was
        // not. The hops fail in turn for an unlisted host, plain HTTP, user information and a
        // backslash.
        EXPECT_EQ(server.request_count(), before + 1) << path << ": a refused hop was sent";
    }

    request.url = std::string(HOST) + "/relative";
    // The same two hops now exceed the limit, so the second is refused although its host is
    // listed.
    request.max_redirects = 1;
    EXPECT_EQ(failure_of(request, server.transport()), Kind::redirect);
}

TEST(HttpClient, RefusesAddressesBeforeConnecting) {
    FakeHttpsServer server;
    // Each address breaks one rule: a missing or unsupported scheme, user information (even
    // empty), a space, backslash or tab, a port above 65535, or no host at all.
    const char* addresses[] = {
        "",
        "http://bridge.simplefin.test/",
        "ftp://bridge.simplefin.test/",
        "https://user:pw@bridge.simplefin.test/",
        "https://@bridge.simplefin.test/",
        "https://bridge.simplefin.test/a b",
        "https://bridge.simplefin.test/a\\b",
        "https://bridge.simplefin.test/a\tb",
        "https://bridge.simplefin.test:99999/",
        "https:///path",
        "bridge.simplefin.test/path",
    };
    for (const char* address : addresses) {
        http::Request request;
        request.url = address;
        EXPECT_EQ(failure_of(request, server.transport()), Kind::invalid_request) << address;
    }
    http::Request header_injection = request_for("/");
    // A line break inside a value would end the header early and let the rest count as a header of
    // its own.
    header_injection.headers = {{"X-Test", "a\r\nHost: evil"}};
    EXPECT_EQ(failure_of(header_injection, server.transport()), Kind::invalid_request);
    // The kinds alone would not show when the refusal came; the untouched server does.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, PlainHttpReachesOnlyALoopbackHostAndOnlyWhenAsked) {
    httplib::Server plain;
    plain.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("pong", "text/plain");
    });
    // Bound before the thread starts, so the port is known and fixed when the URL is built.
    const int port = plain.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { plain.listen_after_bind(); });
    while (!plain.is_running()) std::this_thread::sleep_for(1ms);

    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
    request.connect_timeout = 3s;
    request.idle_timeout = 3s;
    // The address is loopback already, so this refusal comes from the missing permission alone.
    EXPECT_EQ(failure_of(request, {}), Kind::invalid_request);
    request.allow_loopback_http = true;
    EXPECT_EQ(http::send(request).body, "pong");
    // Still refused with the permission given: a public name, a private address that is not
    // loopback, and a name that merely begins like 127.0.0.1. Comparing the start of the host
    // would let the last one through.
    for (const char* address :
         {"http://bridge.simplefin.test/ping", "http://10.0.0.1/ping", "http://127.0.0.1.evil/"}) {
        request.url = address;
        EXPECT_EQ(failure_of(request, {}), Kind::invalid_request) << address;
    }
    // Ends the listening loop; without it the join below would wait forever.
    plain.stop();
    serving.join();
}

TEST(HttpClient, CertificatesAreVerifiedAgainstTheAuthorityAndTheHostName) {
    // Has the right host name but a certificate its transport does not trust, so the authority
    // check must fail.
    FakeHttpsServer stranger({"bridge.simplefin.test"}, /*trusted=*/false);
    EXPECT_EQ(failure_of(request_for("/"), stranger.transport()), Kind::tls);

    FakeHttpsServer server({"bridge.simplefin.test"});
    http::Request other;
    other.url = "https://other.simplefin.test/";
    http::Transport transport = server.transport();
    // The reverse case: the authority is trusted and the connection reaches the server, but its
    // certificate was made for the bridge's name, not for this one.
    transport.connect_to = {"other.simplefin.test:443:127.0.0.1:" + std::to_string(server.port())};
    EXPECT_EQ(failure_of(other, transport), Kind::tls);
    // Both handshakes failed, so no request may have reached either server.
    EXPECT_EQ(stranger.request_count() + server.request_count(), 0u);
}

TEST(HttpClient, TimeOutsEndSilentConnectionsAndSlowAnswers) {
    FakeHttpsServer server;
    server.on("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
        // Far longer than the one second the client allows, so the client has to give up first.
        server.hold(10s);
        res.set_content("late", "text/plain");
    });
    http::Request slow = request_for("/slow");
    slow.idle_timeout = 1s;
    EXPECT_EQ(failure_of(slow, server.transport()), Kind::timeout);

    SilentListener silent;
    // The TCP connection succeeds here and then no TLS answer comes, so `connect_timeout` has to
    // cover the handshake too.
    http::Request handshake = request_for("/");
    handshake.connect_timeout = 1s;
    EXPECT_EQ(failure_of(handshake, transport_to(silent.port, server)), Kind::timeout);

    int closed_port = 0;
    {
        // Lives only for this block: its destructor closes the socket, leaving a port that refuses
        // at once. That is why the expected kind is `connect` and not `timeout`.
        SilentListener gone;
        closed_port = gone.port;
    }
    EXPECT_EQ(failure_of(request_for("/"), transport_to(closed_port, server)), Kind::connect);
}

TEST(HttpClient, AConnectionDroppedMidBodyIsABrokenExchange) {
    FakeHttpsServer server;
    server.on("GET", "/drop", [](const httplib::Request&, httplib::Response& res) {
        // Declares 1000 bytes and stops after 14. The headers arrived and the connection ended
        // early, so this is neither a connect failure nor a timeout.
        res.set_content_provider(1000, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write("{\"accounts\": [", 14);
                                     return false;
                                 });
    });
    EXPECT_EQ(failure_of(request_for("/drop"), server.transport()), Kind::transfer);
}

TEST(HttpClient, EnvironmentProxiesAreBypassedUnlessAsked) {
    FakeHttpsServer server;
    server.on("GET", "/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("direct", "text/plain");
    });
    int dead_port = 0;
    {
        SilentListener gone;
        dead_port = gone.port;
    }
    // Points at a port where nobody listens, so using the proxy fails and success means it was
    // bypassed. Both spellings of the variable are set, since clients differ in which they read,
    // and both are removed at the end because the environment belongs to the whole process.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_port);
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    EXPECT_EQ(http::send(request_for("/"), server.transport()).body, "direct");
    http::Request proxied = request_for("/");
    proxied.use_proxy = true;
    // The server is still reachable directly, so a connect failure shows that the request did go
    // to the proxy.
    EXPECT_EQ(failure_of(proxied, server.transport()), Kind::connect);
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
}

TEST(HttpClient, TestTransportSettingsComeOnlyFromOverrides) {
    // Carries the authority file both with and without the FINANCE_ prefix, so neither spelling
    // may slip into the configuration.
    const Environment env = {{"FINANCE_DATA_DIR", "/tmp/q"},
                             {"HTTP_CA_FILE", "/tmp/ca.pem"},
                             {"FINANCE_HTTP_CA_FILE", "/tmp/ca.pem"},
                             {"HTTP_CONNECT_TO", "a:443:127.0.0.1:1"}};
    TempDir root;
    std::ofstream(root.path() / "quorvanta_version") << "APPLICATION_VERSION = \"0.1.1\"\n";
    Config config = load_configuration(env, root.path(), {});
    EXPECT_FALSE(config.has(http::HTTP_CA_FILE_KEY));
    EXPECT_FALSE(config.has(http::HTTP_CONNECT_TO_KEY));
    // Without the settings, the transport reroutes nothing and connects to the hosts named in the
    // URLs.
    EXPECT_TRUE(http::Transport::from_config(config).connect_to.empty());

    // The same keys take effect when they come as overrides, which is how a test profile can be
    // pointed at a local server.
    apply_overrides(
        config, {{"HTTP_CA_FILE", "/tmp/ca.pem"}, {"HTTP_CONNECT_TO", {"a.test:443:127.0.0.1:9"}}});
    const http::Transport transport = http::Transport::from_config(config);
    EXPECT_EQ(transport.ca_file, "/tmp/ca.pem");
    EXPECT_EQ(transport.connect_to, std::vector<std::string>{"a.test:443:127.0.0.1:9"});
}

}  // namespace
}  // namespace quorvanta
