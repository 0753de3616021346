// The planning-state interface through the whole request policy in process, with the clock
// pinned: keys, refusals, the stored encoding and both revision modes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/pinned_clock.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr const char* PINNED_NOW = "2026-03-01T12:00:00+00:00";
// Five minutes in milliseconds, the unit of the revisions. The tests below place client times on
// and beyond this distance from now.
constexpr std::int64_t SKEW = 300000;

// Revisions are compared with milliseconds since the epoch, so the pinned instant is turned into
// that unit. The parse result is used unchecked, so PINNED_NOW must stay a valid ISO time.
std::int64_t pinned_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock::parse_iso(PINNED_NOW)->time_since_epoch())
        .count();
}

// Sends requests through a client and looks at the table behind it. post() and client_.get() go
// through the interface, while seed() and stored() reach the row directly, so a test can plant a
// state the interface would not produce and check what a refusal left behind.
class PlanningState : public ::testing::Test {
protected:
    // Loading a page first gives the client the form token that post() sends. The members are
    // already built when this body runs, so client_ is ready.
    PlanningState() { client_.get("/"); }

    // Builds the request by hand so that a test can choose the content type and send bodies that
    // are not valid JSON.
    web::Response post(const std::string& key, const std::string& body,
                       const std::string& content_type = "application/json") {
        web::Request request;
        request.method = "POST";
        request.path = "/api/planning-state/" + key;
        request.headers.emplace("Content-Type", content_type);
        request.headers.emplace("X-CSRF-Token", client_.csrf_token());
        request.body = body;
        return client_.send(std::move(request));
    }

    static ordered_json body_of(const web::Response& res) {
        return ordered_json::parse(res.body, nullptr, /*allow_exceptions=*/false);
    }

    // The table's keys carry a "planning_state:" prefix that the address does not have. An empty
    // result means that nothing was written for the key.
    std::optional<Row> stored(const std::string& key) {
        return profile_.db()->query_one(
            "SELECT value_text, revision FROM planning_settings WHERE key = :key",
            {{":key", "planning_state:" + key}});
    }

    // A plain insert, so the key must not have a row yet. It skips the revision rules and can
    // therefore plant a revision in the past or the future.
    void seed(const std::string& key, const std::string& text, std::int64_t revision) {
        auto db = profile_.db();
        db->execute(R"sql(
            INSERT INTO planning_settings (key, value_text, revision) VALUES (:key, :text, :rev))sql",
                    {{":key", "planning_state:" + key}, {":text", text}, {":rev", revision}});
        db->commit();
    }

    // Members are built in this order: the clock is pinned before the profile exists, and the
    // client is made from the profile. Moving client_ above profile_ would use the profile before
    // it is built.
    PinnedClock clock_{PINNED_NOW};
    TestProfile profile_;
    TestClient client_ = profile_.client();
    const std::int64_t now_ = pinned_ms();
};

// An account key must be a positive whole number in its plain form. 9223372036854775807 is the
// largest signed 64-bit value and passes, while the twenty-digit number overflows. Refusing "01"
// leaves an account a single spelling, so its state cannot be split over two rows.
TEST_F(PlanningState, OnlyTheAllowedKeysAndMortgageAccountKeysAnswer) {
    const std::pair<std::string, int> cases[] = {
        {"decision-lab", 200},
        {"mortgage-scenario", 200},
        {"retirement-scenario", 200},
        {"home-buying-scenario", 200},
        {"home-buying-checklist", 200},
        {"mortgage-scenario:7", 200},
        {"mortgage-scenario:9223372036854775807", 200},
        {"mortgage-scenario:0", 404},
        {"mortgage-scenario:01", 404},
        {"mortgage-scenario:", 404},
        {"mortgage-scenario:-7", 404},
        {"mortgage-scenario:12345678901234567890", 404},
        {"mortgage-scenario:7a", 404},
        {"Decision-Lab", 404},
        {"settings", 404},
    };
    for (const auto& [key, status] : cases) {
        const auto got = client_.get("/api/planning-state/" + key);
        EXPECT_EQ(got.status, status) << "GET " << key;
        const auto sent = post(key, R"({"value":{"a":1}})");
        EXPECT_EQ(sent.status, status) << "POST " << key;
        if (status == 404) {
            EXPECT_EQ(body_of(got), ordered_json({{"error", "Unknown planning-state key."}}))
                << key;
            EXPECT_EQ(body_of(sent)["error"], "Unknown planning-state key.") << key;
        }
    }
    // One row for each of the seven accepted keys, so the refused posts stored nothing.
    EXPECT_EQ(profile_.db()->scalar("SELECT count(*) FROM planning_settings").as_int(), 7);
}

// A missing row is not an error. Revision 0 is what a client then sends as the base of its first
// write.
TEST_F(PlanningState, AKeyBeforeItsFirstWriteReadsAsNullAtRevisionZero) {
    const auto res = client_.get("/api/planning-state/decision-lab");
    ASSERT_EQ(res.status, 200);
    // 16 is the length of "application/json", so a charset after it does not matter.
    EXPECT_EQ(res.header("Content-Type").substr(0, 16), "application/json");
    EXPECT_EQ(res.body, R"({"value":null,"revision":0})");
}

TEST_F(PlanningState, RefusalsAnswerTheirSentenceAndStoreNothing) {
    const std::string required = "A JSON value field is required.";
    const std::string not_object = "Planning state must be an object or list.";
    const std::string bad_base = "Planning base revision must be a non-negative integer.";
    const std::string unsupported = "Planning state contains an unsupported value.";
    struct Case {
        std::string body;
        std::string content_type;
        int status;
        std::string error;
    };
    const std::string json = "application/json";
    // The sentence depends on how far a body gets. One that is not a readable JSON object with a
    // value, or has the wrong content type, asks for the value field. That includes a lone
    // surrogate, a byte that is not UTF-8, and 600 nested lists. NaN, Infinity and -Infinity are
    // read and then refused as unsupported, but -NaN is not even read. 1e999 is too large for a
    // double and counts as unsupported. A null base revision is refused, although leaving it out
    // is allowed.
    const Case cases[] = {
        {"5", json, 400, required},
        {"[{\"value\":{}}]", json, 400, required},
        {"{}", json, 400, required},
        {"{\"value\":", json, 400, required},
        {"", json, 400, required},
        {"{\"value\":{}}", "application/x-www-form-urlencoded", 400, required},
        {"{\"value\":{}}", "text/plain", 400, required},
        {"{\"value\":{\"a\":\"\\ud800\"}}", json, 400, required},
        {"{\"value\":{\"a\":\"\xff\"}}", json, 400, required},
        {"{\"value\":-NaN}", json, 400, required},
        {"{\"value\":" + std::string(600, '[') + std::string(600, ']') + "}", json, 400, required},
        {"{\"value\":5}", json, 400, not_object},
        {"{\"value\":\"text\"}", json, 400, not_object},
        {"{\"value\":true}", json, 400, not_object},
        {"{\"value\":{},\"base_revision\":-1}", json, 400, bad_base},
        {"{\"value\":{},\"base_revision\":1.5}", json, 400, bad_base},
        {"{\"value\":{},\"base_revision\":\"3\"}", json, 400, bad_base},
        {"{\"value\":{},\"base_revision\":true}", json, 400, bad_base},
        {"{\"value\":{},\"base_revision\":null}", json, 400, bad_base},
        {"{\"value\":{},\"base_revision\":NaN}", json, 400, bad_base},
        {"{\"value\":{\"a\":NaN}}", json, 400, unsupported},
        {"{\"value\":[1,Infinity]}", json, 400, unsupported},
        {"{\"value\":{\"deep\":[{\"x\":-Infinity}]}}", json, 400, unsupported},
        {"{\"value\":[1e999]}", json, 400, unsupported},
        {"{\"value\":{\"updatedAt\":NaN}}", json, 400, unsupported},
    };
    for (const auto& c : cases) {
        const auto res = post("decision-lab", c.body, c.content_type);
        EXPECT_EQ(res.status, c.status) << "body: " << c.body;
        EXPECT_EQ(body_of(res), ordered_json({{"error", c.error}})) << "body: " << c.body;
    }
    // The cases share one key, so this single check covers them together.
    EXPECT_FALSE(stored("decision-lab"));
}

// The repeated "zip" keeps its first place but takes its last value. Spaces between tokens are
// dropped and "è" is stored as itself, while the line break stays escaped.
TEST_F(PlanningState, TheStoredTextIsCompactInTheOrderReceivedWithUtf8AsItself) {
    const auto res = post("home-buying-scenario",
                          "{ \"value\" : {\"zip\": \"Zürich\", \"price\" : 450000.5, \"a\": [1, "
                          "null, true], \"zip\": \"Genève\\n\"}, \"mutation_at\": 5 }");
    ASSERT_EQ(res.status, 200) << res.body;
    const auto row = stored("home-buying-scenario");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("value_text"),
              "{\"zip\":\"Genève\\n\",\"price\":450000.5,\"a\":[1,null,true]}");
    // The answer contains the stored text unchanged. With no earlier row even a mutation time of 5
    // is accepted, and it becomes the revision.
    EXPECT_EQ(res.body, "{\"value\":" + row->text("value_text") + ",\"revision\":5}");
}

// Null is accepted although other values that are not an object or list are refused. It differs
// from a key without a row by its revision, which is now and not 0.
TEST_F(PlanningState, NullIsStoredAndReadBackWithItsRevision) {
    ASSERT_EQ(post("home-buying-checklist", R"({"value":null,"base_revision":0})").status, 200);
    EXPECT_EQ(stored("home-buying-checklist")->text("value_text"), "null");
    EXPECT_EQ(client_.get("/api/planning-state/home-buying-checklist").body,
              "{\"value\":null,\"revision\":" + std::to_string(now_) + "}");
}

TEST_F(PlanningState, TheSizeLimitCountsEncodedUtf8Bytes) {
    // {"t":"…"} is 8 bytes around the text; "é" counts two bytes.
    const std::string fits = "{\"t\":\"" + std::string(65526, 'x') + "é\"}";
    ASSERT_EQ(fits.size(), 65536u);
    EXPECT_EQ(post("decision-lab", "{\"value\": " + fits + "}").status, 200);
    // One "x" more gives 8 + 65527 + 2 = 65537 bytes. Counted in characters it would be 65536 and
    // would fit, so this case tells the two counts apart. The space after "value": is not counted
    // either.
    const std::string over = "{\"t\":\"" + std::string(65527, 'x') + "é\"}";
    const auto res = post("decision-lab", "{\"value\": " + over + "}");
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(body_of(res)["error"], "Planning state is too large.");
    // The refused write left the earlier state in place.
    EXPECT_EQ(stored("decision-lab")->text("value_text"), fits);
}

// With a base revision, a write is accepted when the base equals the stored revision. The new
// revision is now, or one above the stored one if that is larger, so it rises even when the clock
// stands still.
TEST_F(PlanningState, CompareAndSetAdvancesRepeatsAndRefusesTheStaleTab) {
    const auto first = post("retirement-scenario", R"({"value":{"age":40},"base_revision":0})");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(body_of(first)["revision"], now_);

    // The clock has not moved, so the next revision is one above the stored one.
    const std::string second_body =
        R"({"value":{"age":41},"base_revision":)" + std::to_string(now_) + "}";
    const auto second = post("retirement-scenario", second_body);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.body, R"({"value":{"age":41},"revision":)" + std::to_string(now_ + 1) + "}");

    // The same request again (its answer lost): the write already happened.
    const auto repeat = post("retirement-scenario", second_body);
    EXPECT_EQ(repeat.status, 200);
    EXPECT_EQ(repeat.body, second.body);

    // Another tab still on the first revision gets the newer state.
    const auto other_tab = post("retirement-scenario", R"({"value":{"age":50},"base_revision":)" +
                                                           std::to_string(now_) + "}");
    EXPECT_EQ(other_tab.status, 409);
    EXPECT_EQ(other_tab.body,
              R"({"value":{"age":41},"revision":)" + std::to_string(now_ + 1) + ",\"stale\":true}");
    EXPECT_EQ(stored("retirement-scenario")->text("value_text"), R"({"age":41})");

    // Without a row, only base 0 is current; the stale answer is null at 0.
    const auto no_row = post("decision-lab", R"({"value":[],"base_revision":3})");
    EXPECT_EQ(no_row.status, 409);
    EXPECT_EQ(no_row.body, R"({"value":null,"revision":0,"stale":true})");
}

// The first tab moves the revision from now - 1000 to now, so the second tab's base no longer
// matches. Its text differs too, so it does not pass as a repeat.
TEST_F(PlanningState, TwoTabsWithTheSameBaseRevisionKeepTheFirst) {
    seed("mortgage-scenario:7", R"({"rate":6})", now_ - 1000);
    const std::string base = std::to_string(now_ - 1000);
    const auto tab_a =
        post("mortgage-scenario:7", R"({"value":{"rate":5},"base_revision":)" + base + "}");
    const auto tab_b =
        post("mortgage-scenario:7", R"({"value":{"rate":7},"base_revision":)" + base + "}");
    ASSERT_EQ(tab_a.status, 200);
    EXPECT_EQ(tab_b.status, 409);
    EXPECT_EQ(body_of(tab_b), ordered_json({{"value", {{"rate", 5}}},
                                            {"revision", body_of(tab_a)["revision"]},
                                            {"stale", true}}));
}

// Without a base revision the times decide. A write at now - 2000 is older than the stored now -
// 1000, so it is refused and answered with the stored state.
TEST_F(PlanningState, LastWriterWinsByMutationTime) {
    seed("decision-lab", R"({"v":1})", now_ - 1000);
    const auto older =
        post("decision-lab",
             "{\"value\":{\"v\":2},\"mutation_at\":" + std::to_string(now_ - 2000) + "}");
    EXPECT_EQ(older.status, 409);
    EXPECT_EQ(older.body,
              R"({"value":{"v":1},"revision":)" + std::to_string(now_ - 1000) + ",\"stale\":true}");

    // The object's own updatedAt is the mutation time when mutation_at is not a whole number.
    const auto by_updated_at =
        post("decision-lab", "{\"value\":{\"v\":3,\"updatedAt\":" + std::to_string(now_ - 500) +
                                 ".75},\"mutation_at\":\"soon\"}");
    ASSERT_EQ(by_updated_at.status, 200) << by_updated_at.body;
    // The fraction is cut off: now - 500 plus .75 gives now - 500, where rounding would give now -
    // 499.
    EXPECT_EQ(body_of(by_updated_at)["revision"], now_ - 500);

    // A repeated send at the same time and text is accepted again; other text is stale.
    const std::string again = "{\"v\":3,\"updatedAt\":" + std::to_string(now_ - 500) + ".75}";
    EXPECT_EQ(post("decision-lab", "{\"value\":" + again + "}").status, 200);
    // The same time with other text loses, so on a tie the state already stored stays.
    EXPECT_EQ(post("decision-lab",
                   "{\"value\":{\"v\":4},\"mutation_at\":" + std::to_string(now_ - 500) + "}")
                  .status,
              409);

    // Without any time the server's now is the mutation time.
    const auto plain = post("decision-lab", R"({"value":{"v":5}})");
    EXPECT_EQ(body_of(plain)["revision"], now_);
}

// Ten minutes ahead is beyond the tolerance. The write is kept, but its revision is set to now -
// 300001, just over five minutes in the past, so a client with a correct clock can still replace
// it at once. Keeping the claimed time would block such writes for ten minutes.
TEST_F(PlanningState, AClientClockFarAheadIsDistrustedWithoutABaseRevision) {
    const auto ahead =
        post("decision-lab",
             "{\"value\":{\"v\":1},\"mutation_at\":" + std::to_string(now_ + 600000) + "}");
    ASSERT_EQ(ahead.status, 200);
    EXPECT_EQ(body_of(ahead)["revision"], now_ - SKEW - 1);
    EXPECT_EQ(stored("decision-lab")->integer("revision"), now_ - SKEW - 1);
    // Exactly five minutes ahead is still believed.
    const auto edge =
        post("decision-lab",
             "{\"value\":{\"v\":2},\"mutation_at\":" + std::to_string(now_ + SKEW) + "}");
    EXPECT_EQ(body_of(edge)["revision"], now_ + SKEW);
}

TEST_F(PlanningState, AStoredRevisionFarInTheFutureIsPulledBack) {
    const std::int64_t future = now_ + 3600000;
    seed("retirement-scenario", R"({"v":1})", future);
    // The base is compared with the revision as stored, an hour ahead, so a base of now does not
    // match. The refusal must not leave a lowered revision behind, which the last check here
    // confirms.
    const auto wrong_base = post(
        "retirement-scenario", R"({"value":{"v":2},"base_revision":)" + std::to_string(now_) + "}");
    EXPECT_EQ(wrong_base.status, 409);
    EXPECT_EQ(body_of(wrong_base)["revision"], future);
    EXPECT_EQ(stored("retirement-scenario")->integer("revision"), future) << "rolled back";

    // The matching base is accepted, and the next revision counts from now: it is now + 1, not one
    // above the future value.
    const auto same_base = post("retirement-scenario", R"({"value":{"v":3},"base_revision":)" +
                                                           std::to_string(future) + "}");
    ASSERT_EQ(same_base.status, 200) << same_base.body;
    EXPECT_EQ(body_of(same_base)["revision"], now_ + 1);

    // The same holds without a base revision. A write from a minute ago would lose to a revision
    // an hour ahead, but that revision is not believed, so the write wins and brings the row back
    // to now - 60000.
    seed("decision-lab", R"({"v":1})", future);
    const auto older =
        post("decision-lab",
             "{\"value\":{\"v\":2},\"mutation_at\":" + std::to_string(now_ - 60000) + "}");
    ASSERT_EQ(older.status, 200) << older.body;
    EXPECT_EQ(stored("decision-lab")->integer("revision"), now_ - 60000);
    EXPECT_EQ(stored("decision-lab")->text("value_text"), R"({"v":2})");
}

// The request is built here because post() would add the token. The session from the fixture is
// still there, so the missing token is the reason for the refusal, and the body, which would
// otherwise be accepted, is not stored.
TEST_F(PlanningState, APostWithoutTheFormTokenIsRefusedByTheGuard) {
    web::Request request;
    request.method = "POST";
    request.path = "/api/planning-state/decision-lab";
    request.headers.emplace("Content-Type", "application/json");
    request.body = R"({"value":{}})";
    const auto res = client_.send(std::move(request));
    EXPECT_EQ(res.status, 400);
    EXPECT_THAT(res.body, HasSubstr("The form expired. Refresh the page and try again."));
    EXPECT_FALSE(stored("decision-lab"));
}

}  // namespace
