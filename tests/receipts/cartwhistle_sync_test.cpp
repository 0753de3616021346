/*
 * Drives the sharing cycle, the sharing page and the background thread against a test database and
 * a scripted HTTP service. Receipt lines and the stored switch are the input; a cycle turns lines
 * into outbox rows, sends them in batches, and once the switch is off discards or withdraws them.
 * Tests read the result from row statuses, the report, the settings and the requests the service
 * received. Database and service are shared by the steps of a test, so counts carry over from one
 * step to the next. The helpers commit what they write, because a cycle or thread that opens its
 * own connection cannot see uncommitted rows.
 */
#include "receipts/sharing/cartwhistle_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "receipts/sharing/cartwhistle_connector.hpp"
#include "receipts/sharing/cartwhistle_sync_thread.hpp"
#include "receipts/sharing/contribution_queue.hpp"
#include "sharing_fixture.hpp"
#include "shell/maintenance_lock.hpp"

namespace quorvanta::receipts {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds the steps these tests repeat: filling a receipt, turning the switch, and scripting how the
// service answers withdrawals.
class AutomaticSharing : public SharingTest {
protected:
    // All n lines go on one new receipt, with distinct names and prices: lines(3) gives Item 0 at
    // 100, Item 1 at 101 and Item 2 at 102.
    void lines(int n) {
        const auto r = receipt();
        for (int i = 0; i < n; ++i) line(r, "Item " + std::to_string(i), 100 + i);
        db->commit();
    }
    void switch_on(const std::string& zip = "02139") {
        save_sharing_preference(*db, true, zip);
        db->commit();
    }
    // An empty ZIP is accepted here because only switching on demands one.
    void switch_off() {
        save_sharing_preference(*db, false, "");
        db->commit();
    }
    std::string setting(std::string_view key) {
        return db->scalar("SELECT value_text FROM app_settings WHERE key = :k", {{":k", key}})
            .as_text();
    }
    /// `n` observations already shared.
    void shared(int n) {
        // One cycle has to send all n, so n must not exceed the 150 a cycle handles by default.
        // The ASSERT below returns from this helper only; the calling test goes on after a
        // failure.
        lines(n);
        switch_on();
        sync_automatic_sharing(*db, config());
        ASSERT_EQ(count("sent"), n);
    }
    /// Answers every withdrawal with `status`.
    void withdrawals_answer(int status) {
        // This is the fallback answer, so a route set with service.on for one path still wins.
        // Requests other than DELETE get 404, which means sending no longer works once this is
        // installed.
        service.otherwise([status](const httplib::Request& req, httplib::Response& res) {
            res.status = req.method == "DELETE" ? status : 404;
        });
    }
};

TEST_F(AutomaticSharing, TheSwitchNeedsAZipAndReadsAsTheOwnerSaidIt) {
    // Switching on needs five digits. Switching off accepts a blank ZIP but still refuses a
    // malformed one, with a different sentence.
    EXPECT_EQ(refusal([&] { save_sharing_preference(*db, true, "1234"); }),
              "Enter the five-digit ZIP used for automatically shared store prices.");
    EXPECT_EQ(refusal([&] { save_sharing_preference(*db, false, "12a45"); }),
              "Store ZIP must contain five digits.");
    save_sharing_preference(*db, false, " ");
    EXPECT_FALSE(sharing_status(*db, config()).enabled);

    // The stored text is read without regard to case or surrounding spaces, so " YES " counts as
    // on, while "no" and an empty value count as off.
    for (const auto& [stored, on] : std::vector<std::pair<std::string, bool>>{{" YES ", true},
                                                                              {"on", true},
                                                                              {"1", true},
                                                                              {"True", true},
                                                                              {"no", false},
                                                                              {"", false}}) {
        // Writing the row directly gets past the checks in save_sharing_preference. An UPDATE adds
        // no row, so it relies on the setting being stored already.
        db->execute("UPDATE app_settings SET value_text = :v WHERE key = :k",
                    {{":v", stored}, {":k", SHARING_ENABLED_KEY}});
        EXPECT_EQ(sharing_status(*db, config()).enabled, on) << stored;
    }
    // A stored ZIP that is not five digits is reported as empty instead of being passed on.
    db->execute("UPDATE app_settings SET value_text = 'abcde' WHERE key = :k",
                {{":k", SHARING_POSTAL_KEY}});
    const auto status = sharing_status(*db, config());
    EXPECT_EQ(status.postal_code, "");
    EXPECT_FALSE(status.active);
}

TEST_F(AutomaticSharing, ACycleQueuesAndSendsAtMost150InBatchesOf50) {
    // 180 is more than one cycle takes: the first handles 150 and leaves 30 for the second.
    lines(180);
    switch_on();
    auto report = sync_automatic_sharing(*db, config());
    EXPECT_EQ(report.queued, 150);
    EXPECT_EQ(report.sent, 150);
    EXPECT_EQ(report.skipped, 0);
    // 150 rows in batches of 50 make three requests.
    EXPECT_EQ(service.request_count(), 3u);
    for (const auto& request : service.requests()) {
        EXPECT_EQ(nlohmann::json::parse(request.body)["observations"].size(), 50u);
    }
    EXPECT_FALSE(setting(SHARING_LAST_RUN_KEY).empty());
    // A cycle without failures leaves the last error empty.
    EXPECT_EQ(setting(SHARING_LAST_ERROR_KEY), "");

    // Rows already sent are not queued again, so just 180 - 150 = 30 are left. The report counts
    // this cycle alone, while its status counts the whole outbox, hence 30 sent beside a total of
    // 180.
    report = sync_automatic_sharing(*db, config());
    EXPECT_EQ(report.queued, 30);
    EXPECT_EQ(report.sent, 30);
    EXPECT_EQ(report.status.sent_count, 180);
    EXPECT_EQ(report.status.pending_count, 0);
}

TEST_F(AutomaticSharing, AFailingSecondBatchStopsSendingAndKeepsWhatWentBefore) {
    // 120 rows form batches of 50, 50 and 20, so the failure falls in the middle and one batch is
    // still waiting behind it.
    lines(120);
    switch_on();
    // The handler holds this counter by reference, so it must outlive the sync call below.
    int batches = 0;
    service.on("POST", OBSERVATIONS, [&](const httplib::Request& req, httplib::Response& res) {
        if (++batches == 2) {
            res.status = 503;
            res.set_content(R"({"error":"Try again later."})", "application/json");
            return;
        }
        // Each accepted entry repeats the contribution_id it was sent, because an acknowledgement
        // naming other ids is refused as a whole.
        nlohmann::json accepted = nlohmann::json::array();
        const auto sent = nlohmann::json::parse(req.body);
        for (const auto& o : sent["observations"]) {
            accepted.push_back({{"contribution_id", o["contribution_id"]},
                                {"observation_id", next_observation++},
                                {"status", "active"}});
        }
        res.set_content(nlohmann::json{{"accepted", accepted}}.dump(), "application/json");
    });
    const auto report = sync_automatic_sharing(*db, config());
    EXPECT_EQ(report.sent, 50);
    // The first batch stays sent, the second is marked failed, and the third is never attempted,
    // so its 20 rows stay pending.
    EXPECT_EQ(count("sent"), 50);
    EXPECT_EQ(count("failed"), 50);
    EXPECT_EQ(count("pending"), 20);
    // The service's own error text is appended to the fixed sentence, and the same text reaches
    // both the stored setting and the report.
    EXPECT_EQ(setting(SHARING_LAST_ERROR_KEY),
              "Cartwhistle rejected the contribution. Try again later.");
    EXPECT_EQ(report.status.last_error, "Cartwhistle rejected the contribution. Try again later.");
}

TEST_F(AutomaticSharing, ALineThatCannotBeQueuedIsSkippedWithoutStoppingTheOthers) {
    const auto r = receipt();
    line(r, "Bread", 250);
    line(r, "x", 100);  // too short a name to share
    switch_on();
    // The refused name costs only its own row: one line is skipped, and the other is queued and
    // sent in the same cycle.
    const auto report = sync_automatic_sharing(*db, config());
    EXPECT_EQ(report.queued, 1);
    EXPECT_EQ(report.skipped, 1);
    EXPECT_EQ(report.sent, 1);
}

TEST_F(AutomaticSharing, NothingHappensWhileSharingIsOnWithoutAZipOrAConnector) {
    lines(2);
    switch_on();
    // A copy, so clearing the token here leaves the fixture's configuration as it was.
    Config unconfigured = config();
    unconfigured.set("CARTWHISTLE_TOKEN", "");
    const auto report = sync_automatic_sharing(*db, unconfigured);
    EXPECT_EQ(report.queued, 0);
    EXPECT_EQ(count("pending"), 0);
    // The cycle ends before it records a run, so even the time of the last run stays empty.
    EXPECT_EQ(setting(SHARING_LAST_RUN_KEY), "");
}

TEST_F(AutomaticSharing, SwitchingOffDiscardsTheUnsentAndWithdrawsAFewAtATime) {
    shared(60);
    // Queued by hand and not sent, so one pending row stands beside the 60 sent ones when the
    // switch goes off.
    const auto waiting = queue_contribution(*db, line(receipt(), "Late line", 100), "02139");
    db->commit();
    withdrawals_answer(204);
    switch_off();
    // The last argument limits withdrawals per cycle. The pending row is discarded locally and
    // does not count against it.
    auto report = sync_automatic_sharing(*db, config(), 150, 150, 5);
    EXPECT_EQ(report.discarded, 1);
    EXPECT_EQ(report.withdrawn, 5);
    // A discarded row ends in the same status as one withdrawn from the service.
    EXPECT_EQ(status_of(waiting.integer("id")), "withdrawn");
    std::vector<std::int64_t> withdrawn;
    // The first cycle left 60 - 5 = 55 sent rows. At the default of 25 per cycle they go as 25, 25
    // and 5, and a fourth cycle finds nothing.
    for (int cycle = 0; cycle < 4; ++cycle) {
        withdrawn.push_back(sync_automatic_sharing(*db, config()).withdrawn);
    }
    EXPECT_EQ(withdrawn, (std::vector<std::int64_t>{25, 25, 5, 0}));
    EXPECT_EQ(count("sent"), 0);
}

TEST_F(AutomaticSharing, OneFailingWithdrawalNeitherFailsNorStallsTheRowsAfterIt) {
    shared(4);
    // The lowest id belongs to the row the first withdrawal cycle reaches first, so its failure
    // comes before the others are tried.
    const auto first = db->scalar("SELECT min(id) FROM plovek_contribution_outbox").as_int();
    const std::string first_cid =
        db->scalar("SELECT contribution_id FROM plovek_contribution_outbox WHERE id = :id",
                   {{":id", first}})
            .as_text();
    // A 410 counts as withdrawn, since the observation is already gone from the service.
    withdrawals_answer(410);
    service.on("DELETE", std::string(OBSERVATIONS) + "/" + first_cid,
               [](const httplib::Request&, httplib::Response& res) {
                   res.status = 500;
                   res.set_content(R"({"error":"Observation locked."})", "application/json");
               });
    switch_off();
    // With a limit of 2 the cycle tries the first row, which gets 500, and then the second, which
    // gets 410, so one is withdrawn.
    auto report = sync_automatic_sharing(*db, config(), 150, 150, 2);
    EXPECT_EQ(report.withdrawn, 1);
    // A failed withdrawal keeps the row as sent, with the error noted on it, so that a later cycle
    // picks it up again.
    EXPECT_EQ(status_of(first), "sent");
    EXPECT_EQ(error_of(first), "Cartwhistle rejected the contribution. Observation locked.");
    EXPECT_EQ(setting(SHARING_LAST_ERROR_KEY),
              "Cartwhistle rejected the contribution. Observation locked.");
    // The row that failed waits behind the others next time.
    report = sync_automatic_sharing(*db, config(), 150, 150, 2);
    // Three rows are still sent. The two that have not failed take both places, which leaves only
    // the failing one.
    EXPECT_EQ(report.withdrawn, 2);
    EXPECT_EQ(count("sent"), 1);
}

// Works through the web pages with a test client, while the inherited helpers prepare and inspect
// the same database.
class SharingPage : public AutomaticSharing {
protected:
    TestClient client = profile.client();
    void SetUp() override { client.get("/cartwhistle-contributions"); }

    // Follows the redirect and collects its messages as "flash-error: text|". They are grouped by
    // kind, success before warning before error, not by their place on the page. Without a message
    // the result is empty.
    std::string flashes(const web::Response& response) {
        EXPECT_EQ(response.status, 302);
        const auto page = client.follow(response);
        std::string out;
        for (const char* word : {"flash-success", "flash-warning", "flash-error"}) {
            for (auto at = page.body.find(word); at != std::string::npos;
                 at = page.body.find(word, at + 1)) {
                // The message is the text between the end of the tag that carries the class and
                // the next tag, taken as raw HTML.
                const auto start = page.body.find('>', at) + 1;
                out += std::string(word) + ": " +
                       page.body.substr(start, page.body.find('<', start) - start) + "|";
            }
        }
        return out;
    }
    // Counts the matching entries in the whole log, so the number grows over a test.
    std::int64_t audits(const std::string& action) {
        return db
            ->scalar(R"sql(SELECT count(*) FROM audit_log WHERE entity_type = 'plovek_contribution'
                           AND action = :a)sql",
                     {{":a", action}})
            .as_int();
    }
};

TEST_F(SharingPage, ApprovingAndSendingNeedTheSwitchAndAreAudited) {
    const auto r = receipt();
    const auto a = line(r, "Apples", 300);
    const auto b = line(r, "Pears", 200);
    // Nothing has switched sharing on yet, so even an eligible item is refused.
    EXPECT_EQ(flashes(client.post(
                  "/cartwhistle-contributions/queue",
                  {{"receipt_item_ids", std::to_string(a)}, {"store_postal_code", "02139"}})),
              "flash-error: Cartwhistle sharing is disabled for this Quorvanta profile.|");
    switch_on();
    // The field is repeated once per chosen item, and both values have to arrive.
    auto res =
        client.post("/cartwhistle-contributions/queue", {{"receipt_item_ids", std::to_string(a)},
                                                         {"receipt_item_ids", std::to_string(b)},
                                                         {"store_postal_code", "02139"}});
    EXPECT_EQ(res.header("Location"), "/cartwhistle-contributions#outbox");
    EXPECT_EQ(flashes(res),
              "flash-success: 2 contributions placed in the local outbox. Review once more before "
              "sending.|");
    // Approval is audited per contribution, so one request with two items leaves two entries.
    EXPECT_EQ(audits("approved"), 2);
    // An id that is not a number gets the same sentence as an item that may not be shared.
    EXPECT_EQ(flashes(client.post("/cartwhistle-contributions/queue",
                                  {{"receipt_item_ids", "seven"}, {"store_postal_code", "02139"}})),
              "flash-error: Only an included grocery or prepared-food item from a matched USD "
              "receipt can be contributed.|");

    const auto ids = db->query("SELECT id FROM plovek_contribution_outbox ORDER BY id");
    const auto first = ids[0].integer("id");
    const auto second = ids[1].integer("id");
    EXPECT_EQ(flashes(client.post("/cartwhistle-contributions/" + std::to_string(first) + "/send")),
              "flash-success: Price observation sent to Cartwhistle.|");
    EXPECT_EQ(audits("sent"), 1);

    // The service answers 200 here but names an id that was not sent, so success depends on the
    // acknowledged ids and not on the status alone.
    answer(
        200,
        R"({"accepted":[{"contribution_id":"fin_other","observation_id":1,"status":"active"}]})");
    EXPECT_EQ(flashes(client.post("/plovek-contributions/send-batch",
                                  {{"outbox_ids", std::to_string(second)}})),
              "flash-error: Cartwhistle acknowledged a different contribution batch.|");
    EXPECT_EQ(status_of(second), "failed") << "a connector failure is committed";
    EXPECT_EQ(error_of(second), "Cartwhistle acknowledged a different contribution batch.");
    // The service token must stay out of the rendered page, also after a failed send.
    const auto page = client.get("/cartwhistle-contributions");
    EXPECT_THAT(page.body, Not(HasSubstr(SERVICE_TOKEN)));
}

TEST_F(SharingPage, DiscardWithdrawAndTheLegacyPathsAnswerAlike) {
    switch_on();
    const auto r = receipt();
    const auto waiting = queue_contribution(*db, line(r, "Apples", 300), "02139").integer("id");
    const auto shared_row = queue_contribution(*db, line(r, "Pears", 300), "02139").integer("id");
    // Only this row is sent; the other stays pending, which gives the page one row to withdraw and
    // one to discard.
    send_contribution(*db, shared_row, config());
    db->commit();

    // Discarding applies to unsent rows only, so a sent one is answered as not found.
    EXPECT_EQ(
        client.post("/plovek-contributions/" + std::to_string(shared_row) + "/discard").status,
        404);
    EXPECT_EQ(flashes(client.post("/plovek-contributions/" + std::to_string(waiting) + "/discard")),
              "flash-success: Unsent contribution discarded; nothing was transmitted.|");
    EXPECT_EQ(status_of(waiting), "withdrawn");
    EXPECT_EQ(audits("discarded"), 1);
    // The row was withdrawn by the first discard, so a repeat finds nothing to discard.
    EXPECT_EQ(
        client.post("/cartwhistle-contributions/" + std::to_string(waiting) + "/discard").status,
        404);

    switch_off();  // withdrawing stays open while sharing is off
    // This answer has no error text, so the message ends after the fixed sentence. The row stays
    // sent and can be withdrawn again below.
    withdrawals_answer(500);
    EXPECT_EQ(flashes(client.post("/cartwhistle-contributions/" + std::to_string(shared_row) +
                                  "/withdraw")),
              "flash-error: Cartwhistle rejected the contribution.|");
    EXPECT_EQ(status_of(shared_row), "sent");
    withdrawals_answer(204);
    EXPECT_EQ(
        flashes(client.post("/plovek-contributions/" + std::to_string(shared_row) + "/withdraw")),
        "flash-success: The observation was withdrawn from Cartwhistle.|");
    EXPECT_EQ(audits("withdrawn"), 1);

    // The search ignores case: "pears" finds "Pears".
    const auto current = client.get("/cartwhistle-contributions?q=pears");
    const auto legacy = client.get("/plovek-contributions?q=pears");
    EXPECT_EQ(current.status, 200);
    EXPECT_EQ(legacy.status, 200);
    // The pages differ only in their per-request script nonce, outside the page's own content.
    const auto content = [](const std::string& body) {
        // Cuts from the heading to the last closing section tag. If the heading is missing, substr
        // throws and the test fails instead of comparing two empty strings.
        const auto start = body.find("<h1>Price sharing");
        return body.substr(start, body.rfind("</section>") - start);
    };
    EXPECT_THAT(content(current.body), HasSubstr("Pears"));
    EXPECT_EQ(content(current.body), content(legacy.body));
    // The switch is not offered under the legacy prefix, unlike the other actions above.
    EXPECT_EQ(client.post("/plovek-contributions/sharing").status, 404);
}

TEST_F(SharingPage, TheSwitchRunsOnePassAndSaysWhatBecameOfIt) {
    lines(2);
    // A refused ZIP comes back as an error before anything is sent.
    EXPECT_EQ(flashes(client.post("/cartwhistle-contributions/sharing",
                                  {{"automatic_sharing", "on"}, {"store_postal_code", "1234"}})),
              "flash-error: Enter the five-digit ZIP used for automatically shared store prices.|");
    // Enabling runs a pass within the request, so both lines are already sent when the message is
    // written.
    auto res = client.post("/cartwhistle-contributions/sharing",
                           {{"automatic_sharing", "on"}, {"store_postal_code", "02139"}});
    EXPECT_EQ(res.header("Location"), "/cartwhistle-contributions#sharing-preference");
    EXPECT_EQ(flashes(res),
              "flash-success: Automatic sharing enabled; 2 reviewed price observations "
              "synchronized.|");

    lines(60);
    // Brings the total to 62 sent observations, more than switching off can withdraw in one
    // request.
    sync_automatic_sharing(*db, config());
    withdrawals_answer(204);
    // The form leaves out automatic_sharing, which means off. The request withdraws 5 of the 62,
    // so 57 remain and the message is a warning.
    EXPECT_EQ(
        flashes(client.post("/cartwhistle-contributions/sharing", {{"store_postal_code", ""}})),
        "flash-warning: Sharing is disabled. New observations are blocked, but some prior "
        "observations could not yet be withdrawn; Quorvanta will retry.|");
    EXPECT_EQ(count("sent"), 57);
    // Three cycles clear the 57 as 25, 25 and 7.
    for (int cycle = 0; cycle < 3; ++cycle) sync_automatic_sharing(*db, config());
    EXPECT_EQ(count("sent"), 0);
    EXPECT_EQ(flashes(client.post("/cartwhistle-contributions/sharing", {})),
              "flash-success: Sharing is disabled and previously shared observations were "
              "withdrawn.|");

    // The switch stays on although the service refuses the batch, so the page warns instead of
    // reporting an error.
    answer(500, "{}");
    lines(1);
    EXPECT_EQ(flashes(client.post("/cartwhistle-contributions/sharing",
                                  {{"automatic_sharing", "on"}, {"store_postal_code", "02139"}})),
              "flash-warning: Automatic sharing is enabled, but Cartwhistle could not accept the "
              "current batch. Quorvanta will retry without exposing private ledger data.|");
}

TEST(SharingThread, IntervalsAndTheConditionsForStarting) {
    Config config;
    // Values that are too small are raised to a floor: an interval of 30 becomes 60 seconds and a
    // delay of -5 becomes 0. Larger ones are kept, as the second pair shows.
    config.set("CARTWHISTLE_SYNC_INTERVAL_SECONDS", 30);
    config.set("CARTWHISTLE_SYNC_INITIAL_DELAY_SECONDS", -5);
    EXPECT_EQ(sharing_interval(config), 60s);
    EXPECT_EQ(sharing_initial_delay(config), 0s);
    config.set("CARTWHISTLE_SYNC_INTERVAL_SECONDS", 900);
    config.set("CARTWHISTLE_SYNC_INITIAL_DELAY_SECONDS", 60);
    EXPECT_EQ(sharing_interval(config), 900s);
    EXPECT_EQ(sharing_initial_delay(config), 60s);

    // URL and token are set from the start, so each check below is refused for the one reason it
    // names.
    TestProfile testing(nlohmann::json{{"CARTWHISTLE_URL", "https://x.test"},
                                       {"CARTWHISTLE_TOKEN", SERVICE_TOKEN}});
    EXPECT_FALSE(start_automatic_cartwhistle_sync(testing.app())) << "TESTING is on";
    testing.app().config().set("TESTING", false);
    // Zero turns the thread off; it is not raised to the 60-second floor.
    testing.app().config().set("CARTWHISTLE_SYNC_INTERVAL_SECONDS", 0);
    EXPECT_FALSE(start_automatic_cartwhistle_sync(testing.app())) << "no interval";
    // The interval is restored so that the blank token is the only reason left.
    testing.app().config().set("CARTWHISTLE_SYNC_INTERVAL_SECONDS", 900);
    testing.app().config().set("CARTWHISTLE_TOKEN", " ");
    EXPECT_FALSE(start_automatic_cartwhistle_sync(testing.app())) << "not configured";
}

TEST_F(AutomaticSharing, ACycleIsSkippedSilentlyWhileTheLeaseIsBusyOrARestoreOrErasureIsQueued) {
    lines(3);
    switch_on();
    // One log serves all three skipped cycles and must still be empty after them.
    std::ostringstream log;
    {
        // The lease is held until the end of this block, so the cycle cannot take it.
        auto lease = shell::exclusive_maintenance(config().path("MAINTENANCE_LOCK_PATH"),
                                                  "scheduled backup", false);
        EXPECT_EQ(run_sharing_cycle(config(), log), SharingCycle::lease_busy);
    }
    {
        // A queued restore pauses every lease holder with its drain marker.
        const auto lock = config().path("MAINTENANCE_LOCK_PATH");
        shell::begin_update_drain(lock, {{"state", "awaiting_restore"}});
        EXPECT_EQ(run_sharing_cycle(config(), log), SharingCycle::lease_busy);
        // Without this the marker would remain and the later cycles would also report lease_busy.
        shell::end_update_drain(lock);
    }
    {
        // The temporary stream closes at the end of the statement, so the request file is complete
        // before the cycle looks for it.
        std::ofstream(config().path("PROFILE_ERASURE_REQUEST_PATH")) << "{}";
        EXPECT_EQ(run_sharing_cycle(config(), log), SharingCycle::erasure_queued);
        std::filesystem::remove(config().path("PROFILE_ERASURE_REQUEST_PATH"));
    }
    EXPECT_EQ(count("pending") + count("sent"), 0);
    EXPECT_EQ(setting(SHARING_LAST_RUN_KEY), "");
    EXPECT_EQ(log.str(), "");

    answer(500, "{}");
    // The outcome is "ran" even though the service refused the batch; the failure shows only in
    // the log line, where all 3 rows are still waiting.
    EXPECT_EQ(run_sharing_cycle(config(), log), SharingCycle::ran);
    EXPECT_EQ(log.str(), "cartwhistle_sync=failed pending=3 sent=0\n");
    EXPECT_THAT(log.str(), Not(HasSubstr(SERVICE_TOKEN)));

    Config broken = config();
    // The path runs through "x", which is made a plain file below, so the database cannot be
    // opened there. The cycle reports this as an outcome and lets no exception out.
    broken.set("DATABASE", (profile.data_dir() / "missing" / "x" / "finance.db").string());
    std::filesystem::create_directories(profile.data_dir() / "missing");
    std::ofstream(profile.data_dir() / "missing" / "x") << "a file where a folder should be";
    std::ostringstream failure;
    EXPECT_EQ(run_sharing_cycle(broken, failure), SharingCycle::internal_error);
    EXPECT_THAT(failure.str(), HasSubstr("cartwhistle_sync=internal_error"));
}

TEST_F(AutomaticSharing, TheThreadRunsCyclesAndStopsWithItsApplication) {
    lines(2);
    switch_on();
    // The thread does not start in testing mode, and a delay of 0 lets its first cycle begin at
    // once.
    profile.app().config().set("TESTING", false);
    profile.app().config().set("CARTWHISTLE_SYNC_INITIAL_DELAY_SECONDS", 0);
    ASSERT_TRUE(start_automatic_cartwhistle_sync(profile.app()));
    EXPECT_FALSE(start_automatic_cartwhistle_sync(profile.app())) << "one per process";
    // Waits at most 200 times 50 ms, about 10 seconds, and stops as soon as both rows are sent.
    for (int i = 0; i < 200 && count("sent") < 2; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count("sent"), 2);
}

}  // namespace
}  // namespace quorvanta::receipts
