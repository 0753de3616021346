/*
 * Works out when recurring commitments were due in a year and reports the occurrences for which no
 * fitting transaction is found. Commitments are expanded into expected dates, and each date that
 * is past its grace period and not covered by a current review is matched against the cleared
 * transactions around it. A matched transaction is used up for the rest of the run, so the order
 * of commitments and dates affects the result. An occurrence without a match becomes an alert,
 * with the nearest near-miss attached if there is one. The last functions count commitments or
 * move them between categories.
 */
#include "ledger/recurring/recurring.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/money.hpp"
#include "core/text.hpp"

namespace quorvanta::ledger {

namespace {

using std::chrono::sys_days;

constexpr std::array<const char*, 12> MONTH_NAMES = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Counts days from 1970-01-01, so that windows and distances are plain integer arithmetic.
std::int64_t day_number(sys_days day) { return day.time_since_epoch().count(); }

// The due day of a month, or the month's last day when the month is shorter.
sys_days clamped_day(std::chrono::year_month month, int due_day) {
    const int last = dates::days_in_month(static_cast<int>(month.year()),
                                          static_cast<int>(static_cast<unsigned>(month.month())));
    // Due day 31 gives 30 April, and 29 February in a leap year.
    return sys_days{month / std::chrono::day{static_cast<unsigned>(std::min(due_day, last))}};
}

int day_of_month(sys_days day) {
    return static_cast<int>(static_cast<unsigned>(std::chrono::year_month_day{day}.day()));
}

// Zero means the cadence is not counted in days; expected_dates then steps by months instead.
int cadence_days(std::string_view cadence) {
    if (cadence == "weekly") return 7;
    if (cadence == "biweekly") return 14;
    return 0;
}

int cadence_months(std::string_view cadence) {
    if (cadence == "quarterly") return 3;
    if (cadence == "annual") return 12;
    // Anything not named above is stepped monthly, including a cadence this code does not know.
    return 1;
}

// SQL LIKE over code points: "%" matches any run of characters and "_" any one. The classic
// two-pointer walk that backtracks only to the last "%".
bool like_match(const std::u32string& text, const std::u32string& pattern) {
    // The comparison is exact, so callers must case-fold both sides first. The variable star holds
    // the position of the last "%" seen, and resume the place in the text up to which it has been
    // stretched.
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star = std::u32string::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == U'%') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::u32string::npos) {
            p = star + 1;
            // On a mismatch the last "%" swallows one more character and matching restarts behind
            // it. For "%ab%" on "aab", the first "a" matches, "b" fails against the second "a",
            // and the retry from position 1 finds "ab". Earlier "%" signs never need to be
            // revisited.
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'%') ++p;
    // Once the text is used up, only trailing "%" signs may remain, since they can match nothing
    // at all.
    return p == pattern.size();
}

// The LIKE patterns of a commitment: one per non-empty alternative, its words joined by "%"
// and wrapped in "%", so that the words occur in order with anything between them.
std::vector<std::u32string> pattern_alternatives(std::string_view pattern, std::string_view name) {
    // A blank pattern falls back to the commitment's name, which is then split at "|" in the same
    // way.
    const std::string source =
        text::trim(pattern).empty() ? std::string(name) : std::string(pattern);
    std::vector<std::u32string> out;
    for (const std::string& piece : text::split(source, '|')) {
        const std::string alternative = text::casefold(text::trim(piece));
        // Without this, an empty piece, as in "gym|", would become a bare "%" and match every
        // transaction. A pattern made only of separators yields no alternatives and so matches
        // nothing.
        if (alternative.empty()) continue;
        std::string like = "%";
        // "City Gym" becomes "%city%gym%", which finds "city sports gym" but not "gym city". A "%"
        // or "_" typed inside a word keeps its wildcard meaning.
        for (const std::string& word : text::split_whitespace(alternative)) like += word + "%";
        out.push_back(text::to_u32(like));
    }
    return out;
}

bool matches_any(const std::vector<std::u32string>& alternatives, const std::u32string& haystack) {
    return std::any_of(alternatives.begin(), alternatives.end(),
                       [&](const std::u32string& like) { return like_match(haystack, like); });
}

// A cleared, counted, reported transaction near the year that a commitment might match.
struct Candidate {
    std::int64_t id = 0;
    std::string posted_date;
    std::int64_t day = 0;  ///< day number of the posted date
    std::string merchant;
    std::string notes;
    std::int64_t amount_cents = 0;
    std::optional<std::int64_t> category_id;
    std::optional<std::int64_t> account_id;
    // Mutable so that text() can fill it through the const references used while matching. It is
    // built at most once per transaction, however many commitments look at it.
    mutable std::optional<std::u32string> haystack;  ///< case-folded "merchant notes", on demand

    const std::u32string& text() const {
        if (!haystack) haystack = text::to_u32(text::casefold(merchant + " " + notes));
        return *haystack;
    }
};

// The order by date is a precondition of the binary search in nearest_match. Both limits are
// included.
std::vector<Candidate> load_candidates(Db& db, sys_days from, sys_days to) {
    std::vector<Candidate> out;
    for (const Row& row : db.query(R"sql(
            SELECT id, posted_date, merchant, notes, amount_cents, category_id, account_id
            FROM transactions
            WHERE duplicate_of_id IS NULL AND excluded_from_reports = 0 AND status = 'cleared'
              AND posted_date >= :from AND posted_date <= :to
            ORDER BY posted_date, id)sql",
                                   {{":from", dates::format(from)}, {":to", dates::format(to)}})) {
        const auto date = dates::parse(row.text("posted_date"));
        // A date that does not parse has no day number to search by, so the row is left out of
        // matching.
        if (!date) continue;
        Candidate c;
        c.id = row.integer("id");
        c.posted_date = row.text("posted_date");
        c.day = day_number(*date);
        c.merchant = row.text("merchant");
        c.notes = row.text("notes");
        c.amount_cents = row.integer("amount_cents");
        c.category_id = row["category_id"].opt_int();
        c.account_id = row["account_id"].opt_int();
        out.push_back(std::move(c));
    }
    return out;
}

// The patterns are built once per commitment and reused for each of its expected dates.
struct ActiveCommitment {
    RecurringCommitment commitment;
    std::string category_name;
    std::vector<std::u32string> alternatives;
};

// The commitment's terms as they stood when an occurrence was reviewed, kept to tell whether that
// review still applies.
struct ReviewKey {
    std::optional<std::int64_t> expected_amount_cents;
    std::int64_t tolerance_cents = 0;
    std::string direction;
};

// Exact beyond 64 bits: an expected amount plus its tolerance may exceed a stored integer.
bool amount_fits(const RecurringCommitment& c, std::int64_t amount_cents) {
    // Without an expected amount there is nothing to compare, so any amount fits.
    if (!c.expected_amount_cents) return true;
    const Int128 expected = *c.expected_amount_cents;
    // A tolerance larger than the expected amount would give a negative lower limit; it stops at
    // zero.
    const Int128 low = std::max<Int128>(0, expected - c.tolerance_cents);
    // Income has no upper limit. With 5000 expected and a tolerance of 500, an income of 9000
    // fits, while an expense must lie between 4500 and 5500.
    if (c.direction == "income") return amount_cents >= low;
    // The value is widened before it is negated, because the lowest 64-bit integer has no positive
    // counterpart in 64 bits.
    const Int128 magnitude = amount_cents < 0 ? -static_cast<Int128>(amount_cents) : amount_cents;
    return magnitude >= low && magnitude <= expected + c.tolerance_cents;
}

// The nearest transaction in the window that fits the commitment, ties to the lowest id; the
// amount rule only when asked.
const Candidate* nearest_match(const std::vector<Candidate>& candidates,
                               const std::unordered_set<std::int64_t>& used,
                               const ActiveCommitment& active, std::int64_t expected_day,
                               bool with_amount) {
    const RecurringCommitment& c = active.commitment;
    const bool income = c.direction == "income";
    // How early a transaction may arrive depends on the direction; how late it may be is the same
    // for both. Both ends of the window are included.
    const std::int64_t first =
        expected_day - (income ? RECURRING_INCOME_EARLY_DAYS : RECURRING_EXPENSE_EARLY_DAYS);
    const std::int64_t last = expected_day + RECURRING_LATE_DAYS;
    auto it = std::lower_bound(candidates.begin(), candidates.end(), first,
                               [](const Candidate& x, std::int64_t day) { return x.day < day; });
    const Candidate* best = nullptr;
    std::tuple<std::int64_t, std::int64_t> best_key{0, 0};
    for (; it != candidates.end() && it->day <= last; ++it) {
        const Candidate& t = *it;
        // Income needs a positive amount and anything else a negative one, so a transaction of
        // zero matches neither.
        if (income ? t.amount_cents <= 0 : t.amount_cents >= 0) continue;
        if (used.count(t.id) > 0) continue;
        // A commitment without a category or account accepts any. If it has one, a transaction
        // where that value is unset does not match.
        if (c.category_id && t.category_id != c.category_id) continue;
        if (c.account_id && t.account_id != c.account_id) continue;
        if (with_amount && !amount_fits(c, t.amount_cents)) continue;
        // The text comparison comes last because it is the costliest test and may have to build
        // the folded text first.
        if (!matches_any(active.alternatives, t.text())) continue;
        const std::int64_t distance =
            t.day < expected_day ? expected_day - t.day : t.day - expected_day;
        // Tuples compare by distance first, then by id. With day 100 expected, transactions on
        // days 98 and 102 are equally near, so the lower id wins regardless of which came first.
        const std::tuple<std::int64_t, std::int64_t> key{distance, t.id};
        if (!best || key < best_key) {
            // The result points into the candidates vector, which must therefore stay unchanged
            // while the pointer is in use.
            best = &t;
            best_key = key;
        }
    }
    return best;
}

}  // namespace

RecurringCommitment RecurringCommitment::from_row(const Row& row) {
    RecurringCommitment c;
    c.id = row.integer("id");
    c.name = row.text("name");
    c.merchant_pattern = row.text("merchant_pattern");
    c.category_id = row["category_id"].opt_int();
    c.account_id = row["account_id"].opt_int();
    c.direction = row.text("direction");
    c.cadence = row.text("cadence");
    c.start_date = row["start_date"].opt_text();
    c.end_date = row["end_date"].opt_text();
    c.expected_amount_cents = row["expected_amount_cents"].opt_int();
    c.tolerance_cents = row.integer("tolerance_cents");
    if (const auto day = row["due_day"].opt_int()) c.due_day = static_cast<int>(*day);
    c.status = row.text("status");
    return c;
}

std::vector<std::string> expected_dates(const RecurringCommitment& commitment, int year) {
    using namespace std::chrono;
    const sys_days january_first{std::chrono::year{year} / January / 1};
    const sys_days december_last{std::chrono::year{year} / December / 31};
    std::optional<sys_days> start;
    if (commitment.start_date) start = dates::parse(*commitment.start_date);
    // A missing or unreadable start date falls back to the due day in January of the requested
    // year, or to 1 January without a due day. January has 31 days, so no clamping is needed here.
    if (!start) {
        start = sys_days{std::chrono::year{year} / January /
                         std::chrono::day{static_cast<unsigned>(commitment.due_day.value_or(1))}};
    }
    std::optional<sys_days> end;
    if (commitment.end_date) end = dates::parse(*commitment.end_date);
    if (!end) end = december_last;
    // The window is the part of the year in which the commitment runs. If it ended before the year
    // or starts after it, the window is empty and no dates are returned.
    const sys_days window_start = std::max(*start, january_first);
    const sys_days window_end = std::min(*end, december_last);
    std::vector<std::string> out;
    if (window_start > window_end) return out;

    if (const int step = cadence_days(commitment.cadence); step > 0) {
        // The first step on or after the window's start; the window never begins before the
        // start date, so the count of steps is never negative.
        const std::int64_t behind = day_number(window_start) - day_number(*start);
        // Rounds up to a whole number of steps, so that the rhythm set by the start date carries
        // over from year to year. If a weekly commitment's window begins 10 days after its start,
        // (10 + 6) / 7 * 7 gives 14, the first multiple of 7 not before it.
        sys_days day = *start + days{(behind + step - 1) / step * step};
        for (; day <= window_end; day += days{step}) out.push_back(dates::format(day));
        return out;
    }

    const int step = cadence_months(commitment.cadence);
    // Without a due day, the start date's day is used. It is applied afresh to each month, so a
    // start on 31 January gives the last day of February and then 31 March again.
    const int due_day = commitment.due_day.value_or(day_of_month(*start));
    const year_month_day start_day{*start};
    year_month month = start_day.year() / start_day.month();
    // Whole steps whose month ends before the window can never list a date; skip them at once.
    const year_month window_month{year_month_day{window_start}.year(),
                                  year_month_day{window_start}.month()};
    const int behind = static_cast<int>((window_month - month).count());
    // Lands on the last step before the window's month, keeping the cadence aligned with the start
    // month. For a quarterly start in November 2023 and a window from January 2025, 14 months
    // behind gives (13 / 3) * 3 = 12, so the loop begins at November 2024 and first lists February
    // 2025.
    if (behind > step) month += months{(behind - 1) / step * step};
    while (true) {
        const sys_days candidate = clamped_day(month, due_day);
        if (candidate > window_end) break;
        // The due day may fall before the start date in the first month. A monthly commitment
        // starting on 20 January with due day 5 is first expected on 5 February.
        if (candidate >= *start && candidate >= window_start) {
            out.push_back(dates::format(candidate));
        }
        month += months{step};
    }
    return out;
}

nlohmann::json ConfirmedRecurringAlert::to_json() const {
    // Absent values become JSON null, not 0, so a reader can tell a missing candidate from a real
    // number.
    auto optional_int = [](const std::optional<std::int64_t>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    return {{"commitment_id", commitment_id},
            {"confirmed", true},
            {"month", month},
            {"month_number", month_number},
            {"month_name", month_name},
            {"merchant", merchant},
            {"merchant_key", merchant_key},
            {"kind", kind},
            {"category", category},
            {"missing_count", missing_count},
            {"actual_count", actual_count},
            {"expected_count", expected_count},
            {"typical_amount_cents", typical_amount_cents},
            {"expected_day", expected_day},
            {"expected_date", expected_date},
            {"review_month", review_month},
            {"review_query", review_query},
            {"candidate_date", candidate_date},
            {"candidate_transaction_id", optional_int(candidate_transaction_id)},
            {"candidate_amount_cents", optional_int(candidate_amount_cents)},
            {"shortfall_cents", shortfall_cents}};
}

bool recurring_pattern_matches(std::string_view pattern, std::string_view name,
                               std::string_view merchant, std::string_view notes) {
    // The folding, the joined text and the alternatives are the same as in the alert matching, so
    // both agree on the text. Amount, date, category and account play no part here.
    const std::u32string haystack =
        text::to_u32(text::casefold(std::string(merchant) + " " + std::string(notes)));
    return matches_any(pattern_alternatives(pattern, name), haystack);
}

/*
** Loads every cleared transaction that any window of the year can reach once, sorted by date,
** and walks the commitments in name order, so that one used set serves the whole run.
*/
std::vector<ConfirmedRecurringAlert> confirmed_recurring_alerts(
    Db& db, int year, std::optional<std::string_view> as_of) {
    const std::string as_of_text = as_of ? std::string(*as_of) : clock::local_date(clock::now());
    const auto reference = dates::parse(as_of_text);
    if (!reference) throw std::invalid_argument("as_of must be a YYYY-MM-DD date");
    // Occurrences later than this day are not judged yet, which leaves the grace days for a
    // transaction to be recorded.
    const std::int64_t due_before = day_number(*reference) - RECURRING_DUE_GRACE_DAYS;

    std::vector<ActiveCommitment> commitments;
    // This order decides who gets a transaction that fits two commitments: the one whose name
    // sorts first, then the lower id.
    for (const Row& row : db.query(R"sql(
            SELECT r.*, c.name AS category_name
            FROM recurring_commitments r
            LEFT JOIN categories c ON c.id = r.category_id
            WHERE r.status = 'active'
            ORDER BY r.name COLLATE NOCASE, r.id)sql")) {
        ActiveCommitment active;
        active.commitment = RecurringCommitment::from_row(row);
        active.category_name =
            row["category_name"].is_null() ? "Uncategorized" : row.text("category_name");
        active.alternatives =
            pattern_alternatives(active.commitment.merchant_pattern, active.commitment.name);
        commitments.push_back(std::move(active));
    }
    std::vector<ConfirmedRecurringAlert> alerts;
    if (commitments.empty()) return alerts;

    // Keyed by commitment and expected date as text, so a stored date must be written exactly as
    // expected_dates formats it to be found.
    std::map<std::pair<std::int64_t, std::string>, ReviewKey> reviews;
    for (const Row& row : db.query(R"sql(
            SELECT commitment_id, expected_date, reviewed_expected_amount_cents,
                   reviewed_tolerance_cents, reviewed_direction
            FROM recurring_occurrence_reviews)sql")) {
        reviews[{row.integer("commitment_id"), row.text("expected_date")}] =
            ReviewKey{row["reviewed_expected_amount_cents"].opt_int(),
                      row.integer("reviewed_tolerance_cents"), row.text("reviewed_direction")};
    }

    const sys_days january_first{std::chrono::year{year} / std::chrono::January / 1};
    const sys_days december_last{std::chrono::year{year} / std::chrono::December / 31};
    // The range reaches past both ends of the year because a January date may be met in December
    // and a December date in January. The early margin is the one for income, so
    // RECURRING_EXPENSE_EARLY_DAYS must not exceed it, or early expenses would be missed.
    const std::vector<Candidate> candidates =
        load_candidates(db, january_first - std::chrono::days{RECURRING_INCOME_EARLY_DAYS},
                        december_last + std::chrono::days{RECURRING_LATE_DAYS});
    std::unordered_set<std::int64_t> used;

    for (const ActiveCommitment& active : commitments) {
        const RecurringCommitment& c = active.commitment;
        for (const std::string& expected : expected_dates(c, year)) {
            const sys_days date = *dates::parse(expected);
            const std::int64_t day = day_number(date);
            const std::chrono::year_month_day parts{date};
            // Dates not yet due are skipped before matching, so they do not use up a transaction.
            if (day > due_before) continue;
            if (const auto review = reviews.find({c.id, expected}); review != reviews.end()) {
                const ReviewKey& r = review->second;
                // A review silences an occurrence only while amount, tolerance and direction are
                // unchanged; editing any of them brings the occurrence back for judgement. A
                // silenced occurrence is not matched, so it leaves its transaction free for
                // others.
                if (r.expected_amount_cents == c.expected_amount_cents &&
                    r.tolerance_cents == c.tolerance_cents && r.direction == c.direction) {
                    continue;
                }
            }
            if (const Candidate* match = nearest_match(candidates, used, active, day, true)) {
                used.insert(match->id);
                continue;
            }
            // The second search drops the amount rule to find a transaction that agrees in
            // everything else. It is only a suggestion and is not added to the used set, so
            // another occurrence may still match it or suggest it.
            const Candidate* candidate = nearest_match(candidates, used, active, day, false);

            ConfirmedRecurringAlert alert;
            alert.commitment_id = c.id;
            alert.month = expected.substr(0, 7);
            alert.month_number = static_cast<int>(static_cast<unsigned>(parts.month()));
            alert.month_name = MONTH_NAMES[static_cast<std::size_t>(alert.month_number - 1)];
            alert.merchant = c.name;
            // The key is the whole pattern, including any "|" alternatives, or the name when the
            // pattern is blank.
            alert.merchant_key = text::casefold(
                text::trim(text::trim(c.merchant_pattern).empty() ? c.name : c.merchant_pattern));
            alert.kind = c.direction;
            alert.category = active.category_name;
            alert.typical_amount_cents = c.expected_amount_cents.value_or(0);
            alert.expected_day = day_of_month(date);
            alert.expected_date = expected;
            alert.review_month = alert.month;
            if (candidate) {
                const std::int64_t magnitude = candidate->amount_cents < 0
                                                   ? -candidate->amount_cents
                                                   : candidate->amount_cents;
                // The review points to the month the candidate was posted in, which may differ
                // from the month of the alert: a payment expected on 1 March and posted on 28
                // February is reviewed in February.
                alert.review_month = candidate->posted_date.substr(0, 7);
                alert.review_query = candidate->merchant;
                alert.candidate_date = candidate->posted_date;
                alert.candidate_transaction_id = candidate->id;
                alert.candidate_amount_cents = magnitude;
                if (c.direction == "income" && c.expected_amount_cents) {
                    // Income of 150000 where 200000 was expected leaves a shortfall of 50000.
                    // Expenses and commitments without an expected amount do not get one.
                    alert.shortfall_cents =
                        std::max<std::int64_t>(0, *c.expected_amount_cents - magnitude);
                }
            }
            alerts.push_back(std::move(alert));
        }
    }
    // Alerts were collected commitment by commitment, so they are put in date order here. The text
    // dates sort chronologically, and the stable sort keeps the earlier order where date and name
    // are equal.
    std::stable_sort(alerts.begin(), alerts.end(), [](const auto& a, const auto& b) {
        return std::tie(a.expected_date, a.merchant) < std::tie(b.expected_date, b.merchant);
    });
    return alerts;
}

std::int64_t missing_confirmed_for_month(Db& db, std::string_view month,
                                         std::optional<std::string_view> as_of) {
    // The first four characters must be a number, or std::stoi throws. The whole year is
    // evaluated, not just the month, because matches made for other dates decide which
    // transactions are still free.
    const int year = std::stoi(std::string(month.substr(0, 4)));
    std::int64_t count = 0;
    for (const auto& alert : confirmed_recurring_alerts(db, year, as_of)) {
        if (alert.month == month) ++count;
    }
    return count;
}

// Counts commitments of any status. A category without commitments has no entry, so callers must
// treat a missing key as zero.
std::map<std::int64_t, std::int64_t> commitment_counts_by_category(Db& db) {
    std::map<std::int64_t, std::int64_t> out;
    for (const auto& row : db.query(R"sql(
            SELECT category_id, COUNT(*) FROM recurring_commitments
            WHERE category_id IS NOT NULL GROUP BY category_id)sql")) {
        out[row[0].as_int()] = row[1].as_int();
    }
    return out;
}

bool active_commitment_uses_category(Db& db, std::int64_t category_id) {
    // The query selects the constant 1, so a null result can only mean that no row was found.
    return !db.scalar(R"sql(
                   SELECT 1 FROM recurring_commitments
                   WHERE category_id = :category AND status = 'active' LIMIT 1)sql",
                      {{":category", category_id}})
                .is_null();
}

// Moves commitments of any status, not only active ones. The returned count has to be read right
// after the update, before another write on the connection changes it.
std::int64_t move_commitments_to_category(Db& db, std::int64_t from, std::int64_t to) {
    db.execute(R"sql(
        UPDATE recurring_commitments SET category_id = :to, updated_at = CURRENT_TIMESTAMP
        WHERE category_id = :from)sql",
               {{":from", from}, {":to", to}});
    return db.changes();
}

std::int64_t active_commitment_count(Db& db) {
    return db.scalar("SELECT COUNT(*) FROM recurring_commitments WHERE status = 'active'").as_int();
}

}  // namespace quorvanta::ledger
