/*
 * Runs the bridge client against a local FakeBridge: decoding a setup token, claiming it for an
 * access URL, and asking for accounts. A test sets the server's answer, makes the call, then reads
 * either the result or the sentence of the failure. The server also records its requests, which
 * lets tests check the exact bytes sent, or that nothing was sent when input had to be refused
 * first. Access URLs go through the same host and credential rules whether they come from the
 * network, a hook or the client's constructor.
 */
#include "bank/simplefin_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/dates.hpp"
#include "fake_bridge.hpp"

namespace quorvanta {
namespace {

using bank::SimpleFinApiError;
using bank::SimpleFinError;
using ::testing::HasSubstr;
using ::testing::Not;

// The sentence a call fails with; fails the test when it succeeds.
template <class Call>
std::string sentence_of(Call&& call) {
    try {
        call();
    } catch (const SimpleFinError& error) {
        return error.what();
    }
    // The failure is recorded and an empty string returned, so a loop over many cases goes on to
    // the next one.
    ADD_FAILURE() << "no failure";
    return {};
}

// Dereferences the parse result unchecked, so pass valid date literals only.
std::chrono::sys_days day(const char* text) { return *dates::parse(text); }

// The refusals go through claim_setup_token, the call that would use the network, so the zero
// request count at the end proves that the checks run first.
TEST(SimpleFinSetupToken, DecodesAndRefusesWithoutTouchingTheNetwork) {
    FakeBridge bridge;
    const Config config = bridge.config();
    const std::string token = FakeBridge::setup_token();
    std::string spaced;
    // Puts a newline, space and tab after characters 0, 7, 14 and so on, as line-wrapped pastes
    // might. Whitespace has to be dropped inside the token, not just at its ends.
    for (std::size_t i = 0; i < token.size(); ++i)
        spaced += token.substr(i, 1) + (i % 7 ? "" : "\n \t");
    EXPECT_EQ(bank::decode_setup_token(spaced, config), FakeBridge::CLAIM_URL);
    // Standard and URL-safe alphabets both decode ("?>" makes the alphabets differ).
    const std::string odd = "https://bridge.simplefin.test/claim?x=?>?>";
    EXPECT_EQ(bank::decode_setup_token(crypto::base64_encode(odd), config), odd);
    EXPECT_EQ(bank::decode_setup_token(crypto::base64url_encode(odd), config), odd);

    const std::string paste = "Paste the one-time Setup Token from SimpleFIN Bridge.";
    const std::string invalid = "The SimpleFIN Setup Token is not valid.";
    const std::string unapproved =
        "The setup token did not point to an approved SimpleFIN Bridge host.";
    const std::string bad_url = "SimpleFIN returned an invalid Bridge URL.";
    const auto token_of = [](const std::string& url) { return FakeBridge::setup_token(url); };
    const std::pair<std::string, std::string> cases[] = {
        {"", paste},
        {" \n\t ", paste},
        {std::string(16385, 'A'), paste},
        {"!!!!", invalid},
        {crypto::base64_encode("\xff\xfe\x80"), invalid},
        {token_of("https://evil.example/simplefin/claim/x"), unapproved},
        {token_of("http://bridge.simplefin.test/claim/x"), unapproved},
        {token_of("https://bridge.simplefin.test:8443/claim/x"), unapproved},
        {token_of("https://bridge.simplefin.test//claim/x"), unapproved},
        {token_of("https://bridge.simplefin.test/claim/x#frag"), unapproved},
        {token_of("https://bridge.simplefin.test"), unapproved},
        {token_of("https://bridge.simplefin.test.evil.example/claim"), unapproved},
        {token_of("https://bridge.simplefin.test@evil.example/claim"), unapproved},
        {token_of("https://u:p@bridge.simplefin.test/claim/x"),
         "The SimpleFIN claim URL unexpectedly contained credentials."},
        {token_of("https://bridge.simplefin.test:x/claim"), bad_url},
        {token_of("https://bridge.simplefin.test/cl aim"), bad_url},
        {token_of("https://bridge.simplefin.test\\@evil.example/claim"), bad_url},
        {token_of("https://bridge.simplefin.test/claim\x01"), bad_url},
    };
    for (const auto& [pasted, expected] : cases) {
        // Shows only the first 80 characters, since one of the tokens is 16385 long.
        EXPECT_EQ(sentence_of([&] { bank::claim_setup_token(config, pasted); }), expected)
            << "token: " << pasted.substr(0, 80);
    }
    EXPECT_EQ(bridge.server().request_count(), 0u);
}

TEST(SimpleFinSetupToken, AcceptedHostsComeFromTheConfigurationOrTheDefaultPair) {
    Config config;
    EXPECT_THAT(bank::allowed_hosts(config),
                ::testing::ElementsAre("bridge.simplefin.org", "beta-bridge.simplefin.org"));
    // Text is split at commas, trimmed and lower-cased, and the empty piece between the two commas
    // is dropped.
    config.set("SIMPLEFIN_ALLOWED_HOSTS", " One.Test ,, two.test ");
    EXPECT_THAT(bank::allowed_hosts(config), ::testing::ElementsAre("one.test", "two.test"));
    // A JSON array is accepted as well and cleaned the same way, so its blank entry disappears.
    config.set("SIMPLEFIN_ALLOWED_HOSTS", nlohmann::json::array({"Three.Test", " "}));
    EXPECT_THAT(bank::allowed_hosts(config), ::testing::ElementsAre("three.test"));
    // Nothing is left after cleaning, so the default pair applies; keeping an empty list would
    // refuse every host.
    config.set("SIMPLEFIN_ALLOWED_HOSTS", " , ");
    EXPECT_EQ(bank::allowed_hosts(config).size(), 2u);
}

TEST(SimpleFinAccessUrl, MustCarryBothCredentialParts) {
    // The temporary bridge is gone after this statement. That is enough here, because constructing
    // a client only checks the URL and sends nothing.
    const Config config = FakeBridge().config();
    const std::string missing = "SimpleFIN returned an access URL without credentials.";
    EXPECT_EQ(
        sentence_of([&] { bank::SimpleFinClient(config, "https://bridge.simplefin.test/s"); }),
        missing);
    // A user name without a colon has no password part and counts as missing credentials.
    EXPECT_EQ(
        sentence_of([&] { bank::SimpleFinClient(config, "https://user@bridge.simplefin.test/s"); }),
        missing);
    // Both parts may be empty as long as the colon is there: presence is checked, not content.
    EXPECT_NO_THROW(bank::SimpleFinClient(config, "https://:@bridge.simplefin.test/s"));
    EXPECT_EQ(sentence_of([&] { bank::SimpleFinClient(config, "https://u:p@evil.example/s"); }),
              "The setup token did not point to an approved SimpleFIN Bridge host.");
}

TEST(SimpleFinClaim, PostsTheClaimAndReturnsTheTrimmedAccessUrl) {
    FakeBridge bridge;
    bridge.answer_claim();
    // Adds a query to the claim URL to prove that it is sent on and not lost when the URL is taken
    // apart.
    const std::string token = FakeBridge::setup_token(std::string(FakeBridge::CLAIM_URL) + "?a=1");
    EXPECT_EQ(bank::claim_setup_token(bridge.config(), token), FakeBridge::ACCESS_URL);
    const auto requests = bridge.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/simplefin/claim/T0KEN");
    EXPECT_EQ(requests[0].query, "a=1");
    EXPECT_EQ(requests[0].header("Accept"), "text/plain");
    // The POST has no body, yet the length is stated; some servers answer 411 to a POST without
    // it.
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_EQ(requests[0].header("User-Agent"), "Quorvanta/1 SimpleFIN read-only sync");
    EXPECT_EQ(requests[0].body, "");
}

TEST(SimpleFinClaim, FailedClaimsGiveTheirSentences) {
    FakeBridge bridge;
    std::string body;
    int status = 200;
    // The handler reads status and body by reference, so one registration serves all the answers
    // below. The claim lambda must set both before it makes the request.
    bridge.server().on("POST", "/simplefin/claim/T0KEN",
                       [&](const httplib::Request&, httplib::Response& res) {
                           res.status = status;
                           res.set_content(body, "text/plain");
                       });
    const auto claim = [&](int answer_status, std::string answer_body) {
        status = answer_status;
        body = std::move(answer_body);
        return sentence_of(
            [&] { bank::claim_setup_token(bridge.config(), FakeBridge::setup_token()); });
    };
    // On a claim, 403 has its own sentence, because a token that someone else has used calls for
    // action by the owner.
    EXPECT_EQ(claim(403, "{}"),
              "The setup token was rejected or already claimed. Disable it in SimpleFIN Bridge "
              "because it may have been exposed.");
    // The known "no connections available" message is recognised whatever its case and replaced by
    // advice on what to do next.
    EXPECT_EQ(claim(500, R"({"errors": [{"msg": "No connections AVAILABLE."}]})"),
              "SimpleFIN Bridge HTTP 500: No bank connections are available in SimpleFIN yet. "
              "Connect at least one institution in SimpleFIN Bridge, then choose Sync now.");
    // With an empty body, the HTTP reason phrase fills the sentence.
    EXPECT_EQ(claim(404, ""), "SimpleFIN Bridge HTTP 404: Not Found");
    // errlist takes precedence over errors, and "code" serves as the text when an entry has no
    // message. The newline in it becomes a space.
    EXPECT_EQ(claim(400, R"({"errlist": [{"code": "bad\ntoken"}], "errors": ["ignored"]})"),
              "SimpleFIN Bridge HTTP 400: bad token");
    // A 200 answer is not enough: the returned URL must still carry credentials and name an
    // approved host before the claim succeeds.
    EXPECT_EQ(claim(200, "https://bridge.simplefin.test/no-credentials"),
              "SimpleFIN returned an access URL without credentials.");
    EXPECT_EQ(claim(200, "https://u:p@elsewhere.example/x"),
              "The setup token did not point to an approved SimpleFIN Bridge host.");
    // These bytes are not valid UTF-8, so they are refused as text before the URL rules apply.
    EXPECT_EQ(claim(200, "\xff\xfe"), "SimpleFIN returned an invalid access URL.");
    // The body cap: exactly the limit is read (and then fails the URL rules), one byte more is
    // refused as too large.
    EXPECT_EQ(claim(200, std::string(bank::MAX_RESPONSE_BYTES, 'a')),
              "SimpleFIN returned an invalid Bridge URL.");
    EXPECT_EQ(claim(200, std::string(bank::MAX_RESPONSE_BYTES + 1, 'a')),
              "SimpleFIN Bridge returned an unexpectedly large response.");
    // A redirect counts as a failed answer, not as a success to follow.
    EXPECT_EQ(claim(302, ""), "SimpleFIN Bridge HTTP 302: Found");
}

TEST(SimpleFinClaim, AnUnreachableBridgeStoresNothingAndSaysSo) {
    Config config;
    {
        // Leaving this scope stops the server, while config still holds its address, so the claim
        // below meets a closed port.
        FakeBridge gone;
        config = gone.config();
    }
    EXPECT_EQ(sentence_of([&] { bank::claim_setup_token(config, FakeBridge::setup_token()); }),
              "SimpleFIN Bridge could not be reached securely. The one-time token was not stored.");
}

TEST(SimpleFinClaim, AClaimHookReplacesTheNetworkButNotTheRules) {
    FakeBridge bridge;
    bank::SimpleFinHooks hooks;
    std::string given;
    // The hook receives the text as pasted, and "pasted" would not decode as a token, so decoding
    // is left to the hook. Its answer is still trimmed and checked like a network answer.
    hooks.claim = [&](const std::string& token) {
        given = token;
        return std::string("  https://a:b@bridge.simplefin.test/x \n");
    };
    EXPECT_EQ(bank::claim_setup_token(bridge.config(), "pasted", hooks),
              "https://a:b@bridge.simplefin.test/x");
    EXPECT_EQ(given, "pasted");
    hooks.claim = [](const std::string&) { return std::string("https://bridge.simplefin.test/x"); };
    EXPECT_EQ(sentence_of([&] { bank::claim_setup_token(bridge.config(), "pasted", hooks); }),
              "SimpleFIN returned an access URL without credentials.");
    EXPECT_EQ(bridge.server().request_count(), 0u);
}

TEST(SimpleFinAccounts, AsksWithTheExactQueryDayBoundariesAndDecodedCredentials) {
    FakeBridge bridge;
    // Entries of the wrong type (7, "x" and "skip") are dropped without failing the whole reply,
    // which leaves two accounts and one connection. An error may be plain text or an object with a
    // message, and "errors" is ignored because errlist is present.
    bridge.answer_accounts({{"accounts", {{{"id", "a1"}}, 7, "x", {{"id", "a2"}}}},
                            {"connections", {{{"conn_id", "c1"}}, "skip"}},
                            {"errlist", {"First", {{"message", "Second"}}}},
                            {"errors", {"v1 only"}}});
    bank::SimpleFinClient client(bridge.config(), FakeBridge::ACCESS_URL);
    const bank::SimpleFinResponse reply = client.accounts(day("2024-03-01"), day("2024-03-31"));
    ASSERT_EQ(reply.accounts.size(), 2u);
    EXPECT_EQ(reply.accounts[1]["id"], "a2");
    ASSERT_EQ(reply.connections.size(), 1u);
    EXPECT_THAT(reply.errors, ::testing::ElementsAre("First", "Second"));

    // Without dates, the date parameters are left out of the query altogether.
    client.accounts(std::nullopt, std::nullopt, /*balances_only=*/true);
    const auto requests = bridge.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/simplefin/accounts");
    // 2024-03-01T00:00:00Z and 2024-04-01T00:00:00Z: the end date is included whole.
    EXPECT_EQ(requests[0].query, "version=2&start-date=1709251200&end-date=1711929600");
    EXPECT_EQ(requests[1].query, "version=2&balances-only=1");
    // The credentials are sent decoded. The password itself contains a colon, which Basic
    // authentication allows because only the first colon separates user and password.
    EXPECT_EQ(requests[0].header("Authorization"), "Basic " + crypto::base64_encode("demo:s3cr:t"));
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Quorvanta/1 SimpleFIN read-only sync");
    // The request still names the bridge's public host although the fake server answers it.
    EXPECT_EQ(requests[0].header("Host"), "bridge.simplefin.test");
}

TEST(SimpleFinAccounts, StatusesMapToApiErrorsAndOnlyRevocationsDisconnect) {
    FakeBridge bridge;
    bank::SimpleFinClient client(bridge.config(), FakeBridge::ACCESS_URL);
    // 401, 402, 403 and 410 mean that access is gone and set disconnected(). 400, 404 and 500 do
    // not, so a server fault or a bad request cannot end a connection.
    const std::pair<int, bool> cases[] = {{400, false}, {401, true}, {402, true}, {403, true},
                                          {404, false}, {410, true}, {500, false}};
    for (const auto& [status, disconnected] : cases) {
        bridge.fail_accounts(status, R"({"errors": ["Access   denied"]})");
        try {
            client.accounts();
            // Non-fatal on purpose: the remaining statuses are still tried after one is wrongly
            // accepted.
            ADD_FAILURE() << status << " accepted";
        } catch (const SimpleFinApiError& error) {
            EXPECT_EQ(error.status(), status);
            EXPECT_EQ(error.disconnected(), disconnected) << status;
            // Unlike on a claim, 403 gets the general sentence here, with the spaces in the
            // bridge's message collapsed.
            EXPECT_EQ(std::string(error.what()),
                      "SimpleFIN Bridge HTTP " + std::to_string(status) + ": Access denied");
        }
    }
}

TEST(SimpleFinAccounts, HostileRepliesGiveSentencesThatShowNoSecretOrBody) {
    FakeBridge bridge;
    // The one-second timeout is for the last case, where the server holds its reply for 20
    // seconds.
    bank::SimpleFinClient client(bridge.config(), FakeBridge::ACCESS_URL, /*timeout_seconds=*/1);
    // The brackets are balanced, so this is well-formed JSON and only its depth of 5000 can be the
    // reason for refusal.
    std::string nested(5000, '[');
    nested += std::string(5000, ']');
    // Valid JSON still needs an "accounts" key that holds an array; an object, a missing key or a
    // bare true is refused. The last body is all spaces, which would be invalid JSON, so getting
    // the size sentence shows that the cap is applied before parsing.
    const std::pair<std::string, std::string> bodies[] = {
        {"not json at all s3cr", "SimpleFIN Bridge returned invalid JSON."},
        {"\xff{}", "SimpleFIN Bridge returned invalid JSON."},
        {nested, "SimpleFIN Bridge returned invalid JSON."},
        {"true", "SimpleFIN Bridge returned an invalid account list."},
        {R"({"accounts": {"id": "a"}})", "SimpleFIN Bridge returned an invalid account list."},
        {R"({"errors": []})", "SimpleFIN Bridge returned an invalid account list."},
        {std::string(bank::MAX_RESPONSE_BYTES + 1, ' '),
         "SimpleFIN Bridge returned an unexpectedly large response."},
    };
    for (const auto& [body, expected] : bodies) {
        bridge.server().on("GET", "/simplefin/accounts",
                           [body](const httplib::Request&, httplib::Response& res) {
                               res.set_content(body, "application/json");
                           });
        const std::string sentence = sentence_of([&] { client.accounts(); });
        EXPECT_EQ(sentence, expected) << body.substr(0, 40);
    }
    // A redirect to another host is not followed: it is the bridge's failed answer.
    bridge.server().on("GET", "/simplefin/accounts",
                       [](const httplib::Request&, httplib::Response& res) {
                           res.set_redirect("https://other.simplefin.test/steal", 302);
                       });
    EXPECT_EQ(sentence_of([&] { client.accounts(); }), "SimpleFIN Bridge HTTP 302: Found");
    // A dropped connection and a reply that never comes.
    bridge.server().on(
        "GET", "/simplefin/accounts", [](const httplib::Request&, httplib::Response& res) {
            // Announces 100 bytes, writes 5 and returns false, which makes httplib drop the
            // connection. The partial body must count as a network failure and not reach the JSON
            // parser.
            res.set_content_provider(100, "application/json",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write("{\"acc", 5);
                                         return false;
                                     });
        });
    const std::string unreachable =
        "SimpleFIN Bridge could not be reached securely. Try again later.";
    EXPECT_EQ(sentence_of([&] { client.accounts(); }), unreachable);
    bridge.server().on("GET", "/simplefin/accounts",
                       [&](const httplib::Request&, httplib::Response& res) {
                           bridge.server().hold(std::chrono::seconds(20));
                           res.set_content("{\"accounts\": []}", "application/json");
                       });
    EXPECT_EQ(sentence_of([&] { client.accounts(); }), unreachable);
    // A followed redirect that arrived at this server would have left a request for /steal in its
    // record.
    for (const auto& request : bridge.server().requests()) {
        EXPECT_NE(request.path, "/steal");
    }
}

TEST(SimpleFinErrorText, TakesTheFirstTwentyFiveMessagesCleanedAndCut) {
    nlohmann::json errors = nlohmann::json::array();
    for (int i = 0; i < 30; ++i) errors.push_back("e" + std::to_string(i));
    // An empty "msg" is passed over for "message", which in turn comes before "code".
    errors[0] = {{"msg", ""}, {"message", "  spaced\t out  "}, {"code", "C"}};
    // Longer than the limit, so that the cut to 240 characters shows.
    errors[1] = std::string(300, 'x');
    // Gives no message but still uses up one of the 25 places: items 0 to 24 are looked at, this
    // one drops out, and 24 messages remain with e24 as the last.
    errors[2] = nlohmann::json::object();
    const auto messages = bank::response_errors(nlohmann::json{{"errors", errors}}.dump());
    ASSERT_EQ(messages.size(), 24u);  // 25 items counted, one of them empty
    EXPECT_EQ(messages[0], "spaced out");
    EXPECT_EQ(messages[1], std::string(240, 'x'));
    EXPECT_EQ(messages.back(), "e24");
    // An errlist of the wrong type still hides "errors"; there is no fallback to the older key.
    EXPECT_TRUE(bank::response_errors(R"({"errlist": "not a list", "errors": ["x"]})").empty());
    // Several messages are joined with "; ", and the reason phrase is used only when the body
    // yields none, as with the HTML page below.
    EXPECT_EQ(bank::api_error_message(R"({"errors": ["a", "b"]})", "Reason"), "a; b");
    EXPECT_EQ(bank::api_error_message("<html>", "Bad Gateway"), "Bad Gateway");
}

}  // namespace
}  // namespace quorvanta
