/*
 * Supplies the current time and converts time points to and from text. The pinned value is the one
 * piece of shared state: pin() sets it and now() reads it, both under the same mutex. The
 * formatters and the parser touch neither, since they work on the argument they are given. UTC
 * output goes through utc_tm(), while local_date() does its own conversion in the process's time
 * zone.
 */
#include "core/clock.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace quorvanta::clock {

namespace {

std::mutex pin_mutex;
std::optional<TimePoint> pinned;

// Uses gmtime_r, which fills a caller-owned struct, so concurrent callers do not share a static
// buffer.
std::tm utc_tm(TimePoint at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

}  // namespace

TimePoint now() {
    std::lock_guard lock(pin_mutex);
    return pinned ? *pinned : std::chrono::system_clock::now();
}

void pin(std::optional<TimePoint> at) {
    std::lock_guard lock(pin_mutex);
    pinned = at;
}

std::string iso_utc(TimePoint at) {
    // Floor rounds towards the past, which keeps the fraction non-negative before 1970: 0.25 s
    // before the epoch becomes second -1 plus 750000 microseconds, printed as 23:59:59.750000.
    const auto secs = std::chrono::floor<std::chrono::seconds>(at);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at - secs).count();
    const std::tm tm = utc_tm(secs);
    char buf[96];
    if (micros == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, static_cast<long long>(micros));
    }
    return buf;
}

std::string sql_timestamp(TimePoint at) {
    const std::tm tm = utc_tm(at);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The date is the first ten characters of "YYYY-MM-DD HH:MM:SS".
std::string utc_date(TimePoint at) { return sql_timestamp(at).substr(0, 10); }

std::string local_date(TimePoint at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::optional<TimePoint> parse_iso(const std::string& text) {
    int y, mo, d, h, mi, s;
    char sep;
    int consumed = 0;
    // %n stores how many characters were read and does not count towards the seven conversions;
    // the fraction and zone are parsed from that position.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s,
                    &consumed) != 7 ||
        (sep != 'T' && sep != ' ')) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    std::size_t i = static_cast<std::size_t>(consumed);
    if (i < text.size() && text[i] == '.') {
        ++i;
        long long frac = 0;
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Digits past the sixth are skipped but still consumed, so ".1234567" gives 123456
            // microseconds and the zone after them is still found.
            if (digits < 6) {
                frac = frac * 10 + (text[i] - '0');
                ++digits;
            }
            ++i;
        }
        // Pads short fractions to microseconds: ".5" becomes 500000.
        while (digits < 6) {
            frac *= 10;
            ++digits;
        }
        at += std::chrono::microseconds(frac);
    }
    if (i < text.size()) {
        const std::string zone = text.substr(i);
        if (zone == "Z" || zone == "+00:00") return at;
        int zh, zm;
        char sign;
        if (std::sscanf(zone.c_str(), "%c%2d:%2d", &sign, &zh, &zm) == 3 &&
            (sign == '+' || sign == '-')) {
            const auto offset = std::chrono::hours(zh) + std::chrono::minutes(zm);
            // A zone ahead of UTC is subtracted: 12:00+02:00 is 10:00 UTC. Text without a zone
            // skips this block and is taken as UTC.
            return sign == '+' ? at - offset : at + offset;
        }
        return std::nullopt;
    }
    return at;
}

}  // namespace quorvanta::clock
