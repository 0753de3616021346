/*
 * Sends one request with libcurl and follows permitted redirects itself, so that each hop passes
 * the same address checks as the first. The send function validates the request, then loops:
 * perform makes a fresh handle, runs one hop and returns its answer, and send decides whether to
 * return it, throw or build the next hop. While a hop runs, libcurl's C callbacks share one
 * Exchange, where they gather the answer and note why they stopped the transfer. Failures leave as
 * HttpFailure, and a deadline fixed before the first hop covers the whole chain.
 */
#include "core/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "core/text.hpp"
#include "core/url.hpp"

namespace quorvanta::http {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, done once before the first handle; the function-local static
// makes the first call safe when several threads arrive together.
void ensure_curl_ready() {
    // The result is kept with the static, so after a failed start every later call throws as well
    // instead of trying again.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) {
        throw HttpFailure(HttpFailure::Kind::connect, "The HTTPS client could not start.");
    }
}

struct CurlHandle {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlList {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Takes ownership of the list. When curl_slist_append fails it returns null and leaves the old
// list alive, so that list is freed here before throwing. Callers therefore release their
// unique_ptr into this call and reset it with the result; keeping ownership as well would free the
// list twice.
curl_slist* append(curl_slist* list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
        curl_slist_free_all(list);
        throw std::bad_alloc();
    }
    return grown;
}

// Other 3xx codes, such as 304, are not followed; send reports them as status failures.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// An address we are willing to hand to libcurl: https (or, when `loopback_http`, plain http to a
// loopback host), an authority with a host, no user information and nothing that a parser could
// read two ways. Returns the parts, or fails with `kind` (the caller's address, or a redirect's).
url::Parts checked_address(std::string_view address, HttpFailure::Kind kind,
                           bool loopback_http = false) {
    if (address.empty() || url::has_unsafe_characters(address)) {
        throw HttpFailure(kind, "The address holds characters that are not allowed.");
    }
    auto parts = url::split(address);
    if (!parts) throw HttpFailure(kind, "The address cannot be read.");
    // Folded before the comparisons below, so HTTPS is accepted like https, and the rebuilt
    // address carries the folded form too.
    parts->scheme = text::casefold(parts->scheme);
    const bool plain = parts->scheme == "http" && loopback_http && parts->has_authority &&
                       is_loopback_host(parts->hostname());
    if (parts->scheme != "https" && !plain) {
        throw HttpFailure(kind, "Only https addresses are allowed.");
    }
    if (!parts->has_authority || parts->hostname().empty()) {
        throw HttpFailure(kind, "The address names no host.");
    }
    if (parts->userinfo) throw HttpFailure(kind, "The address carries user information.");
    return *parts;
}

// The address as libcurl receives it: rebuilt from the checked parts, fragment dropped.
std::string address_for_curl(const url::Parts& parts) {
    std::string out = parts.scheme + "://" + parts.host;
    if (parts.port) out += ":" + std::to_string(*parts.port);
    out += parts.path.empty() ? std::string("/") : parts.path;
    if (parts.query) out += "?" + *parts.query;
    return out;
}

// Sorts libcurl's codes into the kinds callers act on. A code not listed, such as a connection
// that breaks off midway, counts as a transfer failure.
HttpFailure::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpFailure::Kind::invalid_request;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return HttpFailure::Kind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailure::Kind::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return HttpFailure::Kind::tls;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpFailure::Kind::too_large;
        default:
            return HttpFailure::Kind::transfer;
    }
}

// What one exchange collects while libcurl runs.
struct Exchange {
    // Borrowed from the unique_ptr in perform, so that on_progress can query the running transfer.
    CURL* handle = nullptr;
    std::size_t limit = 0;
    // libcurl is C code, so callbacks do not throw through it: they set a flag such as this one,
    // return a value that stops the transfer, and perform throws afterwards.
    bool over_limit = false;
    std::chrono::milliseconds idle{0};
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_sent = 0;
    bool idle_expired = false;
    Response response;
};

// Called by libcurl at least about once a second: ends an exchange that has been connected
// but silent in both directions for longer than the idle time-out. The connection phase has
// its own time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto& exchange = *static_cast<Exchange*>(user);
    const auto now = Clock::now();
    curl_off_t connected = 0;
    curl_easy_getinfo(exchange.handle, CURLINFO_APPCONNECT_TIME_T, &connected);
    // Received bytes need no comparison here, because on_body and on_header refresh last_activity
    // themselves. Uploads have no such callback, so a changed sent count is what shows that they
    // are moving.
    if (connected == 0 || sent != exchange.last_sent) {
        exchange.last_sent = sent;
        exchange.last_activity = now;
        return 0;
    }
    if (now - exchange.last_activity >= exchange.idle) {
        exchange.idle_expired = true;
        // A non-zero result makes libcurl abort the transfer; idle_expired tells perform that this
        // was a time-out.
        return 1;
    }
    return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    exchange.last_activity = Clock::now();
    // The subtraction gives the room left, and the min keeps the unsigned value from wrapping.
    // With a limit of 10 and 8 bytes stored, room is 2: a block of 2 is kept, a block of 3 stops
    // the transfer and none of it is stored.
    if (n > exchange.limit - std::min(exchange.limit, exchange.response.body.size())) {
        exchange.over_limit = true;
        return 0;  // stops the transfer with a write error
    }
    exchange.response.body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    auto& response = exchange.response;
    const std::size_t n = size * count;
    exchange.last_activity = Clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer or the next hop starts over.
        response.headers.clear();
        response.reason.clear();
        // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found".
        // A line with no second space leaves the reason empty.
        const auto first = line.find(' ');
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) response.reason = text::trim(line.substr(second + 1));
        return n;
    }
    const auto colon = line.find(':');
    // Skips the blank line that ends the headers and lines with nothing before the colon.
    if (colon != std::string_view::npos && colon > 0) {
        response.headers.emplace_back(std::string(line.substr(0, colon)),
                                      text::trim(line.substr(colon + 1)));
    }
    // libcurl treats any count other than n as an error, so ignored lines must be reported as
    // consumed too.
    return n;
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// reads: long for flags and milliseconds, hence 1L, and curl_off_t for the _LARGE options. A plain
// int would be read wrongly on some platforms.
template <class T>
void set(CURL* handle, CURLoption option, T value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw HttpFailure(HttpFailure::Kind::invalid_request,
                          "The HTTPS client refused a setting.");
    }
}

// The part of the request that a redirect may change. The Request itself stays untouched and keeps
// supplying limits and time-outs to each hop.
struct Hop {
    std::string method;
    std::string address;  ///< as handed to libcurl
    Headers headers;
    std::string body;
    bool plain_loopback = false;  ///< plain http to a loopback host
};

// One request and its answer on a connection of its own. Returns the answer whatever its
// status, with the address a redirect would lead to in `location`.
Response perform(const Hop& hop, const Request& request, const Transport& transport,
                 std::optional<Clock::time_point> deadline, std::string& location) {
    std::unique_ptr<CURL, CurlHandle> handle(curl_easy_init());
    if (!handle) throw HttpFailure(HttpFailure::Kind::connect, "The HTTPS client could not start.");
    CURL* h = handle.get();
    Exchange exchange;
    exchange.handle = h;
    exchange.limit = request.max_body_bytes;
    // Zero does not mean unlimited here: it becomes one millisecond.
    exchange.idle = std::max(request.idle_timeout, std::chrono::milliseconds(1));

    set(h, CURLOPT_URL, hop.address.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, hop.plain_loopback ? "http,https" : "https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(h, CURLOPT_FOLLOWLOCATION, 0L);
    set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    set(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_FORBID_REUSE, 1L);
    set(h, CURLOPT_FRESH_CONNECT, 1L);
    set(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    set(h, CURLOPT_WRITEFUNCTION, on_body);
    set(h, CURLOPT_WRITEDATA, &exchange);
    set(h, CURLOPT_HEADERFUNCTION, on_header);
    set(h, CURLOPT_HEADERDATA, &exchange);

    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    set(h, CURLOPT_NOPROGRESS, 0L);
    set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(h, CURLOPT_XFERINFODATA, &exchange);
    // The deadline is shared by all hops: with 10 seconds in total and 4 used by the first, the
    // second gets 6. A remainder of zero must throw, because libcurl reads a time-out of 0 as no
    // limit; the cast truncates, so less than a millisecond counts as zero.
    if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) throw HttpFailure(HttpFailure::Kind::timeout, "Time ran out.");
        set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    // libcurl takes proxies from environment variables by default, so bypassing them needs
    // explicit settings.
    if (!request.use_proxy) {
        set(h, CURLOPT_PROXY, "");
        set(h, CURLOPT_NOPROXY, "*");
    }
    // Clearing CAPATH matters as much as setting the file: a default certificate directory would
    // otherwise add its own trust anchors.
    if (!transport.ca_file.empty()) {
        set(h, CURLOPT_CAINFO, transport.ca_file.c_str());
        set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // libcurl stores only the pointer to a list, so this one and the headers below must stay alive
    // until curl_easy_perform has returned.
    std::unique_ptr<curl_slist, CurlList> connect_to;
    for (const auto& entry : transport.connect_to) {
        connect_to.reset(append(connect_to.release(), entry));
    }
    if (connect_to) set(h, CURLOPT_CONNECT_TO, connect_to.get());

    std::unique_ptr<curl_slist, CurlList> headers;
    for (const auto& [name, value] : hop.headers) {
        headers.reset(append(headers.release(), name + ": " + value));
    }
    // No "Expect: 100-continue" round trip before a body.
    headers.reset(append(headers.release(), "Expect:"));
    set(h, CURLOPT_HTTPHEADER, headers.get());

    // HEAD needs NOBODY, or libcurl would wait for a body that never comes. POSTFIELDS is not
    // copied, so hop.body must stay unchanged during the transfer. DELETE takes the last branch,
    // which sends no body.
    if (hop.method == "GET") {
        set(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        set(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "POST" || hop.method == "PUT") {
        set(h, CURLOPT_POST, 1L);
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        set(h, CURLOPT_POSTFIELDS, hop.body.c_str());
        // Keeps the POST way of sending a body from memory and replaces only the verb.
        if (hop.method == "PUT") set(h, CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
        set(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    const CURLcode code = curl_easy_perform(h);
    // The flags are looked at before the code, because a transfer stopped by a callback ends with
    // a general write or abort error that kind_of would report as a transfer failure.
    if (exchange.over_limit) {
        throw HttpFailure(HttpFailure::Kind::too_large, "The answer was larger than allowed.");
    }
    if (exchange.idle_expired) {
        throw HttpFailure(HttpFailure::Kind::timeout, "The answer stopped arriving.");
    }
    if (code != CURLE_OK) {
        throw HttpFailure(kind_of(code),
                          std::string("HTTPS exchange failed: ") + curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = static_cast<int>(status);
    char* redirect = nullptr;
    location.clear();
    // With FOLLOWLOCATION off, libcurl offers the Location resolved to an absolute address. The
    // text belongs to the handle, so it is copied before the handle is freed.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
        location = redirect;
    }
    exchange.response.url = hop.address;
    return std::move(exchange.response);
}

// A line break inside a value would begin a header of its own, so CR, LF and NUL are refused
// there. Names may hold no colon, space, control character or DEL; the cast to unsigned lets bytes
// above 0x7f pass instead of comparing as negative.
void check_headers(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        const bool bad_name =
            name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
                return c == ':' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
            });
        const bool bad_value = std::any_of(
            value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
        if (bad_name || bad_value) {
            throw HttpFailure(HttpFailure::Kind::invalid_request, "A header is not allowed.");
        }
    }
}

}  // namespace

Transport Transport::from_config(const Config& config) {
    Transport transport;
    if (config.has(HTTP_CONNECT_TO_KEY)) {
        const auto& value = config.at(HTTP_CONNECT_TO_KEY);
        // The key may hold one entry as a string or several as a list; both end up in the same
        // vector.
        if (value.is_string()) {
            transport.connect_to.push_back(value.get<std::string>());
        } else {
            transport.connect_to = config.list(HTTP_CONNECT_TO_KEY);
        }
    }
    transport.ca_file = config.str(HTTP_CA_FILE_KEY);
    return transport;
}

std::optional<std::string> Response::header(std::string_view name) const {
    // Headers keep their order and may repeat; the first match wins.
    for (const auto& [key, value] : headers) {
        if (text::iequals_ascii(key, name)) return value;
    }
    return std::nullopt;
}

// The base class is initialised first, so the status is read for the message before the response
// is moved into the member.
HttpFailure::HttpFailure(Response response)
    : std::runtime_error("HTTP status " + std::to_string(response.status)),
      kind_(Kind::status),
      response_(std::move(response)) {}

Response send(const Request& request, const Transport& transport) {
    // The comparison is exact, so "get" is refused.
    static constexpr std::string_view methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD"};
    if (std::find(std::begin(methods), std::end(methods), request.method) == std::end(methods)) {
        throw HttpFailure(HttpFailure::Kind::invalid_request, "The method is not allowed.");
    }
    check_headers(request.headers);
    const url::Parts first = checked_address(request.url, HttpFailure::Kind::invalid_request,
                                             request.allow_loopback_http);
    ensure_curl_ready();

    std::optional<Clock::time_point> deadline;
    // Fixed once, outside the loop, so redirects cannot extend the total time.
    if (request.total_timeout.count() > 0) deadline = Clock::now() + request.total_timeout;

    Hop hop{request.method, address_for_curl(first), request.headers, request.body,
            first.scheme == "http"};
    std::string host = first.hostname();
    for (int redirects = 0;; ++redirects) {
        std::string location;
        Response response = perform(hop, request, transport, deadline, location);
        if (response.status >= 200 && response.status <= 299) return response;
        // With no redirects allowed, the 3xx answer itself goes to the caller inside the failure,
        // its Location header included.
        if (!is_redirect(response.status) || request.max_redirects == 0) {
            throw HttpFailure(std::move(response));
        }
        // With max_redirects at 1, the first redirect is followed (0 >= 1 is false) and a second
        // one throws.
        if (redirects >= request.max_redirects) {
            throw HttpFailure(HttpFailure::Kind::redirect, "Too many redirects.");
        }
        // The raw header is checked as sent, before libcurl's resolution tidies it.
        const auto raw = response.header("Location");
        if (!raw || location.empty() || url::has_unsafe_characters(*raw)) {
            throw HttpFailure(HttpFailure::Kind::redirect, "The redirect address is not allowed.");
        }
        // The loopback exception is not passed on, so a redirect to plain http fails even when the
        // first address was allowed to use it.
        const url::Parts next = checked_address(location, HttpFailure::Kind::redirect);
        const std::string next_host = next.hostname();
        if (std::find(request.redirect_hosts.begin(), request.redirect_hosts.end(), next_host) ==
            request.redirect_hosts.end()) {
            throw HttpFailure(HttpFailure::Kind::redirect, "The redirect leads to another host.");
        }
        // host is the previous hop's, not the first one's. Headers removed here stay removed, so a
        // chain that leaves a host and comes back arrives without credentials.
        if (next_host != host) {
            // Credentials meant for one host never travel to another.
            std::erase_if(hop.headers, [](const auto& header) {
                return text::iequals_ascii(header.first, "Authorization") ||
                       text::iequals_ascii(header.first, "Cookie");
            });
        }
        // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. In
        // the remaining cases, such as 307, 308 or a PUT answered with 301, method and body are
        // sent again unchanged. Headers that describe the body go with it.
        if (response.status == 303 ||
            ((response.status == 301 || response.status == 302) && hop.method == "POST")) {
            if (hop.method != "HEAD") hop.method = "GET";
            hop.body.clear();
            std::erase_if(hop.headers, [](const auto& header) {
                return text::iequals_ascii(header.first, "Content-Type") ||
                       text::iequals_ascii(header.first, "Content-Length");
            });
        }
        hop.address = address_for_curl(next);
        // The new address has passed as https, so the next hop must no longer permit http.
        hop.plain_loopback = false;
        host = next_host;
    }
}

}  // namespace quorvanta::http
