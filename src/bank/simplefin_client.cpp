/*
 * Turns a pasted Setup Token into an access URL and reads accounts with it over HTTPS. Addresses
 * from a decoded token, a claim reply or the client's constructor go through validated_bridge_url
 * before they are used. A claim decodes the token, sends one POST and validates the address that
 * comes back; an accounts request is built from the parts kept at construction, and its body goes
 * to parse_accounts_reply. Both requests share the limits of bridge_request and sort failures
 * alike: a fixed sentence when there is no usable reply, a SimpleFinApiError with the bridge's own
 * messages for a failed HTTP status.
 */
#include "bank/simplefin_client.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace quorvanta::bank {

namespace {

constexpr std::string_view USER_AGENT = "Quorvanta/1 SimpleFIN read-only sync";
constexpr int MAX_JSON_DEPTH = 64;

constexpr const char* INVALID_URL = "SimpleFIN returned an invalid Bridge URL.";
constexpr const char* UNAPPROVED_HOST =
    "The setup token did not point to an approved SimpleFIN Bridge host.";
constexpr const char* TOO_LARGE = "SimpleFIN Bridge returned an unexpectedly large response.";
constexpr const char* CLAIM_UNREACHABLE =
    "SimpleFIN Bridge could not be reached securely. The one-time token was not stored.";
constexpr const char* ACCOUNTS_UNREACHABLE =
    "SimpleFIN Bridge could not be reached securely. Try again later.";
constexpr const char* NO_CONNECTIONS =
    "No bank connections are available in SimpleFIN yet. Connect at least one institution in "
    "SimpleFIN Bridge, then choose Sync now.";

// The body as JSON, or nothing when it is not UTF-8, not JSON or nested deeper than any reply
// of the bridge needs (deep nesting would otherwise cost recursion later).
std::optional<nlohmann::json> parse_body(std::string_view body) {
    return json_read::parse_bounded(body, MAX_JSON_DEPTH);
}

// Counts to the midnight UTC that begins the day, so 2 January 1970 gives 86400.
std::int64_t unix_seconds(std::chrono::sys_days day) {
    return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count();
}

// Built from host and port alone, with the scheme fixed, so user info in the parts never gets into
// a request address.
std::string base_address(const url::Parts& parts) {
    std::string out = "https://" + parts.host;
    if (parts.port) out += ":" + std::to_string(*parts.port);
    return out;
}

http::Request bridge_request(int timeout_seconds) {
    http::Request request;
    // A body above this limit surfaces in the callers as HttpFailure::Kind::too_large, which they
    // report with TOO_LARGE.
    request.max_body_bytes = MAX_RESPONSE_BYTES;
    request.connect_timeout = std::chrono::seconds(timeout_seconds);
    request.idle_timeout = std::chrono::seconds(timeout_seconds);
    // A bridge that trickles its answer still lets go of the request thread and the lease.
    request.total_timeout = std::chrono::seconds(4 * timeout_seconds);
    request.use_proxy = false;
    // A followed redirect could carry the claim or the credentials to a host that
    // validated_bridge_url never checked.
    request.max_redirects = 0;
    return request;
}

// Any failed answer of the bridge, as the Part's API error.
[[noreturn]] void throw_api_error(const http::Response& response) {
    // The HTTP reason phrase stands in when the body holds no message; if that is empty too,
    // SimpleFinApiError supplies its own sentence.
    throw SimpleFinApiError(response.status, api_error_message(response.body, response.reason));
}

}  // namespace

std::vector<std::string> allowed_hosts(const Config& config) {
    std::vector<std::string> entries;
    // A configured list replaces the default hosts instead of adding to them. A value that is
    // neither text nor a list leaves `entries` empty and so ends at the defaults.
    if (config.has("SIMPLEFIN_ALLOWED_HOSTS")) {
        const auto& value = config.at("SIMPLEFIN_ALLOWED_HOSTS");
        if (value.is_string()) {
            entries = text::split(value.get<std::string>(), ',');
        } else if (value.is_array()) {
            for (const auto& item : value) {
                if (item.is_string()) entries.push_back(item.get<std::string>());
            }
        }
    }
    std::vector<std::string> hosts;
    for (const auto& entry : entries) {
        std::string host = text::casefold(text::trim(entry));
        if (!host.empty()) hosts.push_back(std::move(host));
    }
    // A setting such as " , " splits into blank entries that are all dropped, so it selects the
    // defaults and does not block every host.
    if (hosts.empty())
        hosts.assign(std::begin(DEFAULT_BRIDGE_HOSTS), std::end(DEFAULT_BRIDGE_HOSTS));
    return hosts;
}

int configured_timeout_seconds(const Config& config) {
    const std::int64_t seconds =
        config.has("SIMPLEFIN_TIMEOUT_SECONDS") ? config.integer("SIMPLEFIN_TIMEOUT_SECONDS") : 30;
    // Clamped while still 64 bits wide, so a huge setting becomes 120 and cannot wrap in the cast;
    // 0 becomes 5.
    return static_cast<int>(std::clamp<std::int64_t>(seconds, 5, 120));
}

url::Parts validated_bridge_url(std::string_view value, const Config& config, bool access_url) {
    // Length and characters are checked before the text is split, so the parser sees only bounded
    // input.
    if (value.empty() || text::length(value) > MAX_SETUP_TOKEN_LENGTH ||
        url::has_unsafe_characters(value)) {
        throw SimpleFinError(INVALID_URL);
    }
    const auto parts = url::split(value);
    if (!parts) throw SimpleFinError(INVALID_URL);
    const std::vector<std::string> hosts = allowed_hosts(config);
    const std::string host = parts->hostname();
    // The host must equal a list entry exactly; a subdomain of an accepted host does not pass. A
    // port may be absent or 443, so 8443 is refused. The path must begin with exactly one slash,
    // and a fragment is refused even when the rest is right.
    if (text::casefold(parts->scheme) != "https" || !parts->has_authority || host.empty() ||
        std::find(hosts.begin(), hosts.end(), host) == hosts.end() ||
        (parts->port && *parts->port != 443) || !parts->path.starts_with("/") ||
        parts->path.starts_with("//") || parts->fragment) {
        throw SimpleFinError(UNAPPROVED_HOST);
    }
    // Both halves are needed for the Basic header that accounts() builds, so a user name without a
    // password part is refused here.
    if (access_url && (!parts->userinfo || !parts->password())) {
        throw SimpleFinError("SimpleFIN returned an access URL without credentials.");
    }
    if (!access_url && parts->userinfo) {
        throw SimpleFinError("The SimpleFIN claim URL unexpectedly contained credentials.");
    }
    return *parts;
}

std::string decode_setup_token(std::string_view setup_token, const Config& config) {
    std::u32string kept;
    // White space is dropped inside the token as well as at its ends, so a token that was wrapped
    // over several lines still decodes. The length limit then applies to the characters that
    // remain.
    for (const char32_t c : text::to_u32(setup_token)) {
        if (!text::is_space(c)) kept.push_back(c);
    }
    if (kept.empty() || kept.size() > MAX_SETUP_TOKEN_LENGTH) {
        throw SimpleFinError("Paste the one-time Setup Token from SimpleFIN Bridge.");
    }
    // Base64 works in groups of four characters, and a pasted token may lack its padding: 10
    // characters get two "=", 12 get none.
    std::string token = text::from_u32(kept);
    while (token.size() % 4 != 0) token.push_back('=');
    std::string decoded;
    // The URL-safe alphabet is tried first and the standard one second, as they differ in two
    // characters ("-" and "_" against "+" and "/"). A first result that is not UTF-8 also leads to
    // the second attempt.
    if (!crypto::base64url_decode(token, decoded) || !text::is_valid_utf8(decoded)) {
        if (!crypto::base64_decode(token, decoded) || !text::is_valid_utf8(decoded)) {
            throw SimpleFinError("The SimpleFIN Setup Token is not valid.");
        }
    }
    // Called for its exceptions only; the caller gets the text and splits it again.
    validated_bridge_url(decoded, config, /*access_url=*/false);
    return decoded;
}

std::string claim_setup_token(const Config& config, std::string_view setup_token,
                              const SimpleFinHooks& hooks) {
    // The hook receives the token as pasted, not decoded, but the address it returns must meet the
    // same URL rules as one from the bridge.
    if (hooks.claim) {
        const std::string access_url = text::trim(hooks.claim(std::string(setup_token)));
        validated_bridge_url(access_url, config, /*access_url=*/true);
        return access_url;
    }
    // Token and claim address are checked before anything is sent, so a malformed token fails
    // without a request.
    const url::Parts claim =
        validated_bridge_url(decode_setup_token(setup_token, config), config, false);

    http::Request request = bridge_request(configured_timeout_seconds(config));
    request.method = "POST";
    request.url = base_address(claim) + claim.target();
    request.headers = {{"Accept", "text/plain"}, {"User-Agent", std::string(USER_AGENT)}};
    http::Response response;
    try {
        response = http::send(request, http::Transport::from_config(config));
    } catch (const http::HttpFailure& failure) {
        if (failure.kind() == http::HttpFailure::Kind::too_large) throw SimpleFinError(TOO_LARGE);
        // Past this test the failure carries an HTTP reply, which the status check and
        // throw_api_error rely on.
        if (failure.kind() != http::HttpFailure::Kind::status) {
            throw SimpleFinError(CLAIM_UNREACHABLE);
        }
        // A refused claim is a plain SimpleFinError, so a handler for SimpleFinApiError does not
        // see it; other statuses, such as 500, keep their code.
        if (failure.status() == 403) {
            throw SimpleFinError(
                "The setup token was rejected or already claimed. Disable it in SimpleFIN Bridge "
                "because it may have been exposed.");
        }
        throw_api_error(failure.response());
    }
    if (!text::is_valid_utf8(response.body)) {
        throw SimpleFinError("SimpleFIN returned an invalid access URL.");
    }
    const std::string access_url = text::trim(response.body);
    // The bridge's answer is held to the host list too, so a claim cannot hand back an address on
    // some other host.
    validated_bridge_url(access_url, config, /*access_url=*/true);
    return access_url;
}

std::vector<std::string> response_errors(std::string_view body) {
    const auto parsed = parse_body(body);
    if (!parsed || !parsed->is_object()) return {};
    // `errlist` wins by being present, not by being usable: when it is there but is no array, the
    // result is empty even if `errors` holds messages.
    const auto member =
        parsed->contains("errlist") ? parsed->find("errlist") : parsed->find("errors");
    if (member == parsed->end() || !member->is_array()) return {};
    std::vector<std::string> messages;
    std::size_t seen = 0;
    for (const auto& item : *member) {
        // Counts items looked at, not messages kept, so blank items use up the limit and a very
        // long list costs a bounded amount of work.
        if (++seen > 25) break;
        std::string message;
        if (item.is_object()) {
            // The first key with non-empty text wins: {"msg": "", "code": 403} yields "403".
            for (const char* key : {"msg", "message", "error", "code"}) {
                message = bounded_member(item, key, 240);
                if (!message.empty()) break;
            }
        } else {
            message = bounded_text(item, 240);
        }
        if (!message.empty()) messages.push_back(std::move(message));
    }
    return messages;
}

std::string api_error_message(std::string_view body, std::string_view fallback) {
    const std::vector<std::string> messages = response_errors(body);
    std::string joined;
    for (const auto& message : messages) {
        // Case and closing full stops are ignored, so "No connections available." matches the
        // comparison below.
        std::string folded = text::casefold(message);
        while (folded.ends_with('.')) folded.pop_back();
        // Returns at once, so this sentence replaces any messages joined before it.
        if (folded == "no connections available") return NO_CONNECTIONS;
        joined += (joined.empty() ? "" : "; ") + message;
    }
    if (messages.empty()) return std::string(fallback);
    // 25 messages of 240 characters with their separators could reach 6048, hence a second cut for
    // the whole.
    return bounded_string(joined, 300);
}

SimpleFinResponse parse_accounts_reply(std::string_view body) {
    const auto parsed = parse_body(body);
    if (!parsed) throw SimpleFinError("SimpleFIN Bridge returned invalid JSON.");
    // An empty `accounts` array is a valid reply; a missing one or another type is not.
    if (!parsed->is_object() || !parsed->contains("accounts") ||
        !(*parsed)["accounts"].is_array()) {
        throw SimpleFinError("SimpleFIN Bridge returned an invalid account list.");
    }
    SimpleFinResponse response;
    for (const auto& account : (*parsed)["accounts"]) {
        if (account.is_object()) response.accounts.push_back(account);
    }
    // Messages in a successful reply do not throw; they are returned beside the accounts, so a
    // caller has to look at both.
    response.errors = response_errors(body);
    // `connections` is optional: when it is missing or not an array, the list stays empty.
    const auto connections = parsed->find("connections");
    if (connections != parsed->end() && connections->is_array()) {
        for (const auto& connection : *connections) {
            if (connection.is_object()) response.connections.push_back(connection);
        }
    }
    return response;
}

// `access_` is the first member declared and so initialised first: a bad URL throws before the
// transport is made. The clamp is repeated here because a caller can pass any time-out directly.
SimpleFinClient::SimpleFinClient(const Config& config, std::string access_url, int timeout_seconds)
    : access_(validated_bridge_url(access_url, config, /*access_url=*/true)),
      transport_(http::Transport::from_config(config)),
      timeout_seconds_(std::clamp(timeout_seconds, 5, 120)) {}

SimpleFinResponse SimpleFinClient::accounts(std::optional<std::chrono::sys_days> start_date,
                                            std::optional<std::chrono::sys_days> end_date,
                                            bool balances_only) {
    std::vector<std::pair<std::string, std::string>> query = {{"version", "2"}};
    if (balances_only) query.emplace_back("balances-only", "1");
    if (start_date) query.emplace_back("start-date", std::to_string(unix_seconds(*start_date)));
    // The end day is meant to be included whole, so the midnight after it is sent: an end of 1
    // January 1970 becomes 86400.
    if (end_date) {
        query.emplace_back("end-date",
                           std::to_string(unix_seconds(*end_date + std::chrono::days(1))));
    }
    // Trailing slashes go before "/accounts" is added, so "/x" and "/x/" both give "/x/accounts"
    // and a bare "/" gives "/accounts".
    std::string path = access_.path;
    while (path.ends_with('/')) path.pop_back();

    // The credentials travel only in the header; the address handed on carries none.
    const std::string user =
        text::sanitize_utf8(url::percent_decode(access_.username().value_or("")));
    // Percent escapes belong to the URL form, while Basic authentication encodes the plain text:
    // "p%40ss" has to be sent as "p@ss".
    const std::string password =
        text::sanitize_utf8(url::percent_decode(access_.password().value_or("")));

    http::Request request = bridge_request(timeout_seconds_);
    request.url = base_address(access_) + path + "/accounts?" + url::form_encode(query);
    request.headers = {{"Accept", "application/json"},
                       {"Authorization", "Basic " + crypto::base64_encode(user + ":" + password)},
                       {"User-Agent", std::string(USER_AGENT)}};
    http::Response response;
    try {
        response = http::send(request, transport_);
    } catch (const http::HttpFailure& failure) {
        // Sorted as in claim_setup_token but with no special case for 403, which arrives as a
        // SimpleFinApiError whose disconnected() is true.
        if (failure.kind() == http::HttpFailure::Kind::too_large) throw SimpleFinError(TOO_LARGE);
        if (failure.kind() != http::HttpFailure::Kind::status) {
            throw SimpleFinError(ACCOUNTS_UNREACHABLE);
        }
        throw_api_error(failure.response());
    }
    return parse_accounts_reply(response.body);
}

std::unique_ptr<SimpleFinAccountSource> simplefin_client(const Config& config,
                                                         const std::string& access_url,
                                                         const SimpleFinHooks& hooks) {
    // A hook gets the address as given. Otherwise the SimpleFinClient constructor applies the URL
    // rules, so a bad address throws here and not at the first accounts request.
    if (hooks.client) return hooks.client(access_url);
    return std::make_unique<SimpleFinClient>(config, access_url,
                                             configured_timeout_seconds(config));
}

}  // namespace quorvanta::bank
