/*
 * Finds payees whose regular income or bills fell short in a month of one year, judged against the
 * six months before that month. Rows enter through RecurringActivityScan::add, which files them by
 * payee key, direction and month index, and alerts then runs analyse for each payee and started
 * month and sorts the results. All rows must be added before alerts is called, and in order of
 * posted date and id: positions within a month, same-day pairs and the search by day depend on
 * that order. Income and expenses share the path but differ in how same-day rows, small amounts
 * and payments across a month edge count.
 */
#include "insights/recurring_alerts.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
#include "insights/report_calendar.hpp"
#include "insights/reports.hpp"
#include "ledger/matching/normalization.hpp"

namespace quorvanta::insights {

namespace {

using Int128 = ReportInt128;

// The values serve as plain ints in the map keys of Inputs, and alerts casts them back, so both
// sides must keep the same numbering.
enum Direction : int { INCOME = 0, EXPENSE = 1 };

// Also fixes how far back rows are read: the scan's read_from is worked out from it, so a longer
// window reads more history too.
constexpr int REFERENCE_MONTHS = 6;
constexpr std::size_t MIN_PRESENT_MONTHS = 4;
// At least this many present months must agree on one payment count. With counts 1, 1, 2 and 3 the
// commonest count covers two months, and the payee is passed over.
constexpr int MIN_MODAL_MONTHS = 3;
constexpr int MAX_STABLE_DAY_SPAN = 8;
// The larger of this and the percentage wins, so the percentage takes over above a typical 2500
// cents: 1500 gives 120 and is raised to 200, while 10000 gives 800.
constexpr Int128 MIN_TOLERANCE_CENTS = 200;
constexpr Int128 TOLERANCE_PERCENT = 8;
constexpr int DUE_GRACE_DAYS = 3;
constexpr int OTHER_PAYEE_DAY_WINDOW = 6;
constexpr int EDGE_DAYS = 3;       ///< payments this close to a month edge may cross it
constexpr int LATE_FROM_DAY = 27;  ///< bills due from this day on may be paid early next month
constexpr std::size_t MIN_KEY_LENGTH = 3;

/// One payee's activity on one day (income) or one transaction (expenses) in a month.
struct Entry {
    // Holds several ids only when same-day deposits were merged. All of them must be marked as
    // counted, or a part of the payment could stand in for another one.
    std::vector<std::int64_t> ids;
    std::string posted_date;
    int day = 0;
    std::string merchant;
    Int128 amount = 0;  ///< signed cents
    std::string category;
};

/// One transaction of a direction and month, any payee, for the income shortfall search.
struct RawEntry {
    std::int64_t id = 0;
    int day = 0;
    Int128 amount = 0;
    bool rent = false;  ///< its payee key holds the word "rent"
};

/// Entries of one payee key and direction by month index, each month in posting order.
using MonthEntries = std::map<int, std::vector<Entry>>;

/// An owner-accepted occurrence whose schedule still matches its commitment.
struct AcceptedOccurrence {
    // The commitment's merchant pattern, or its name when that pattern is blank.
    std::string pattern;
    // Empty when no candidate transaction is linked. Keys shorter than MIN_KEY_LENGTH are not
    // filed, so an empty one equals no payee's key.
    std::string candidate_key;
};

// Everything analyse reads, filled before the first month is tested. The accepted map is keyed by
// YYYY-MM text and direction, the other two by month index.
struct Inputs {
    std::map<std::pair<std::string, int>, MonthEntries> payees;
    std::map<std::pair<int, int>, std::vector<RawEntry>> raw;  ///< (direction, month index)
    std::map<std::pair<std::string, int>, std::vector<AcceptedOccurrence>> accepted;
};

Int128 magnitude(Int128 amount) { return amount < 0 ? -amount : amount; }

// Joins merchant and notes only when both hold text. Filed rows and accepted candidates both go
// through here, which is what makes their keys comparable.
std::string payee_key(const std::string& merchant, const std::string& notes) {
    if (merchant.empty()) return ledger::merchant_key(notes);
    if (notes.empty()) return ledger::merchant_key(merchant);
    return ledger::merchant_key(merchant + " " + notes);
}

// The views point into the key, so the text behind it must outlive the result.
std::vector<std::string_view> words_of(std::string_view key) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < key.size()) {
        while (i < key.size() && key[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < key.size() && key[i] != ' ') ++i;
        if (i > start) words.push_back(key.substr(start, i - start));
    }
    return words;
}

// Compares whole words, so "rent" is found in "oak rent office" but not in "current account".
bool has_word(std::string_view key, std::string_view word) {
    const auto words = words_of(key);
    return std::find(words.begin(), words.end(), word) != words.end();
}

template <std::size_t N>
bool is_member(const std::array<std::string_view, N>& set, std::string_view name) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

/// The median of whole numbers, a middle pair averaged with halves to the even neighbour.
Int128 median_half_even(std::vector<Int128> values) {
    // Needs at least one value. The callers ensure it: a payment position below the modal count
    // occurs in three or more months, and the reference holds at least four entries.
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    if (values.size() % 2 == 1) return values[mid];
    // For 4 and 5 the half of 9 goes to 4, and for 5 and 6 the half of 11 goes to 6.
    return divide_half_even(values[mid - 1] + values[mid], 2);
}

/// Payee keys worked out once per distinct merchant and note: a ledger repeats its payees.
class PayeeKeys {
public:
    const std::string& of(const std::string& merchant, const std::string& notes) {
        // The NUL between the parts keeps pairs such as "ab" with "c" and "a" with "bc" from
        // sharing one cache slot.
        std::string both = merchant;
        both += '\0';
        both += notes;
        const auto found = keys_.find(both);
        if (found != keys_.end()) return found->second;
        // The returned reference stays valid as the map grows, because an unordered_map does not
        // move its elements on a rehash.
        return keys_.emplace(std::move(both), payee_key(merchant, notes)).first->second;
    }

private:
    std::unordered_map<std::string, std::string> keys_;
};

/// Files one counted row of the read range under its payee, direction and month.
void add_transaction(Inputs& in, PayeeKeys& keys, std::int64_t id, std::string_view posted_date,
                     std::string_view merchant_text, std::string_view notes,
                     std::int64_t amount_cents, std::string_view category_name,
                     std::string_view kind) {
    if (kind != "income" && kind != "expense") return;
    const std::string posted(posted_date);
    const auto date = parse_calendar_date(posted);
    if (!date) return;
    const Direction direction = kind == "income" ? INCOME : EXPENSE;
    const std::string merchant(merchant_text);
    const std::string& key = keys.of(merchant, std::string(notes));
    // These rows are dropped before either map is filled, so they form no payee of their own and
    // cannot stand in for another payee's paycheck.
    if (key == "venmo" || key == "paypal" || key.size() < MIN_KEY_LENGTH) return;
    // Looks for each phrase anywhere in the key, even inside a word, and applies to income only.
    if (direction == INCOME &&
        std::any_of(VARIABLE_INCOME_RECURRING_EXCLUSIONS.begin(),
                    VARIABLE_INCOME_RECURRING_EXCLUSIONS.end(), [&](std::string_view phrase) {
                        return key.find(phrase) != std::string::npos;
                    })) {
        return;
    }
    const Int128 amount = amount_cents;
    const int index = _month_index(date->year, date->month);
    // Filed before the same-day merge below, so each deposit keeps its own id and amount for the
    // search for singles and pairs.
    in.raw[{direction, index}].push_back(RawEntry{id, date->day, amount, has_word(key, "rent")});

    std::vector<Entry>& entries = in.payees[{key, direction}][index];
    // Deposits of 60000 and 40000 from one payer on one day become one entry of 100000 with two
    // ids, counted as one paycheck. Expenses skip this, so two charges on one day count as two
    // payments.
    if (direction == INCOME) {
        // Several deposits of one payer on one day are one payment split by the bank.
        const auto same_day = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.posted_date == posted.substr(0, 10);
        });
        if (same_day != entries.end()) {
            same_day->amount += amount;
            same_day->ids.push_back(id);
            // Keeps the shortest spelling seen that day. On equal length the first one stays.
            if (text::length(merchant) < text::length(same_day->merchant)) {
                same_day->merchant = merchant;
            }
            return;
        }
    }
    entries.push_back(
        Entry{{id}, posted.substr(0, 10), date->day, merchant, amount, std::string(category_name)});
}

// Loads the reviewed occurrences expected in the year. One counts only while its amount, tolerance
// and direction equal the commitment's present values, so editing a commitment makes its alerts
// appear again. The IS comparison lets two null amounts match, and the left join keeps occurrences
// that have no candidate transaction.
void read_accepted_occurrences(Db& db, int year, Inputs& in) {
    for (const Row& row : db.query(R"sql(
            SELECT r.expected_date AS expected_date, r.reviewed_direction AS direction,
                   c.merchant_pattern AS merchant_pattern, c.name AS name,
                   t.id AS candidate_id, t.merchant AS candidate_merchant,
                   t.notes AS candidate_notes
            FROM recurring_occurrence_reviews AS r
            JOIN recurring_commitments AS c ON c.id = r.commitment_id
            LEFT JOIN transactions AS t ON t.id = r.candidate_transaction_id
            WHERE r.expected_date >= :start AND r.expected_date <= :end
              AND r.reviewed_expected_amount_cents IS c.expected_amount_cents
              AND r.reviewed_tolerance_cents = c.tolerance_cents
              AND r.reviewed_direction = c.direction)sql",
                                   {{":start", format_calendar_date({year, 1, 1})},
                                    {":end", format_calendar_date({year, 12, 31})}})) {
        std::string pattern = row["merchant_pattern"].as_text();
        if (text::trim(pattern).empty()) pattern = row["name"].as_text();
        const std::string candidate_key =
            row["candidate_id"].is_null()
                ? std::string()
                : payee_key(row["candidate_merchant"].as_text(), row["candidate_notes"].as_text());
        const Direction direction = row["direction"].as_text() == "income" ? INCOME : EXPENSE;
        // The first seven characters of the expected date give the YYYY-MM that analyse looks up
        // through the target's key_text.
        in.accepted[{row["expected_date"].as_text().substr(0, 7), direction}].push_back(
            AcceptedOccurrence{std::move(pattern), candidate_key});
    }
}

/// A deposit of any payee, or a same-day pair of them, that may stand in for a paycheck.
struct Candidate {
    // The second slot is a filler 0 for a single deposit, so readers must stop at id_count.
    std::array<std::int64_t, 2> ids{};
    std::size_t id_count = 1;
    int day = 0;
    Int128 amount = 0;
    bool rent = false;  ///< the (joined) payee key holds the word "rent"

    bool shares(const std::set<std::int64_t>& used) const {
        for (std::size_t i = 0; i < id_count; ++i) {
            if (used.count(ids[i]) > 0) return true;
        }
        return false;
    }
};

/// A month's deposits and same-day pairs, each list by day in posting order.
struct MonthCandidates {
    std::vector<Candidate> singles;
    std::vector<Candidate> pairs;
};

/// Built once per month on first use and shared by every payee that month.
using CandidateCache = std::map<int, MonthCandidates>;

// Must not run until all rows are added, since a month is built once and then reused. The returned
// reference survives later insertions because a std::map does not move its nodes.
const MonthCandidates& month_candidates(const Inputs& in, int index, CandidateCache& cache) {
    if (const auto hit = cache.find(index); hit != cache.end()) return hit->second;
    // Inserted before the lookup, so a month without deposits is remembered as empty too.
    MonthCandidates& out = cache[index];
    const auto raw = in.raw.find({INCOME, index});
    if (raw == in.raw.end()) return out;
    for (const RawEntry& e : raw->second) {
        out.singles.push_back(Candidate{{e.id, 0}, 1, e.day, e.amount, e.rent});
    }
    // Entries are in posting order, so one day's deposits sit side by side.
    const auto& singles = out.singles;
    // Pairs each deposit with the later ones of its day, so three deposits give three pairs. The
    // outer loop runs in day order, which leaves the pairs sorted by day as the binary search
    // needs.
    for (std::size_t i = 0; i < singles.size(); ++i) {
        for (std::size_t j = i + 1; j < singles.size() && singles[j].day == singles[i].day; ++j) {
            out.pairs.push_back(Candidate{{singles[i].ids[0], singles[j].ids[0]},
                                          2,
                                          singles[i].day,
                                          singles[i].amount + singles[j].amount,
                                          singles[i].rent || singles[j].rent});
        }
    }
    return out;
}

/*
** How many of the still-missing paychecks the month's other deposits make up: for each due day
** from `from_position` on, the unused candidate nearest in day (within the window), then nearest
** to the typical amount, then of fewer transactions, that reaches the floor. Candidates holding a
** transaction already counted for the payee never stand in.
*/
std::int64_t other_payee_income(const MonthCandidates& month,
                                const std::set<std::int64_t>& counted_ids, bool rent_payee,
                                const std::vector<int>& due_days, std::size_t from_position,
                                Int128 floor, Int128 typical) {
    // Transactions used for an earlier due day, so one deposit cannot fill two gaps, whether alone
    // or as half of a pair.
    std::set<std::int64_t> chosen;
    std::int64_t found = 0;
    for (std::size_t position = from_position; position < due_days.size(); ++position) {
        const int expected = due_days[position];
        const Candidate* best = nullptr;
        // The smaller tuple wins, and the day outranks the amount. For due day 15 and a typical
        // 100000, a single 99000 on day 14 ranks (1, 1000, 1) and beats an exact pair on day 13,
        // which ranks (2, 0, 2).
        auto rank = [&](const Candidate& c) {
            return std::make_tuple(std::abs(c.day - expected),
                                   magnitude(magnitude(c.amount) - typical), c.id_count);
        };
        for (const auto* list : {&month.singles, &month.pairs}) {
            // Jumps to the first candidate inside the window, which includes both ends: due day 15
            // covers days 9 to 21. The window stays within the month's own lists.
            auto it =
                std::lower_bound(list->begin(), list->end(), expected - OTHER_PAYEE_DAY_WINDOW,
                                 [](const Candidate& c, int day) { return c.day < day; });
            for (; it != list->end() && it->day <= expected + OTHER_PAYEE_DAY_WINDOW; ++it) {
                const Candidate& c = *it;
                if (magnitude(c.amount) < floor) continue;
                // A payee with "rent" in its key accepts only deposits that carry the word as
                // well, so ordinary income does not hide a missing rent payment.
                if (rent_payee && !c.rent) continue;
                // Only a strictly better rank replaces the best, so ties keep the earlier
                // candidate, with singles tried before pairs.
                if (best != nullptr && !(rank(c) < rank(*best))) continue;
                if (c.shares(counted_ids) || c.shares(chosen)) continue;
                best = &c;
            }
        }
        // A due day without a match is left missing, and the later ones are still tried.
        if (best == nullptr) continue;
        chosen.insert(best->ids.begin(), best->ids.begin() + best->id_count);
        ++found;
    }
    return found;
}

// The month under test. The as-of day matters only when is_as_of_month is set, because the other
// tested months are already over.
struct Target {
    int year = 0;
    int month = 0;
    int index = 0;
    bool is_as_of_month = false;
    int as_of_day = 0;
    std::string key_text;  ///< YYYY-MM
};

// Reads an index as year times 12 plus the month counted from 0, so 24290 is month 3 of year 2024.
// Stepping over a year end is then plain addition.
int month_of_index(int index) { return index % 12 + 1; }
int year_of_index(int index) { return index / 12; }

// Learns the usual count, days and amount from the reference months, drops payees that are not
// regular enough, then compares the due payments with those found. Each check can end with no
// alert. The substitutes for a missing payment run in sequence, each filling only the gap the one
// before it left.
std::optional<RecurringAlert> analyse(const Inputs& in, CandidateCache& cache,
                                      const std::string& key, Direction direction,
                                      const MonthEntries& months, const Target& target) {
    // Present months: the reference months in which the payee appears, oldest first.
    std::vector<const std::vector<Entry>*> present;
    for (int index = target.index - REFERENCE_MONTHS; index < target.index; ++index) {
        const auto it = months.find(index);
        if (it != months.end() && !it->second.empty()) present.push_back(&it->second);
    }
    if (present.size() < MIN_PRESENT_MONTHS) return std::nullopt;

    // Counts how many present months had each number of entries. Monthly counts of 2, 2, 1, 2 and
    // 3 give an expected count of 2, backed by three months.
    std::map<std::size_t, int> count_frequency;
    for (const auto* entries : present) ++count_frequency[entries->size()];
    std::size_t expected_count = 0;
    int modal_months = 0;
    for (const auto& [count, months_with_count] : count_frequency) {
        // Ascending counts, so a tie keeps the smaller count.
        if (months_with_count > modal_months) {
            expected_count = count;
            modal_months = months_with_count;
        }
    }
    if (modal_months < MIN_MODAL_MONTHS) return std::nullopt;

    std::vector<int> expected_days;
    int largest_span = 0;
    for (std::size_t position = 0; position < expected_count; ++position) {
        std::vector<Int128> days;
        std::vector<int> plain_days;
        // Lines up the first entries of all months, then the second ones, and so on. Months with
        // fewer entries are skipped for that position, and entries beyond the expected count do
        // not affect the days.
        for (const auto* entries : present) {
            if (entries->size() <= position) continue;
            days.push_back((*entries)[position].day);
            plain_days.push_back((*entries)[position].day);
        }
        expected_days.push_back(static_cast<int>(median_half_even(days)));
        // Keeps the widest span over all positions, so a single erratic payment makes the whole
        // schedule unstable.
        largest_span = std::max(largest_span, _circular_day_span(std::move(plain_days)));
    }

    std::vector<const Entry*> reference;
    for (const auto* entries : present) {
        for (const Entry& e : *entries) reference.push_back(&e);
    }
    std::vector<Int128> magnitudes;
    for (const Entry* e : reference) magnitudes.push_back(magnitude(e->amount));
    // Uses every reference entry, including those beyond the expected count, without regard to
    // sign.
    const Int128 typical = median_half_even(magnitudes);

    std::string category = "Income";
    if (direction == EXPENSE) {
        std::vector<std::pair<std::string, int>> tally;  // first-appearance order
        for (const Entry* e : reference) {
            auto it = std::find_if(tally.begin(), tally.end(),
                                   [&](const auto& t) { return t.first == e->category; });
            if (it == tally.end()) {
                tally.emplace_back(e->category, 1);
            } else {
                ++it->second;
            }
        }
        // The tally has a front element because at least four present months each hold an entry.
        // The strict comparison below gives a tie to the category seen first.
        const auto* best = &tally.front();
        for (const auto& t : tally) {
            if (t.second > best->second) best = &t;
        }
        category = best->first;
    }

    const Int128 tolerance =
        std::max(MIN_TOLERANCE_CENTS, divide_half_even(typical * TOLERANCE_PERCENT, 100));
    const bool stable_days = largest_span <= MAX_STABLE_DAY_SPAN;
    // Only expenses must pass these tests. Income goes on with any spread of days or amounts once
    // its monthly count is regular.
    if (direction == EXPENSE) {
        if (is_member(DISCRETIONARY_RECURRING_EXCLUSIONS, category)) return std::nullopt;
        const auto stable_amounts = std::count_if(reference.begin(), reference.end(), [&](auto* e) {
            return magnitude(magnitude(e->amount) - typical) <= tolerance;
        });
        // A share of at least 0.8, compared without division.
        const bool steady_amount =
            static_cast<Int128>(stable_amounts) * 5 >= static_cast<Int128>(reference.size()) * 4;
        // A bill category may vary in amount and fall several times a month. Any other category
        // needs exactly one payment a month and steady amounts, and both routes need stable days.
        const bool bill = is_member(RECURRING_BILL_CATEGORIES, category) && stable_days;
        const bool subscription = expected_count == 1 && steady_amount && stable_days;
        if (!bill && !subscription) return std::nullopt;
    }

    std::vector<int> due_days;
    const int last_day = days_in_month(target.year, target.month);
    for (const int day : expected_days) {
        // In the as-of month a payment is due only after its grace days, capped at the month's
        // end. Day 10 becomes due on the 13th, and day 30 of a 31-day month on the 31st, since the
        // 33rd would never come.
        if (!target.is_as_of_month ||
            target.as_of_day >= std::min(day + DUE_GRACE_DAYS, last_day)) {
            due_days.push_back(day);
        }
    }
    const auto due_count = static_cast<std::int64_t>(due_days.size());
    if (due_count == 0) return std::nullopt;

    // Static because the lambda returns a reference, which must still be valid when the payee has
    // no entries in that month.
    static const std::vector<Entry> NO_ENTRIES;
    auto entries_of = [&](int index) -> const std::vector<Entry>& {
        const auto it = months.find(index);
        return it == months.end() ? NO_ENTRIES : it->second;
    };
    const std::vector<Entry>& current = entries_of(target.index);
    // Cannot go negative: a typical 150 with the least tolerance of 200 gives 0, and then any
    // deposit counts.
    const Int128 floor = std::max<Int128>(0, typical - tolerance);
    std::int64_t actual = 0;
    std::set<std::int64_t> counted_ids;
    for (const Entry& e : current) {
        // A small deposit, such as a refund from the employer, is no paycheck. Its ids stay
        // uncounted, so it may still form part of a same-day pair. Expenses count at any amount.
        if (direction == INCOME && magnitude(e.amount) < floor) continue;
        ++actual;
        counted_ids.insert(e.ids.begin(), e.ids.end());
    }

    // The payee's own payments are taken to cover the earliest due days, so the search starts at
    // position actual, which the condition keeps inside due_days.
    if (direction == INCOME && actual < due_count) {
        actual += other_payee_income(month_candidates(in, target.index, cache), counted_ids,
                                     has_word(key, "rent"), due_days,
                                     static_cast<std::size_t>(actual), floor, typical);
    }
    // A paycheck due in the first three days may have arrived at the end of the month before: days
    // 29 to 31 of a 31-day month. The smallest of the gap, such deposits and such due days is
    // added, so none of them is overdrawn.
    if (direction == INCOME && actual < due_count) {
        const int previous = target.index - 1;
        const int previous_last = days_in_month(year_of_index(previous), month_of_index(previous));
        const auto& before = entries_of(previous);
        const auto late_deposits = std::count_if(before.begin(), before.end(), [&](const Entry& e) {
            return e.day > previous_last - EDGE_DAYS;
        });
        const auto early_days = std::count_if(due_days.begin(), due_days.end(),
                                              [](int day) { return day <= EDGE_DAYS; });
        actual += std::min<std::int64_t>({due_count - actual, late_deposits, early_days});
    }
    // The mirror case for bills: one due from day 27 on may be paid on days 1 to 3 of the next
    // month. This is why the scan reads up to 3 January of the following year.
    if (direction == EXPENSE && actual < due_count) {
        const auto& after = entries_of(target.index + 1);
        const auto early_payments = std::count_if(
            after.begin(), after.end(), [](const Entry& e) { return e.day <= EDGE_DAYS; });
        const auto late_days = std::count_if(due_days.begin(), due_days.end(),
                                             [](int day) { return day >= LATE_FROM_DAY; });
        actual += std::min<std::int64_t>({due_count - actual, early_payments, late_days});
    }
    const std::int64_t missing = std::max<std::int64_t>(0, due_count - actual);
    if (missing == 0) return std::nullopt;

    // One accepted occurrence silences the payee's whole alert for that month and direction,
    // however many payments are missing.
    const auto accepted = in.accepted.find({target.key_text, direction});
    if (accepted != in.accepted.end()) {
        for (const AcceptedOccurrence& occurrence : accepted->second) {
            if (occurrence.candidate_key == key ||
                _merchant_pattern_matches_key(occurrence.pattern, key)) {
                return std::nullopt;
            }
        }
    }

    // Shows the shortest merchant spelling of the reference months. Equal lengths are settled by
    // case-folded order, so the choice does not hang on which came first.
    const Entry* shortest = reference.front();
    std::size_t shortest_length = text::length(shortest->merchant);
    for (const Entry* e : reference) {
        const std::size_t length = text::length(e->merchant);
        if (length < shortest_length ||
            (length == shortest_length &&
             text::casefold(e->merchant) < text::casefold(shortest->merchant))) {
            shortest = e;
            shortest_length = length;
        }
    }

    RecurringAlert alert;
    alert.month = target.key_text;
    alert.month_number = target.month;
    alert.month_name = std::string(month_full_name(target.month));
    alert.merchant = shortest->merchant;
    alert.merchant_key = key;
    alert.kind = direction == INCOME ? "income" : "expense";
    alert.category = category;
    alert.missing_count = missing;
    alert.actual_count = actual;
    alert.expected_count = static_cast<std::int64_t>(expected_count);
    alert.typical_amount_cents = to_cents(typical);
    // With expected days 5 and 20 and one payment found, the alert names day 20.
    const auto first_missing = std::min(static_cast<std::size_t>(actual), expected_days.size() - 1);
    alert.expected_day = expected_days[first_missing];
    return alert;
}

}  // namespace

// The commitment fields appear only when confirmed is set, which analyse does not do for the
// alerts it builds.
nlohmann::json RecurringAlert::to_json() const {
    nlohmann::json out = {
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
    };
    if (confirmed) {
        out["commitment_id"] = confirmed->commitment_id;
        out["confirmed"] = true;
        out["expected_date"] = confirmed->expected_date;
        out["review_month"] = confirmed->review_month;
        out["review_query"] = confirmed->review_query;
        out["candidate_date"] = confirmed->candidate_date;
        // Set to null first so that the key is present even without a candidate. The amount below
        // works the same way.
        out["candidate_transaction_id"] = nullptr;
        if (confirmed->candidate_transaction_id) {
            out["candidate_transaction_id"] = *confirmed->candidate_transaction_id;
        }
        out["candidate_amount_cents"] = nullptr;
        if (confirmed->candidate_amount_cents) {
            out["candidate_amount_cents"] = *confirmed->candidate_amount_cents;
        }
        out["shortfall_cents"] = confirmed->shortfall_cents;
    }
    return out;
}

struct RecurringActivityScan::State {
    int year = 0;
    CalendarDate as_of{};
    std::string analysis_end;
    std::string read_from;
    std::string read_end;
    bool wanted = false;  ///< false for a year after the as-of date: nothing is due yet
    Inputs in;
    PayeeKeys keys;
};

// Throws std::invalid_argument unless the date parses and is exactly ten characters long, which
// also refuses a date followed by a time.
RecurringActivityScan::RecurringActivityScan(int year, std::string_view as_of)
    : state_(std::make_unique<State>()) {
    const auto as_of_date = parse_calendar_date(as_of);
    if (!as_of_date || as_of.size() != 10) {
        throw std::invalid_argument("recurring_activity_alerts needs a YYYY-MM-DD date");
    }
    State& s = *state_;
    s.year = year;
    s.as_of = *as_of_date;
    s.wanted = year <= as_of_date->year;
    const std::string as_of_text = format_calendar_date(*as_of_date);
    // Taking the smaller text gives the earlier date because YYYY-MM-DD sorts by date. The limits
    // below rely on this too.
    s.analysis_end = std::min(format_calendar_date({year, 12, 31}), as_of_text);
    // Nothing before the sixth month ahead of January is ever looked at.
    s.read_from = format_calendar_date({year - 1, 12 - REFERENCE_MONTHS + 1, 1});
    // For year 2024 and as-of date 2024-05-10 the scan reads from 2023-07-01 to 2024-05-10. Once
    // the year is well past, the end is 2025-01-03.
    s.read_end = std::min(format_calendar_date({year + 1, 1, 3}), as_of_text);
}

// Defined here because unique_ptr needs the complete State to delete it, and State is complete
// only in this source.
RecurringActivityScan::~RecurringActivityScan() = default;

const std::string& RecurringActivityScan::read_from() const { return state_->read_from; }
const std::string& RecurringActivityScan::read_end() const { return state_->read_end; }
bool RecurringActivityScan::active() const { return state_->wanted; }

// Ignores rows outside the read range, so a caller may pass a wider set. It does not sort or look
// for duplicates: the caller must hand over counted rows in posting order.
void RecurringActivityScan::add(std::int64_t id, std::string_view posted_date,
                                std::string_view merchant, std::string_view notes,
                                std::int64_t amount_cents, std::string_view category_name,
                                std::string_view kind) {
    State& s = *state_;
    if (!s.wanted || posted_date < std::string_view(s.read_from) ||
        posted_date > std::string_view(s.read_end)) {
        return;
    }
    add_transaction(s.in, s.keys, id, posted_date, merchant, notes, amount_cents, category_name,
                    kind);
}

/*
** Groups the rows handed over by payee key, direction and month in memory, and tests every
** month of the year up to the as-of date against the six months before it.
*/
std::vector<RecurringAlert> RecurringActivityScan::alerts(Db& db) {
    State& s = *state_;
    if (!s.wanted) return {};
    read_accepted_occurrences(db, s.year, s.in);

    std::vector<RecurringAlert> alerts;
    CandidateCache cache;
    for (int month = 1; month <= 12; ++month) {
        // Stops at the first month that begins after the analysis end. The month holding the as-of
        // date is still tested, with only its payments already due.
        if (format_calendar_date({s.year, month, 1}) > s.analysis_end) break;
        Target target;
        target.year = s.year;
        target.month = month;
        target.index = _month_index(s.year, month);
        target.is_as_of_month = s.year == s.as_of.year && month == s.as_of.month;
        target.as_of_day = s.as_of.day;
        target.key_text = format_month_key(s.year, month);
        for (const auto& [payee, months] : s.in.payees) {
            const auto& [key, direction] = payee;
            if (auto alert =
                    analyse(s.in, cache, key, static_cast<Direction>(direction), months, target)) {
                alerts.push_back(std::move(*alert));
            }
        }
    }
    // Folds each merchant name once instead of in every comparison, and sorts light index pairs
    // rather than whole alerts.
    std::vector<std::pair<std::string, std::size_t>> folded;
    folded.reserve(alerts.size());
    for (std::size_t i = 0; i < alerts.size(); ++i) {
        folded.emplace_back(text::casefold(alerts[i].merchant), i);
    }
    // Latest month first, then merchant name. The sort is stable, so equal names within a month
    // keep the payee key order of the map.
    std::stable_sort(folded.begin(), folded.end(), [&](const auto& a, const auto& b) {
        const int month_a = alerts[a.second].month_number;
        const int month_b = alerts[b.second].month_number;
        if (month_a != month_b) return month_a > month_b;
        return a.first < b.first;
    });
    std::vector<RecurringAlert> sorted;
    sorted.reserve(alerts.size());
    // Each index occurs once, so every alert is moved out a single time, after the comparisons
    // that read it are done.
    for (const auto& [fold, i] : folded) sorted.push_back(std::move(alerts[i]));
    return sorted;
}

/*
** Reads the ledger once up to the read end (3 January of the next year, or the as-of date when
** earlier) and scans it.
*/
std::vector<RecurringAlert> recurring_activity_alerts(Db& db, int year, std::string_view as_of) {
    RecurringActivityScan scan(year, as_of);
    // For a year after the as-of date this saves the whole ledger query.
    if (!scan.active()) return {};
    // The unary "+" keeps the planner on the posted-date range rather than the duplicate index,
    // which would walk every counted row of the ledger.
    const std::string sql = std::string(R"sql(
        SELECT t.id, t.posted_date, t.merchant, t.notes, t.amount_cents,
               COALESCE(c.name, 'Uncategorized'), )sql") +
                            std::string(REPORTING_KIND_SQL) + R"sql(
        FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
        WHERE +t.duplicate_of_id IS NULL
          AND t.posted_date >= :read_from AND t.posted_date <= :read_end
        ORDER BY t.posted_date, t.id)sql";
    // The column numbers follow the select list above, and the query's ordering by date and id is
    // what add relies on.
    db.for_each_view(sql, {{":read_from", scan.read_from()}, {":read_end", scan.read_end()}},
                     [&](const RowView& row) {
                         scan.add(row.integer(0), row.text(1), row.text(2), row.text(3),
                                  row.integer(4), row.text(5), row.text(6));
                     });
    return scan.alerts(db);
}

// Takes today's local date as the as-of date, so the result for the current year can change from
// day to day.
std::vector<RecurringAlert> recurring_activity_alerts(Db& db, int year) {
    return recurring_activity_alerts(db, year, format_calendar_date(local_today()));
}

// The shortest stretch of a 31-day circle that holds all the days, found by leaving out the
// largest gap. Days 28, 30, 2 and 5 have gaps of 3, 23, 2 and, across the month edge, 3, so the
// span is 31 minus 23, or 8, not the 28 of a plain difference.
int _circular_day_span(std::vector<int> days) {
    if (days.size() < 2) return 0;
    std::sort(days.begin(), days.end());
    int largest_gap = days.front() + 31 - days.back();
    for (std::size_t i = 1; i < days.size(); ++i) {
        largest_gap = std::max(largest_gap, days[i] - days[i - 1]);
    }
    return 31 - largest_gap;
}

// True when the words of any alternative between bars occur in the key in the same order, other
// words allowed between them. The words "city power" match "city light power" but not "power
// city".
bool _merchant_pattern_matches_key(std::string_view pattern, std::string_view normalized) {
    const auto key_words = words_of(normalized);
    for (const std::string& alternative : text::split(pattern, '|')) {
        // Kept in a local variable because the word views below point into it.
        const std::string alternative_key = ledger::merchant_key(text::trim(alternative));
        const auto wanted = words_of(alternative_key);
        // A blank alternative, as after a trailing bar, would otherwise count as fully matched and
        // fit every payee.
        if (wanted.empty()) continue;
        std::size_t next = 0;
        for (const auto word : key_words) {
            if (next < wanted.size() && word == wanted[next]) ++next;
        }
        if (next == wanted.size()) return true;
    }
    return false;
}

}  // namespace quorvanta::insights
