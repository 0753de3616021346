#pragma once
/// The one outgoing HTTPS client of the system (libcurl): HTTPS with certificate and host name
/// verification (plain http only to loopback, when asked), HTTP/1.1, bodies taken as sent (no
/// content decoding) under a hard cap, connect and idle time-outs, no proxy unless asked, redirects
/// followed only when asked and then checked hop by hop, and every answer outside 200..299 reported
/// as a failure.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"

namespace quorvanta::http {

/// Configuration keys that only an embedding caller (tests) gives through the overrides of
/// `create_app`; a normal start never reads them from the environment.
inline constexpr const char* HTTP_CONNECT_TO_KEY = "HTTP_CONNECT_TO";
inline constexpr const char* HTTP_CA_FILE_KEY = "HTTP_CA_FILE";

/// Where connections go and whom they trust, beyond the address and the system's trust store.
struct Transport {
    /// "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries: a request for HOST:PORT connects there
    /// instead (the certificate is still checked against HOST).
    std::vector<std::string> connect_to;
    /// A PEM file of trust anchors used instead of the system's, when not empty.
    std::string ca_file;

    /// The settings of the configuration's two test-only keys (absent keys give none).
    static Transport from_config(const Config& config);
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";  ///< GET, POST, PUT, DELETE or HEAD
    /// An absolute https address without user information; credentials go in `headers`.
    std::string url;
    Headers headers;
    /// Sent as the body of a POST or PUT (a POST with an empty body sends Content-Length: 0).
    std::string body;
    /// Largest body accepted: a declared Content-Length above it fails before the body is read,
    /// and reading stops as soon as one byte more arrives.
    std::size_t max_body_bytes = 1 << 20;
    /// Time allowed for the TCP connection and the TLS handshake.
    std::chrono::milliseconds connect_timeout{30000};
    /// Longest time without a byte received or sent once connected (checked about once a second).
    std::chrono::milliseconds idle_timeout{30000};
    /// Longest time for the whole exchange, redirects included; zero means no limit.
    std::chrono::milliseconds total_timeout{0};
    /// Use the environment's proxy settings; otherwise every proxy is bypassed.
    bool use_proxy = false;
    /// Redirects followed at most; zero answers a redirect as the failure it is.
    int max_redirects = 0;
    /// Also allow plain http to a loopback host (an address of 127.0.0.0/8 or ::1, or the name
    /// localhost), for a service on this computer; redirects always need https.
    bool allow_loopback_http = false;
    /// Case-folded hosts a redirect may lead to (the request's own host included only when it
    /// is listed); each hop must also be https without user information.
    std::vector<std::string> redirect_hosts;
};

struct Response {
    int status = 0;
    std::string reason;  ///< the status line's reason phrase
    Headers headers;     ///< of the final answer, in order
    std::string body;
    std::string url;  ///< the address that answered (after redirects)

    /// The first header of that name (compared without regard to ASCII case).
    std::optional<std::string> header(std::string_view name) const;
};

/// Why an exchange failed. `what()` is a short technical text that never holds the address,
/// a header or the body.
class HttpFailure : public std::runtime_error {
public:
    enum class Kind {
        invalid_request,  ///< the address or method was refused before anything was sent
        connect,          ///< name resolution or the TCP connection failed
        tls,              ///< the TLS handshake or certificate verification failed
        timeout,          ///< a time-out ran out
        too_large,        ///< the body was over `max_body_bytes`
        transfer,         ///< the exchange broke off or the answer was not valid HTTP
        redirect,         ///< a redirect was refused (too many, or to a refused address)
        status,           ///< the answer's status was outside 200..299
    };

    HttpFailure(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
    /// A failure for an answer outside 200..299, keeping the answer for the caller.
    explicit HttpFailure(Response response);

    Kind kind() const noexcept { return kind_; }
    /// The answer of a `status` failure (status 0 and empty otherwise).
    const Response& response() const noexcept { return response_; }
    int status() const noexcept { return response_.status; }

private:
    Kind kind_;
    Response response_;
};

/*
** Performs one exchange on a connection of its own, closed afterwards. Returns the answer when
** its status is within 200..299; throws HttpFailure for everything else, a refused address
** before any connection is made.
*/
Response send(const Request& request, const Transport& transport = {});

}  // namespace quorvanta::http
