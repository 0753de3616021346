/*
 * Turns a connection's stored schedule into concrete moments and starts the sync that has come
 * due. Occurrences are worked out on local calendar fields and then turned into instants, so they
 * can be compared with the attempt times, which the database keeps in UTC. The link between the
 * parts is `last_scheduled_at`: saving a changed schedule and creating a scheduled run both set
 * it, and an occurrence at or before it no longer counts as due. The starter runs the same state
 * calculation over the connections, launches at most one worker per call and keeps its progress in
 * the database alone.
 */
#include "bank/browser/browser_schedules.hpp"

#include <ctime>

#include "bank/browser/bank_sync_worker.hpp"
#include "bank/browser/browser_banks.hpp"
#include "bank/browser/browser_runs.hpp"
#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quorvanta::bank {

namespace {

using clock::TimePoint;

// Indexed by `tm_wday`, where 0 is Sunday; the stored schedule weekday counts from Monday instead.
constexpr std::string_view WEEKDAY_ABBREVIATIONS[7] = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::string_view MONTH_ABBREVIATIONS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Both digits of the hour are required, so "09:00" passes while "9:00" and "24:00" do not. The
// fixed offsets used to cut out hour and minute rely on this.
bool valid_time(std::string_view time) {
    static const Regex pattern(R"((?:[01][0-9]|2[0-3]):[0-5][0-9])");
    return pattern.fullmatch(time).has_value();
}

std::tm local_tm(TimePoint at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// The moment of a local calendar time; fields out of range (day 0, month 13) roll over the way
// the calendar does, and a time that a daylight-saving change skips moves past the gap.
TimePoint from_local(std::tm tm) {
    // -1 lets mktime decide whether daylight saving applies on that date. Keeping the flag copied
    // from today would shift an occurrence on the other side of a clock change by an hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// `now`'s local date at the schedule's hour and minute.
std::tm today_at(TimePoint now, std::string_view time) {
    std::tm tm = local_tm(now);
    // A stored time that does not have the expected form counts as midnight, which also keeps
    // `stoi` from throwing.
    tm.tm_hour = valid_time(time) ? std::stoi(std::string(time.substr(0, 2))) : 0;
    tm.tm_min = valid_time(time) ? std::stoi(std::string(time.substr(3, 2))) : 0;
    tm.tm_sec = 0;
    return tm;
}

// Holds for 0 to 99 only: 7 gives "07".
std::string two_digits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10)) +
           static_cast<char>('0' + value % 10);
}

// "Mon Mar 2 at 9:00 AM": every blank followed by a zero loses the zero.
std::string occurrence_label(TimePoint at) {
    const std::tm tm = local_tm(at);
    // Hours 0 and 12 both read as 12, and 13 reads as 1; the AM or PM suffix tells them apart.
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    std::string label = std::string(WEEKDAY_ABBREVIATIONS[tm.tm_wday]) + " " +
                        std::string(MONTH_ABBREVIATIONS[tm.tm_mon]) + " " + two_digits(tm.tm_mday) +
                        " at " + two_digits(hour12) + ":" + two_digits(tm.tm_min) +
                        (tm.tm_hour < 12 ? " AM" : " PM");
    std::string shortened;
    for (std::size_t i = 0; i < label.size(); ++i) {
        shortened.push_back(label[i]);
        // Skips the zero after a blank, so "Mar 02 at 09:05 AM" becomes "Mar 2 at 9:05 AM"; the
        // minutes follow a colon and keep theirs.
        if (label[i] == ' ' && i + 1 < label.size() && label[i + 1] == '0') ++i;
    }
    return shortened;
}

std::string local_iso(TimePoint at) {
    const std::tm tm = local_tm(at);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    const long offset_minutes = tm.tm_gmtoff / 60;
    // The sign is split off first so that hours and minutes are both taken from a positive number:
    // -210 minutes gives "-03:30".
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return std::string(buffer) + (offset_minutes < 0 ? "-" : "+") +
           two_digits(static_cast<int>(magnitude / 60)) + ":" +
           two_digits(static_cast<int>(magnitude % 60));
}

nlohmann::json time_json(const std::optional<TimePoint>& at) {
    return at ? nlohmann::json(local_iso(*at)) : nlohmann::json();
}

ScheduleValues values_of(const BrowserConnection& c) {
    return {c.schedule_cadence, c.schedule_weekday, c.schedule_monthday, c.schedule_time};
}

// The later of the last scheduled start and the last import, both UTC database times.
std::optional<TimePoint> last_attempt(const BrowserConnection& c) {
    // Stays empty when both times are absent or unreadable, which the caller treats as never
    // attempted. Because imports count too, a manual sync after an occurrence also satisfies it.
    std::optional<TimePoint> latest;
    for (const auto& text : {c.last_scheduled_at, c.last_sync_at}) {
        if (!text) continue;
        const auto at = clock::parse_iso(*text);
        if (at && (!latest || *at > *latest)) latest = at;
    }
    return latest;
}

}  // namespace

nlohmann::json schedule_values_json(const ScheduleValues& v) {
    return {
        {"cadence", v.cadence}, {"weekday", v.weekday}, {"monthday", v.monthday}, {"time", v.time}};
}

ScheduleChange save_connection_schedule(Db& db, std::int64_t connection_id,
                                        std::string_view cadence, std::int64_t weekday,
                                        std::int64_t monthday, std::string_view schedule_time) {
    // Normalised before the checks, so " Weekly " is accepted and stored as "weekly".
    ScheduleValues after{text::casefold(text::trim(cadence)), weekday, monthday,
                         text::trim(schedule_time)};
    bool known = false;
    for (std::string_view c : SCHEDULE_CADENCES) known |= after.cadence == c;
    if (!known) throw ValidationError("Choose off, weekly, or monthly bank sync scheduling.");
    if (weekday < 0 || weekday > 6)
        throw ValidationError("Choose a valid weekday for weekly syncs.");
    // Every month has a day 28, so a monthly occurrence never rolls over into the following month.
    if (monthday < 1 || monthday > 28) {
        throw ValidationError("Monthly sync day must be between 1 and 28.");
    }
    if (!valid_time(after.time)) throw ValidationError("Choose a valid local sync time.");
    const auto connection = find_connection(db, connection_id);
    if (!connection) throw ValidationError("That bank connection no longer exists.");

    const ScheduleValues before = values_of(*connection);
    // Saving identical values leaves `last_scheduled_at` alone, so an occurrence that is already
    // due stays due. A weekly Monday schedule first saved on a Wednesday gets Wednesday's time,
    // which is later than the past Monday, and so waits for the next one.
    const bool changed = before.cadence != after.cadence || before.weekday != after.weekday ||
                         before.monthday != after.monthday || before.time != after.time;
    const std::string now = clock::sql_timestamp(clock::now());
    db.execute(R"sql(
        UPDATE bank_sync_connections
        SET schedule_cadence = :cadence, schedule_weekday = :weekday,
            schedule_monthday = :monthday, schedule_time = :time,
            last_scheduled_at = CASE WHEN :changed THEN :now ELSE last_scheduled_at END,
            updated_at = :now
        WHERE id = :id)sql",
               {{":cadence", after.cadence},
                {":weekday", after.weekday},
                {":monthday", after.monthday},
                {":time", after.time},
                {":changed", changed},
                {":now", now},
                {":id", connection_id}});
    return {before, after};
}

ScheduleState scheduled_sync_state(const BrowserConnection& connection, TimePoint now) {
    ScheduleState state;
    state.routine_ready = connection_has_routine_path(connection);
    const std::string& cadence = connection.schedule_cadence;
    if (cadence != "weekly" && cadence != "monthly") return state;
    state.cadence = cadence;
    state.enabled = true;

    std::tm base = today_at(now, connection.schedule_time);
    TimePoint previous;
    TimePoint next;
    if (cadence == "weekly") {
        // Shifts Sunday-based days to the stored numbering: Sunday 0 becomes 6, Monday 1 becomes
        // 0.
        const int today = (base.tm_wday + 6) % 7;  // 0 is Monday
        const int target = static_cast<int>(connection.schedule_weekday);
        // Steps back 0 to 6 days to the latest target weekday. On a Wednesday (2) with Friday (4)
        // as target, (2 - 4 + 7) % 7 is 5 days back. The day may drop to zero or below;
        // `from_local` rolls it into the previous month.
        base.tm_mday -= (today - target + 7) % 7;
        std::tm candidate = base;
        previous = from_local(candidate);
        // Today is the target weekday but its time is still ahead, so the latest occurrence was a
        // week ago. Moving the calendar day rather than subtracting hours keeps the local time
        // across a clock change.
        if (previous > now) {
            base.tm_mday -= 7;
            previous = from_local(base);
        }
        std::tm following = base;
        following.tm_mday += 7;
        next = from_local(following);
    } else {
        base.tm_mday = static_cast<int>(connection.schedule_monthday);
        previous = from_local(base);
        if (previous > now) {
            // In January this gives month -1, which rolls back to December of the previous year.
            // `base` itself moves, so the next occurrence below is counted from the corrected
            // month.
            base.tm_mon -= 1;
            previous = from_local(base);
        }
        std::tm following = base;
        following.tm_mon += 1;
        next = from_local(following);
    }
    state.previous_at = previous;
    state.next_at = next;

    const auto attempted = last_attempt(connection);
    // Only the latest occurrence is compared, so several missed weeks lead to one run. An attempt
    // exactly at the occurrence already counts as made.
    state.due = state.routine_ready && (!attempted || *attempted < previous);
    if (!state.routine_ready) {
        state.blocked_reason = connection_needs_recalibration(connection)
                                   ? "Recalibrate before scheduling can run."
                                   : "Complete one successful sync before scheduling can run.";
    }
    state.next_label = state.due ? "Due now" : occurrence_label(next);
    return state;
}

nlohmann::json schedule_state_json(const ScheduleState& s) {
    nlohmann::json out = {{"cadence", s.cadence},
                          {"enabled", s.enabled},
                          {"due", s.due},
                          {"routine_ready", s.routine_ready},
                          {"next_at", time_json(s.next_at)},
                          {"next_label", s.next_label},
                          {"blocked_reason", s.blocked_reason}};
    // With scheduling off this key is left out, whereas `next_at` stays present as null.
    if (s.enabled) out["previous_at"] = time_json(s.previous_at);
    return out;
}

nlohmann::json start_due_scheduled_sync(Db& db, const Config& config,
                                        const WorkerLauncher& launcher,
                                        std::optional<TimePoint> now) {
    const TimePoint at = now.value_or(clock::now());
    // Must come before the active check, or a run whose worker has died would keep blocking the
    // schedule.
    recover_stale_runs(db, STALE_RUN_SECONDS, at);
    // The recovery does not commit, and the early returns below would otherwise leave its changes
    // pending.
    if (db.in_transaction()) db.commit();
    if (const auto active = active_run_id(db)) return {{"status", "active"}, {"run_id", *active}};

    std::optional<std::pair<TimePoint, BrowserConnection>> chosen;
    for (const BrowserConnection& connection : list_connections(db)) {
        if (connection.schedule_cadence == "off") continue;
        const ScheduleState state = scheduled_sync_state(connection, at);
        if (!state.due) continue;
        const bool earlier =
            !chosen || *state.previous_at < chosen->first ||
            (*state.previous_at == chosen->first && connection.id < chosen->second.id);
        // Stores a copy of the connection, so it stays usable after the list is gone.
        if (earlier) chosen.emplace(*state.previous_at, connection);
    }
    if (!chosen) return {{"status", "idle"}};
    const BrowserConnection& connection = chosen->second;

    std::int64_t run_id = 0;
    try {
        // Passing `at` records the same moment the due check used. It is not before the chosen
        // occurrence, so that occurrence is spent even if the launch then fails.
        run_id = create_run(db, connection.id, false, "scheduled", at);
    } catch (const ActiveBankSyncRunError& e) {
        return {{"status", "active"}, {"run_id", e.run_id()}};
    }

    pid_t pid = 0;
    try {
        pid = launcher ? launcher(config, run_id) : launch_worker(config, run_id);
    } catch (const std::exception& e) {
        // The run was committed by `create_run`, so the rollback drops only later work and the row
        // is still there to be marked failed.
        if (db.in_transaction()) db.rollback();
        const std::string message =
            launch_failure_text(e.what(), "Could not launch the scheduled supervised browser.");
        fail_run(db, run_id, message);
        // `fail_run` leaves the connection untouched, so its error state is set here and committed
        // together with the run's.
        db.execute(R"sql(
            UPDATE bank_sync_connections SET status = 'error', last_error = :message,
                                             updated_at = :now
            WHERE id = :id)sql",
                   {{":message", message},
                    {":now", clock::sql_timestamp(clock::now())},
                    {":id", connection.id}});
        db.commit();
        return {{"status", "failed"},
                {"connection_id", connection.id},
                {"run_id", run_id},
                {"message", message}};
    }
    // Recovery and cancellation use the stored id to tell whether the worker is still running.
    record_worker_pid(db, run_id, pid);
    db.commit();
    return {{"status", "started"},
            {"connection_id", connection.id},
            {"run_id", run_id},
            {"worker_pid", static_cast<std::int64_t>(pid)},
            {"account_label", connection.account_label}};
}

}  // namespace quorvanta::bank
