/*
 * Exchanges rows of `plovek_contribution_outbox` with the remote service: a `pending` or `failed`
 * row is posted and becomes `sent` or `withdrawn`, and a `sent` row can be withdrawn with a
 * DELETE. Sending checks the row and the settings, verifies the stored payload against its digest,
 * makes one request and tests the whole answer before `apply_acknowledgement` touches a row. A
 * connector error during that exchange marks the rows `failed` and is thrown on; errors found
 * earlier, or during a withdrawal, are thrown without changing a row. Returned rows are read again
 * after the update.
 */
#include "receipts/sharing/cartwhistle_connector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/json_read.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace quorvanta::receipts {

namespace {

// Measured after trimming; a shorter token is treated by the senders as if none were configured.
constexpr std::size_t MIN_TOKEN_LENGTH = 20;
constexpr std::size_t MAX_ERROR_LENGTH = 500;
// A longer message from the service is dropped entirely, not cut, and the general rejection
// sentence stands alone. `MAX_ERROR_LENGTH`, by contrast, cuts the text that goes into
// `last_error`.
constexpr std::size_t MAX_REMOTE_ERROR_LENGTH = 300;
// The refusal in `send_contribution_batch` spells this number out in its text, so the two have to
// change together.
constexpr std::size_t MAX_BATCH = 50;
// Applies to the service's answers and to the payloads stored in the outbox alike.
constexpr int MAX_JSON_DEPTH = 32;
constexpr std::chrono::seconds EXCHANGE_TIMEOUT{12};
constexpr const char* USER_AGENT = "Quorvanta-Cartwhistle-Connector/1.0";
constexpr const char* OBSERVATIONS_PATH = "/api/v1/price-observations";

constexpr const char* INCOMPLETE_ADDRESS = "Configure a complete Cartwhistle HTTPS address.";
constexpr const char* REJECTED = "Cartwhistle rejected the contribution.";
constexpr const char* UNREACHABLE =
    "Cartwhistle could not be reached; the contribution remains local.";

// `[[noreturn]]` is relied on below: the `switch` cases that end in `fail` have no `break`, and
// values are dereferenced right after a check that calls it.
[[noreturn]] void fail(const std::string& sentence) { throw CartwhistleConnectorError(sentence); }

bool is_loopback_host(const std::string& host) {
    if (text::casefold(host) == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool is_redirect(int status) { return status >= 300 && status <= 399; }

/// The sentence of a failure answer: the service's own short `error`, when it gave one.
std::string rejection(const std::string& body) {
    // An oversized body is not parsed at all. A body that is not a JSON object, or whose `error`
    // is missing, not text, blank or too long, also ends in the general sentence.
    if (body.size() > MAX_RESPONSE_BYTES) return REJECTED;
    const auto parsed = json_read::parse_bounded(body, MAX_JSON_DEPTH);
    if (parsed && parsed->is_object()) {
        const auto error = parsed->find("error");
        if (error != parsed->end() && error->is_string()) {
            const std::string message = text::trim(error->get<std::string>());
            if (!message.empty() && text::length(message) <= MAX_REMOTE_ERROR_LENGTH) {
                return std::string(REJECTED) + " " + message;
            }
        }
    }
    return REJECTED;
}

/// The token as the service expects it; empty when it is too short to be one.
std::string usable_token(const Config& config) {
    std::string token = text::trim(config.str("CARTWHISTLE_TOKEN"));
    return text::length(token) >= MIN_TOKEN_LENGTH ? token : std::string();
}

/*
** One exchange with the service: the four headers, no redirect followed, 12 seconds at most,
** the answer read to MAX_RESPONSE_BYTES. Returns the answer's JSON value, none for an empty body
** or for a failure status that the caller counts as settled.
*/
std::optional<nlohmann::json> request_json(const Config& config, const std::string& url,
                                           const std::string& token, const std::string& method,
                                           const std::string& body = {},
                                           std::initializer_list<int> settled_statuses = {}) {
    http::Request request;
    request.method = method;
    request.url = url;
    request.headers = {{"Accept", "application/json"},
                       {"Authorization", "Bearer " + token},
                       {"Content-Type", "application/json"},
                       {"User-Agent", USER_AGENT}};
    request.body = body;
    // The limit is given to the client and tested again on the finished response below, so an
    // answer over it is refused even if it arrives without a `too_large` failure.
    request.max_body_bytes = MAX_RESPONSE_BYTES;
    request.connect_timeout = EXCHANGE_TIMEOUT;
    request.idle_timeout = EXCHANGE_TIMEOUT;
    request.total_timeout = EXCHANGE_TIMEOUT;
    // The request carries the bearer token, and following a redirect could hand that token to
    // another host.
    request.max_redirects = 0;
    // Matches `validated_base_url`, which accepts plain HTTP for loopback hosts.
    request.allow_loopback_http = true;
    http::Response response;
    try {
        response = http::send(request, http::Transport::from_config(config));
    } catch (const http::HttpFailure& failure) {
        // Sorts failures by whether the service answered. A status, a redirect or an oversized
        // answer becomes a sentence about that answer; the remaining kinds become
        // `CartwhistleUnavailable`.
        switch (failure.kind()) {
            case http::HttpFailure::Kind::status:
                // Tested before the redirect and rejection cases, so a status the caller listed
                // ends normally. The result is the same empty value as for an empty body, and the
                // caller cannot tell the two apart.
                if (std::find(settled_statuses.begin(), settled_statuses.end(), failure.status()) !=
                    settled_statuses.end()) {
                    return std::nullopt;
                }
                // A redirect can arrive as a plain 3xx status or as its own failure kind; both
                // lead to the same sentence.
                if (is_redirect(failure.status())) {
                    fail(
                        "Cartwhistle redirected the connector request; the token was not "
                        "forwarded.");
                }
                fail(rejection(failure.response().body));
            case http::HttpFailure::Kind::redirect:
                fail("Cartwhistle redirected the connector request; the token was not forwarded.");
            case http::HttpFailure::Kind::too_large:
                fail("Cartwhistle returned an unexpectedly large response.");
            default:
                throw CartwhistleUnavailable(UNREACHABLE);
        }
    }
    if (response.body.size() > MAX_RESPONSE_BYTES) {
        fail("Cartwhistle returned an unexpectedly large response.");
    }
    // What an empty body means is left to the caller: sending refuses it as an acknowledgement,
    // while a withdrawal accepts it.
    if (response.body.empty()) return std::nullopt;
    auto parsed = json_read::parse_bounded(response.body, MAX_JSON_DEPTH);
    if (!parsed) fail("Cartwhistle returned an invalid response.");
    return parsed;
}

// The caller supplies the sentence, so an unknown id and a row in the wrong state give the owner
// the same answer.
Row load(Db& db, std::int64_t outbox_id, const char* missing) {
    auto row = find_contribution(db, outbox_id);
    if (!row) fail(missing);
    return std::move(*row);
}

// A `failed` row counts as waiting, which is what allows a retry. `sent` and `withdrawn` rows do
// not, so they are not posted again.
bool waiting(const Row& row) {
    const std::string status = row.text("status");
    return status == "pending" || status == "failed";
}

// Gives every listed row the same sentence, so after a batch fails each of its rows shows the
// shared reason, even when a single payload caused it.
void mark_failed(Db& db, const std::vector<std::int64_t>& ids, const std::string& sentence) {
    for (const auto id : ids) {
        db.execute(R"sql(
            UPDATE plovek_contribution_outbox
            SET status = 'failed', last_error = :error, updated_at = CURRENT_TIMESTAMP
            WHERE id = :id)sql",
                   {{":error", text::cut(sentence, MAX_ERROR_LENGTH)}, {":id", id}});
    }
}

/// The stored payload after its integrity checks; `sentences` name the digest and the decoding.
nlohmann::json checked_payload(const Row& row, const char* digest_sentence,
                               const char* decoding_sentence) {
    // The digest covers the stored text byte for byte, so it is compared before parsing; even a
    // change of spacing in the JSON would stop the send. The parsed object is what goes into the
    // request.
    const std::string payload = row.text("payload_json");
    if (!crypto::constant_time_equals(crypto::sha256_hex(payload), row.text("payload_sha256"))) {
        fail(digest_sentence);
    }
    auto parsed = json_read::parse_bounded(payload, MAX_JSON_DEPTH);
    if (!parsed || !parsed->is_object()) fail(decoding_sentence);
    return std::move(*parsed);
}

/// One acknowledged observation: the service's id as text and its status.
struct Acknowledgement {
    std::string observation_id;
    std::string status;
};

/// A whole-number `observation_id` (never a truth value or a fraction), as text.
std::optional<std::string> observation_id_of(const nlohmann::json& element) {
    const auto id = element.find("observation_id");
    // The JSON number 42 gives the text `42`, while 42.0, `true` and the quoted string "42" give
    // none.
    if (id == element.end() || !id->is_number_integer()) return std::nullopt;
    return id->dump();
}

// Expects a status of `active` or `withdrawn`, which both senders check first; anything but
// `withdrawn` is recorded as `sent`. Both branches clear `last_error`, so the message of an
// earlier failed attempt does not outlast a success.
void apply_acknowledgement(Db& db, std::int64_t outbox_id, const Acknowledgement& ack) {
    const std::string now = clock::iso_utc(clock::now());
    if (ack.status == "withdrawn") {
        // `COALESCE` keeps a withdrawal time that is already there, and `sent_at` is left as it
        // was.
        db.execute(R"sql(
            UPDATE plovek_contribution_outbox
            SET status = 'withdrawn', remote_observation_id = :remote, last_error = '',
                withdrawn_at = COALESCE(withdrawn_at, :now), updated_at = CURRENT_TIMESTAMP
            WHERE id = :id)sql",
                   {{":remote", ack.observation_id}, {":now", now}, {":id", outbox_id}});
    } else {
        db.execute(R"sql(
            UPDATE plovek_contribution_outbox
            SET status = 'sent', remote_observation_id = :remote, last_error = '',
                sent_at = :now, updated_at = CURRENT_TIMESTAMP
            WHERE id = :id)sql",
                   {{":remote", ack.observation_id}, {":now", now}, {":id", outbox_id}});
    }
}

// Single and batch sends share this envelope, so a single contribution travels as an array of one.
std::string observations_body(nlohmann::json observations) {
    return json_text::canonical(nlohmann::json{{"observations", std::move(observations)},
                                               {"schema_version", CONTRIBUTION_SCHEMA_VERSION}});
}

/// The base address and the token a send needs, or the owner's sentence.
std::pair<std::string, std::string> connector_settings(const Config& config,
                                                       const char* missing_token) {
    std::string base;
    // An address error is rethrown as `CartwhistleUnavailable` with its sentence unchanged, so a
    // bad address and a missing token reach the caller as the same type. The address is checked
    // first and is the one reported when both are wrong.
    try {
        base = validated_base_url(config.str("CARTWHISTLE_URL"));
    } catch (const CartwhistleConnectorError& error) {
        throw CartwhistleUnavailable(error.what());
    }
    std::string token = usable_token(config);
    if (token.empty()) throw CartwhistleUnavailable(missing_token);
    return {std::move(base), std::move(token)};
}

std::pair<std::string, std::string> send_settings(const Config& config) {
    return connector_settings(config, "Configure a Cartwhistle connector token before sending.");
}

/// Runs `work`; a connector failure first marks the rows `ids` failed, then reaches the caller.
template <class Work>
auto marking_failures(Db& db, const std::vector<std::int64_t>& ids, Work&& work) {
    // Covers just what happens inside `work`. The senders apply acknowledgements after it returns,
    // so an error thrown there does not mark rows as failed.
    try {
        return work();
    } catch (const CartwhistleConnectorError& error) {
        mark_failed(db, ids, error.what());
        throw;
    }
}

/// The contribution id as one segment of a path (it is made of URL-safe characters already).
std::string path_segment(const std::string& value) {
    std::string out;
    static constexpr char hex[] = "0123456789ABCDEF";
    // `unsigned char` keeps bytes above 127 from turning negative, which would be invalid for
    // `std::isalnum` and would index outside `hex`. A slash, 0x2F, becomes `%2F` and cannot start
    // a new path segment.
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

nlohmann::json ConnectorStatus::to_json() const {
    return {{"configured", configured}, {"base_url", base_url}, {"token_present", token_present}};
}

// A quick look at the settings that checks neither the form of the address nor the token's length.
// `configured` can therefore be true while a send still refuses the same settings.
ConnectorStatus connector_status(const Config& config) {
    ConnectorStatus status;
    status.base_url = text::trim(config.str("CARTWHISTLE_URL"));
    status.token_present = !text::trim(config.str("CARTWHISTLE_TOKEN")).empty();
    status.configured = !status.base_url.empty() && status.token_present;
    return status;
}

// Returns the address without its trailing slashes, because `OBSERVATIONS_PATH` begins with one
// and is appended directly. A path within the address is kept.
std::string validated_base_url(std::string_view address) {
    std::string base = text::trim(address);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty() || url::has_unsafe_characters(base)) fail(INCOMPLETE_ADDRESS);
    const auto parts = url::split(base);
    if (!parts) fail(INCOMPLETE_ADDRESS);
    const std::string scheme = text::casefold(parts->scheme);
    if ((scheme != "http" && scheme != "https") || !parts->has_authority ||
        parts->hostname().empty()) {
        fail(INCOMPLETE_ADDRESS);
    }
    // A query or fragment would swallow the path appended later, and credentials here would
    // compete with the bearer token.
    if (parts->userinfo || parts->query || parts->fragment) {
        fail("Cartwhistle address cannot contain credentials, a query, or a fragment.");
    }
    // Plain HTTP would carry the token unencrypted over the network, so it is accepted for a
    // loopback host alone.
    if (scheme == "http" && !is_loopback_host(parts->hostname())) {
        fail("Cartwhistle contributions require HTTPS.");
    }
    return base;
}

std::optional<Row> find_contribution(Db& db, std::int64_t outbox_id) {
    return db.query_one("SELECT * FROM plovek_contribution_outbox WHERE id = :id",
                        {{":id", outbox_id}});
}

// Changes the message but not the status, unlike `mark_failed`, so a `sent` row stays `sent` when
// an error is noted on it.
void record_contribution_error(Db& db, std::int64_t outbox_id, std::string_view sentence) {
    db.execute(R"sql(
        UPDATE plovek_contribution_outbox
        SET last_error = :error, updated_at = CURRENT_TIMESTAMP WHERE id = :id)sql",
               {{":error", text::cut(sentence, MAX_ERROR_LENGTH)}, {":id", outbox_id}});
}

Row send_contribution(Db& db, std::int64_t outbox_id, const Config& config) {
    const Row row = load(db, outbox_id, "That contribution is not waiting to be sent.");
    if (!waiting(row)) fail("That contribution is not waiting to be sent.");
    // Read before `marking_failures` begins, so a missing address or token leaves the row's status
    // as it was.
    const auto [base, token] = send_settings(config);
    const std::string contribution_id = row.text("contribution_id");
    const Acknowledgement ack = marking_failures(db, {outbox_id}, [&] {
        nlohmann::json payload = checked_payload(
            row, "The approved contribution payload failed its local integrity check.",
            "The approved contribution payload is no longer valid.");
        const auto reply =
            request_json(config, base + OBSERVATIONS_PATH, token, "POST",
                         observations_body(nlohmann::json::array({std::move(payload)})));
        // An empty body counts as no acknowledgement. The service may have taken the contribution
        // even so, but the row becomes `failed` and can be sent again with the same contribution
        // id.
        if (!reply || !reply->is_object()) fail("Cartwhistle returned an invalid acknowledgement.");
        const auto accepted = reply->find("accepted");
        if (accepted == reply->end() || !accepted->is_array() || accepted->size() != 1) {
            fail("Cartwhistle did not acknowledge the contribution.");
        }
        const nlohmann::json& element = accepted->front();
        if (!element.is_object()) fail("Cartwhistle returned an invalid acknowledgement.");
        const auto acknowledged = element.find("contribution_id");
        // Ties the answer to this row; without the comparison, another contribution's observation
        // id could be recorded here.
        if (acknowledged == element.end() || !acknowledged->is_string() ||
            acknowledged->get<std::string>() != contribution_id) {
            fail("Cartwhistle acknowledged a different contribution.");
        }
        const auto observation_id = observation_id_of(element);
        if (!observation_id) fail("Cartwhistle returned an invalid observation identifier.");
        const auto status = element.find("status");
        const std::string state =
            status != element.end() && status->is_string() ? status->get<std::string>() : "";
        if (state != "active" && state != "withdrawn") {
            fail("Cartwhistle returned an invalid observation status.");
        }
        return Acknowledgement{*observation_id, state};
    });
    // Reached once the acknowledgement has passed each test above, so a doubtful answer does not
    // set `sent`.
    apply_acknowledgement(db, outbox_id, ack);
    return *find_contribution(db, outbox_id);
}

std::vector<Row> send_contribution_batch(Db& db, const std::vector<std::int64_t>& outbox_ids,
                                         const Config& config) {
    // The set drops duplicates and sorts, so 7, 3, 7 becomes 3, 7. The limit of 50 applies to the
    // distinct ids.
    const std::set<std::int64_t> unique(outbox_ids.begin(), outbox_ids.end());
    if (unique.empty() || unique.size() > MAX_BATCH) {
        fail("Send between 1 and 50 approved observations at a time.");
    }
    std::vector<Row> rows;
    std::vector<std::int64_t> ids(unique.begin(), unique.end());
    // One missing or non-waiting row refuses the whole batch. This happens before any request and
    // outside `marking_failures`, so the other rows keep their status.
    for (const auto id : ids) {
        auto row = find_contribution(db, id);
        if (!row || !waiting(*row)) fail("Every selected contribution must be waiting to be sent.");
        rows.push_back(std::move(*row));
    }
    const auto [base, token] = send_settings(config);
    const auto acks = marking_failures(db, ids, [&] {
        nlohmann::json observations = nlohmann::json::array();
        for (const Row& row : rows) {
            nlohmann::json payload = checked_payload(
                row, "An approved contribution payload failed its local integrity check.",
                "An approved contribution payload is no longer valid.");
            // Acknowledgements are matched by contribution id, so the id inside the payload has to
            // equal the one in the row's own column; otherwise the answer could not be assigned to
            // its row.
            const auto own = payload.find("contribution_id");
            if (own == payload.end() || !own->is_string() ||
                own->get<std::string>() != row.text("contribution_id")) {
                fail("An approved contribution payload no longer matches its outbox record.");
            }
            observations.push_back(std::move(payload));
        }
        const auto reply = request_json(config, base + OBSERVATIONS_PATH, token, "POST",
                                        observations_body(std::move(observations)));
        const nlohmann::json* accepted = nullptr;
        if (reply && reply->is_object()) {
            const auto found = reply->find("accepted");
            if (found != reply->end() && found->is_array()) accepted = &*found;
        }
        // Equal counts here, no repeated id in the map and a hit for each row below together prove
        // that the answer covers exactly the contributions sent.
        if (!accepted || accepted->size() != rows.size()) {
            fail("Cartwhistle did not acknowledge the complete contribution batch.");
        }
        // Keyed by contribution id because the answer's order is not relied on.
        std::map<std::string, Acknowledgement> by_contribution;
        for (const auto& element : *accepted) {
            const char* invalid = "Cartwhistle returned an invalid batch acknowledgement.";
            if (!element.is_object()) fail(invalid);
            const auto contribution = element.find("contribution_id");
            if (contribution == element.end() || !contribution->is_string()) fail(invalid);
            const auto observation_id = observation_id_of(element);
            const auto status = element.find("status");
            if (!observation_id || status == element.end() || !status->is_string()) fail(invalid);
            const std::string state = status->get<std::string>();
            if (state != "active" && state != "withdrawn") fail(invalid);
            // `emplace` reports false for an id already in the map, so a contribution acknowledged
            // twice invalidates the whole answer.
            if (!by_contribution
                     .emplace(contribution->get<std::string>(),
                              Acknowledgement{*observation_id, state})
                     .second) {
                fail(invalid);
            }
        }
        // Puts the acknowledgements back into the order of `rows`, which is that of `ids`; the
        // update loop below pairs `ids[i]` with `acks[i]` by position.
        std::vector<Acknowledgement> ordered;
        for (const Row& row : rows) {
            const auto found = by_contribution.find(row.text("contribution_id"));
            if (found == by_contribution.end()) {
                fail("Cartwhistle acknowledged a different contribution batch.");
            }
            ordered.push_back(found->second);
        }
        return ordered;
    });
    std::vector<Row> changed;
    // Nothing is written until the complete answer has been accepted, so a bad element cannot
    // leave part of the batch marked `sent`.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        apply_acknowledgement(db, ids[i], acks[i]);
        changed.push_back(*find_contribution(db, ids[i]));
    }
    return changed;
}

// Errors are thrown without `marking_failures`, so the row stays `sent` and the withdrawal can be
// tried again. Marking it `failed` would make it count as waiting and open it to being posted once
// more.
Row withdraw_contribution(Db& db, std::int64_t outbox_id, const Config& config) {
    const Row row = load(db, outbox_id, "Only a sent contribution can be withdrawn remotely.");
    if (row.text("status") != "sent") fail("Only a sent contribution can be withdrawn remotely.");
    const auto [base, token] =
        connector_settings(config, "Configure the original Cartwhistle connector token first.");
    const std::string address =
        base + OBSERVATIONS_PATH + "/" + path_segment(row.text("contribution_id"));
    // An observation the service no longer knows (404, 410) is as withdrawn as it can be.
    request_json(config, address, token, "DELETE", {}, {404, 410});
    // Reached after a successful or settled answer, whose content is ignored, although a body that
    // is not valid JSON has already stopped the withdrawal. The remote observation id stays in the
    // row.
    db.execute(R"sql(
        UPDATE plovek_contribution_outbox
        SET status = 'withdrawn', last_error = '', withdrawn_at = :now,
            updated_at = CURRENT_TIMESTAMP
        WHERE id = :id)sql",
               {{":now", clock::iso_utc(clock::now())}, {":id", outbox_id}});
    return *find_contribution(db, outbox_id);
}

}  // namespace quorvanta::receipts
