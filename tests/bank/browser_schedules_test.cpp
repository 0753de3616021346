/*
 * Tests weekly and monthly bank syncs in three stages: deciding whether a connection is due,
 * saving its schedule, and starting a worker for it. The view tests build connections in memory
 * and pass the instant in; the saving and starting tests go through BrowserFixture's database. The
 * stages are linked by last_scheduled_at, a UTC stamp compared with the latest local occurrence:
 * saving a changed schedule and starting a run both set it, which uses up the occurrences before
 * it.
 */
#include "bank/browser/browser_schedules.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "bank/browser/browser_banks.hpp"
#include "browser_fixture.hpp"
#include "core/errors.hpp"
#include "support/pinned_clock.hpp"

namespace quorvanta {
namespace {

using clock::TimePoint;
using nlohmann::json;

// The computer's time zone set to US Eastern (daylight-saving time from the second Sunday of
// March) for the life of the object.
class EasternTime {
public:
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    EasternTime() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        // A POSIX rule needs no zone database: EST5 is five hours behind UTC, and M11.1.0 ends
        // daylight-saving time on the first Sunday of November. The final 1 overwrites a TZ that
        // is already set.
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
    }
    ~EasternTime() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Without this call the C library could go on using the Eastern rule after the variable
        // was restored.
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

TimePoint utc(const std::string& iso) { return *clock::parse_iso(iso); }

// Fills a connection in memory, with no database row behind it. Weekdays count from Monday as 0,
// so 4 is Friday; last_scheduled_at is UTC text without an offset, and nullopt means no attempt
// yet.
bank::BrowserConnection routine(const std::string& cadence, int weekday, int monthday,
                                const std::string& time,
                                const std::optional<std::string>& last_scheduled_at) {
    bank::BrowserConnection c;
    c.id = 1;
    c.institution = "venmo";
    c.macro_json = BrowserFixture::export_path();
    c.schedule_cadence = cadence;
    c.schedule_weekday = weekday;
    c.schedule_monthday = monthday;
    c.schedule_time = time;
    c.last_scheduled_at = last_scheduled_at;
    return c;
}

TEST(ScheduleView, OccurrencesFollowLocalTimeAndTheLastAttempt) {
    EasternTime eastern;
    struct Case {
        const char* what;
        bank::BrowserConnection connection;
        const char* now;  // UTC; Eastern is five hours behind before 8 March 2026
        bool due;
        const char* previous;  // local, with offset
        const char* next_label;
    };
    // In the first row 13:59 UTC is 08:59 Eastern, so the latest Monday 09:00 is 23 February; the
    // attempt at 15:00 UTC that day was 10:00 local, after the occurrence, so nothing is due. In
    // the row for missed months the last attempt was in June, yet only the 5 January occurrence is
    // reported.
    const Case cases[] = {
        {"a minute before Monday 09:00 the previous is a week back",
         routine("weekly", 0, 1, "09:00", "2026-02-23 15:00:00"), "2026-03-02T13:59:00Z", false,
         "2026-02-23T09:00:00-05:00", "Mon Mar 2 at 9:00 AM"},
        {"at 09:00 it is due", routine("weekly", 0, 1, "09:00", "2026-02-23 15:00:00"),
         "2026-03-02T14:00:00Z", true, "2026-03-02T09:00:00-05:00", "Due now"},
        {"attempted after 09:00 it waits for next week, which is in daylight-saving time",
         routine("weekly", 0, 1, "09:00", "2026-03-02 14:00:30"), "2026-03-02T16:00:00Z", false,
         "2026-03-02T09:00:00-05:00", "Mon Mar 9 at 9:00 AM"},
        {"an attempt exactly at the occurrence counts",
         routine("weekly", 0, 1, "09:00", "2026-03-02 14:00:00"), "2026-03-02T16:00:00Z", false,
         "2026-03-02T09:00:00-05:00", "Mon Mar 9 at 9:00 AM"},
        {"never attempted is due", routine("weekly", 4, 1, "18:45", std::nullopt),
         "2026-03-02T16:00:00Z", true, "2026-02-27T18:45:00-05:00", "Due now"},
        {"monthly on the 28th seen on the 27th looks a month back",
         routine("monthly", 0, 28, "09:00", "2026-02-28 14:30:00"), "2026-03-27T14:00:00Z", false,
         "2026-02-28T09:00:00-05:00", "Sat Mar 28 at 9:00 AM"},
        {"monthly back across the new year",
         routine("monthly", 0, 28, "12:00", "2025-12-28 18:00:00"), "2026-01-27T14:00:00Z", false,
         "2025-12-28T12:00:00-05:00", "Wed Jan 28 at 12:00 PM"},
        {"missed months do not pile up", routine("monthly", 0, 5, "14:30", "2025-06-01 00:00:00"),
         "2026-01-10T14:00:00Z", true, "2026-01-05T14:30:00-05:00", "Due now"},
        {"monthly afternoon", routine("monthly", 0, 5, "14:30", "2026-01-06 00:00:00"),
         "2026-01-10T14:00:00Z", false, "2026-01-05T14:30:00-05:00", "Thu Feb 5 at 2:30 PM"},
    };
    for (const Case& c : cases) {
        const bank::ScheduleState state = bank::scheduled_sync_state(c.connection, utc(c.now));
        const json view = bank::schedule_state_json(state);
        EXPECT_TRUE(state.enabled) << c.what;
        EXPECT_EQ(state.due, c.due) << c.what;
        EXPECT_EQ(view["previous_at"], c.previous) << c.what;
        EXPECT_EQ(state.next_label, c.next_label) << c.what;
        EXPECT_EQ(state.blocked_reason, "") << c.what;
    }
}

TEST(ScheduleView, OffAndBlockedSchedulesSayWhy) {
    EasternTime eastern;
    const TimePoint now = utc("2026-03-02T14:00:00Z");
    // A cadence of daily is not supported, and the state treats it as off instead of failing.
    auto off = routine("daily", 0, 1, "09:00", std::nullopt);
    const json view = bank::schedule_state_json(bank::scheduled_sync_state(off, now));
    // Comparing the whole object also checks that previous_at is left out when nothing is
    // scheduled.
    EXPECT_EQ(view, (json{{"cadence", "off"},
                          {"enabled", false},
                          {"due", false},
                          {"routine_ready", true},
                          {"next_at", nullptr},
                          {"next_label", "Not scheduled"},
                          {"blocked_reason", ""}}));

    auto untaught = routine("weekly", 0, 1, "09:00", std::nullopt);
    untaught.macro_json = "[]";
    auto legacy = untaught;
    legacy.macro_json = R"([{"kind": "click", "selector": "#a", "label": "Download"}])";
    // Same steps as legacy, but the institution changes the reason: this connection is told to
    // complete a sync, not to recalibrate.
    auto native = untaught;
    native.institution = "discover";
    native.macro_json = legacy.macro_json;
    const std::pair<bank::BrowserConnection, const char*> cases[] = {
        {untaught, "Complete one successful sync before scheduling can run."},
        {legacy, "Recalibrate before scheduling can run."},
        {native, "Complete one successful sync before scheduling can run."},
    };
    for (const auto& [connection, reason] : cases) {
        const auto state = bank::scheduled_sync_state(connection, now);
        // Now is exactly Monday 09:00 and no attempt is recorded, so an unblocked schedule would
        // be due here. The block suppresses due, while the label still moves on to the next
        // Monday.
        EXPECT_FALSE(state.due) << connection.macro_json;
        EXPECT_EQ(state.blocked_reason, reason) << connection.institution;
        EXPECT_EQ(state.next_label, "Mon Mar 9 at 9:00 AM");
    }
}

// Returns the refusal's sentence, or an empty string when the save went through. An accepted save
// stays in the open transaction, so the caller chooses between commit and rollback.
std::string schedule_refusal(BrowserFixture& f, std::int64_t id, const std::string& cadence,
                             std::int64_t weekday, std::int64_t monthday, const std::string& time) {
    try {
        bank::save_connection_schedule(f.db(), id, cadence, weekday, monthday, time);
        return "";
    } catch (const ValidationError& e) {
        return e.what();
    }
}

TEST(ScheduleSaving, ChecksEveryValueAndRestartsTheScheduleOnlyWhenItChanged) {
    EasternTime eastern;
    BrowserFixture f;
    const auto id = f.connection("venmo", BrowserFixture::export_path());
    // Weekdays run from 0 to 6, and month days stop at 28, a day that every month has. Times need
    // two-digit hours and end at 23:59. The last row is accepted because case and surrounding
    // blanks are ignored.
    const std::tuple<std::string, int, int, std::string, std::string> cases[] = {
        {"daily", 0, 1, "09:00", "Choose off, weekly, or monthly bank sync scheduling."},
        {"weekly", 7, 1, "09:00", "Choose a valid weekday for weekly syncs."},
        {"weekly", -1, 1, "09:00", "Choose a valid weekday for weekly syncs."},
        {"monthly", 0, 29, "09:00", "Monthly sync day must be between 1 and 28."},
        {"monthly", 0, 0, "09:00", "Monthly sync day must be between 1 and 28."},
        {"weekly", 0, 1, "9:00", "Choose a valid local sync time."},
        {"weekly", 0, 1, "24:00", "Choose a valid local sync time."},
        {"weekly", 0, 1, "09:60", "Choose a valid local sync time."},
        {" WEEKLY ", 0, 1, " 23:59 ", ""},
    };
    for (const auto& [cadence, weekday, monthday, time, sentence] : cases) {
        EXPECT_EQ(schedule_refusal(f, id, cadence, weekday, monthday, time), sentence)
            << cadence << " " << weekday << " " << monthday << " " << time;
    }
    EXPECT_EQ(schedule_refusal(f, 999, "weekly", 0, 1, "09:00"),
              "That bank connection no longer exists.");
    // Discards the accepted WEEKLY save; otherwise the before values checked below would no longer
    // say off.
    f.db().rollback();

    // Saved at 10:00 on Monday for Mondays at 09:00: today's occurrence has passed unseen.
    {
        PinnedClock at_ten("2026-03-02T15:00:00+00:00");
        const auto change = bank::save_connection_schedule(f.db(), id, "Weekly", 0, 1, "09:00");
        f.db().commit();
        EXPECT_EQ(bank::schedule_values_json(change.before),
                  (json{{"cadence", "off"}, {"weekday", 0}, {"monthday", 1}, {"time", "09:00"}}));
        EXPECT_EQ(change.after.cadence, "weekly");
    }
    // The change from off to weekly stamps the time of saving, 10:00 Eastern, so the 09:00
    // occurrence counts as attempted and does not start a sync at once.
    EXPECT_EQ(f.connection_text(id, "last_scheduled_at"), "2026-03-02 15:00:00");
    auto saved = *bank::find_connection(f.db(), id);
    EXPECT_FALSE(bank::scheduled_sync_state(saved, utc("2026-03-02T15:00:01Z")).due);
    // Daylight-saving time began on 8 March, so Monday 09:00 is now 13:00 UTC, not 14:00.
    EXPECT_TRUE(bank::scheduled_sync_state(saved, utc("2026-03-09T13:00:00Z")).due);

    // Saving the same values again keeps the time of the last change.
    {
        // A day later, so a stamp that moved would show 3 March. Moving it on an unchanged save
        // could use up an occurrence that was due but had not run.
        PinnedClock later("2026-03-03T15:00:00+00:00");
        bank::save_connection_schedule(f.db(), id, "weekly", 0, 1, "09:00");
        f.db().commit();
    }
    EXPECT_EQ(f.connection_text(id, "last_scheduled_at"), "2026-03-02 15:00:00");
}

TEST(ScheduledStart, StartsTheLongestWaitingDueConnectionFirst) {
    EasternTime eastern;
    PinnedClock pinned("2026-03-04T17:00:00+00:00");  // Wednesday 12:00 Eastern
    BrowserFixture f;
    const TimePoint now = clock::now();
    // Writes the schedule with plain SQL because save_connection_schedule would stamp
    // last_scheduled_at with the pinned time, leaving nothing due.
    const auto weekly = [&](int weekday) {
        const auto id = f.connection("venmo", BrowserFixture::export_path());
        f.db().execute(
            "UPDATE bank_sync_connections SET schedule_cadence = 'weekly', schedule_weekday = :w "
            "WHERE id = :id",
            {{":w", weekday}, {":id", id}});
        f.db().commit();
        return id;
    };
    const auto off = f.connection("venmo", BrowserFixture::export_path());
    // Monday's connection is created between the two Tuesdays, so the expected sequence cannot
    // come from ids alone.
    const auto tuesday_a = weekly(1);
    const auto monday = weekly(0);
    const auto tuesday_b = weekly(1);
    (void)off;

    std::vector<std::int64_t> launched;
    const bank::WorkerLauncher launcher = [&](const Config&, std::int64_t run_id) {
        launched.push_back(run_id);
        return pid_t{4242};
    };
    // Monday's occurrence is the oldest; then the two Tuesdays in id order.
    for (const auto expected : {monday, tuesday_a, tuesday_b}) {
        const json started = bank::start_due_scheduled_sync(f.db(), f.config(), launcher, now);
        ASSERT_EQ(started["status"], "started") << started.dump();
        EXPECT_EQ(started["connection_id"], expected);
        EXPECT_EQ(started["worker_pid"], 4242);
        EXPECT_EQ(started["account_label"], "Everyday Checking");
        const auto run_id = started["run_id"].get<std::int64_t>();
        EXPECT_EQ(f.run_text(run_id, "worker_pid"), "4242");
        EXPECT_EQ(f.run_text(run_id, "trigger"), "scheduled");
        // The stamp is later than the occurrence, which takes this connection out of the queue and
        // lets the next pass reach another one.
        EXPECT_EQ(f.connection_text(expected, "last_scheduled_at"), "2026-03-04 17:00:00");

        // An unfinished run blocks a second start, even while other connections are due, and is
        // reported by its id.
        const json busy = bank::start_due_scheduled_sync(f.db(), f.config(), launcher, now);
        EXPECT_EQ(busy, (json{{"status", "active"}, {"run_id", run_id}}));
        // The worker finishes with heartbeats, so the run is not stale.
        f.db().execute("UPDATE bank_sync_runs SET status = 'downloaded' WHERE id = :id",
                       {{":id", run_id}});
        f.db().commit();
    }
    EXPECT_EQ(launched.size(), 3u);
    // The three weekly connections are now stamped and the remaining one has no schedule, so
    // nothing is left to start.
    EXPECT_EQ(bank::start_due_scheduled_sync(f.db(), f.config(), launcher, now),
              (json{{"status", "idle"}}));
    EXPECT_FALSE(f.db().in_transaction());
}

TEST(ScheduledStart, AWorkerThatCannotStartFailsTheRunAndMarksTheConnection) {
    PinnedClock pinned(PINNED_AT);
    BrowserFixture f;
    const auto id = f.connection("venmo", BrowserFixture::export_path());
    f.db().execute("UPDATE bank_sync_connections SET schedule_cadence = 'monthly'");
    f.db().commit();
    // Runs of white space in the launch error collapse to one space and the ends are trimmed. If
    // nothing is left, a fixed sentence is used, so the stored message is not blank.
    const std::pair<std::string, std::string> cases[] = {
        {"no\n   browser  here ", "no browser here"},
        {" ", "Could not launch the scheduled supervised browser."},
    };
    for (const auto& [failure, message] : cases) {
        // Clearing the stamp makes the connection due on each pass, whatever the pass before it
        // recorded.
        f.db().execute("UPDATE bank_sync_connections SET last_scheduled_at = NULL");
        f.db().commit();
        // The return type is written out because a body that only throws would be deduced as void,
        // which does not fit a launcher returning pid_t.
        const bank::WorkerLauncher failing = [&](const Config&, std::int64_t) -> pid_t {
            throw bank::BrowserSyncFileError(failure);
        };
        // The launcher's exception comes back as a result, and the same message is stored on both
        // the run and the connection.
        const json result = bank::start_due_scheduled_sync(f.db(), f.config(), failing);
        ASSERT_EQ(result["status"], "failed") << result.dump();
        EXPECT_EQ(result["message"], message);
        EXPECT_EQ(result["connection_id"], id);
        const auto run_id = result["run_id"].get<std::int64_t>();
        EXPECT_EQ(f.run_text(run_id, "status"), "failed");
        EXPECT_EQ(f.run_text(run_id, "message"), message);
        EXPECT_EQ(f.run_text(run_id, "finished_at"), PINNED_STAMP);
        EXPECT_EQ(f.connection_text(id, "status"), "error");
        EXPECT_EQ(f.connection_text(id, "last_error"), message);
        EXPECT_FALSE(f.db().in_transaction());
    }
}

}  // namespace
}  // namespace quorvanta
