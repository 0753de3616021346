/*
 * Estimates yearly retirement contributions, in cents, from two independent sources: payroll rows
 * and reconciled statements. Each path checks that its newest row is recent enough, scales the
 * amounts to a year and words a description of its method; either may yield nothing. The entry
 * point runs both against the same date and keeps one result whole, without blending them. On the
 * payroll path at most one paycheck per employer is converted and the results are summed, so
 * concurrent jobs give a combined figure.
 */
#include "planning/evidence/contribution_evidence.hpp"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/rounding.hpp"
#include "core/text.hpp"
#include "planning/evidence/payroll_records.hpp"

namespace quorvanta::planning {

namespace {

using std::chrono::sys_days;

/// Paychecks paid this many days before the newest one still belong to the same pay run.
constexpr int SAME_PAY_RUN_DAYS = 45;

// Negative when the second date is the earlier one. Callers add 1 where both end days count.
std::int64_t days_between(sys_days from, sys_days to) { return (to - from).count(); }

// Multiplies before dividing, in 128 bits so the product cannot overflow, and rounds ties to even:
// 300000 cents over 90 days is 109500000 / 90, giving 1216667. The divisor must not be zero; both
// callers clamp it to at least 1.
std::int64_t annualised(std::int64_t cents, std::int64_t days) {
    return static_cast<std::int64_t>(divide_half_even(Int128(cents) * 365, days));
}

std::optional<sys_days> date_of(const Value& value) {
    if (value.is_null()) return std::nullopt;
    return dates::parse(value.as_text());
}

// Two paychecks whose four period dates are all given and whose periods share a day.
bool periods_overlap(const Row& a, const Row& b) {
    const auto a_start = date_of(a["period_start"]), a_end = date_of(a["period_end"]);
    const auto b_start = date_of(b["period_start"]), b_end = date_of(b["period_end"]);
    if (!a_start || !a_end || !b_start || !b_end) return false;
    // Both ends are inclusive: 1-14 March overlaps 14-27 March but not 15-28 March.
    return *a_start <= *b_end && *b_start <= *a_end;
}

// One employer's share of the payroll estimate, already scaled to a year; the method text ends up
// in the record's source.
struct Part {
    std::int64_t employee = 0;
    std::int64_t employer = 0;
    std::string method;
    std::string pay_date;
};

// One paycheck's yearly contributions, or none for an "other" frequency without year-to-date
// totals.
std::optional<Part> paycheck_part(const Row& paycheck) {
    const Value& ytd_employee = paycheck["ytd_employee_retirement_cents"];
    const Value& ytd_match = paycheck["ytd_employer_match_cents"];
    const Value& ytd_other = paycheck["ytd_employer_other_cents"];
    const std::string pay_date = paycheck.text("pay_date");
    // Year-to-date totals are used only when all three are present. A zero counts as present,
    // while a single null sends the row to the per-period estimate.
    if (!ytd_employee.is_null() && !ytd_match.is_null() && !ytd_other.is_null()) {
        // Relies on paycheck_evidence having skipped rows whose pay date does not parse.
        const auto day = *dates::parse(pay_date);
        const std::chrono::year_month_day ymd(day);
        const sys_days first =
            std::chrono::year_month_day(ymd.year(), std::chrono::January, std::chrono::day(1));
        // The pay day itself counts: 31 March in a common year gives 90 days, and 1 January gives
        // 1.
        const std::int64_t elapsed = std::max<std::int64_t>(1, days_between(first, day) + 1);
        return Part{annualised(ytd_employee.as_int(), elapsed),
                    annualised(ytd_match.as_int() + ytd_other.as_int(), elapsed),
                    "paycheck YTD totals", pay_date};
    }
    const auto periods = pay_periods_per_year(paycheck.text("pay_frequency"));
    if (!periods) return std::nullopt;
    return Part{
        paycheck.integer("employee_retirement_cents") * *periods,
        (paycheck.integer("employer_match_cents") + paycheck.integer("employer_other_cents")) *
            *periods,
        "paycheck × " + std::to_string(*periods) + " pay periods", pay_date};
}

std::optional<ContributionEvidenceRecord> paycheck_evidence(Db& db, sys_days today) {
    const std::vector<Row> paychecks =
        db.query("SELECT * FROM payroll_records ORDER BY pay_date DESC, id DESC");
    if (paychecks.empty()) return std::nullopt;
    const Row& newest = paychecks.front();
    const auto newest_date = dates::parse(newest.text("pay_date"));
    if (!newest_date) return std::nullopt;
    const std::int64_t newest_age = days_between(*newest_date, today);
    // A pay date after today makes the age negative, so the first test allows a limited grace into
    // the future. If the newest row fails, the payroll path ends without trying older rows.
    if (newest_age < -CURRENT_PAYROLL_FUTURE_GRACE_DAYS ||
        newest_age > CURRENT_PAYROLL_MAX_AGE_DAYS) {
        return std::nullopt;
    }
    const std::string newest_employer = text::casefold(text::trim(newest.text("employer")));

    std::set<std::string> employers_taken;
    std::vector<Part> parts;
    // Rows run newest first, so the first one to pass these tests stands for its employer.
    for (const Row& paycheck : paychecks) {
        const std::string employer = text::casefold(text::trim(paycheck.text("employer")));
        if (employers_taken.contains(employer)) continue;
        const auto paid = dates::parse(paycheck.text("pay_date"));
        if (!paid) continue;
        const std::int64_t before_newest = days_between(*paid, *newest_date);
        if (before_newest < 0 || before_newest > SAME_PAY_RUN_DAYS) continue;
        if (days_between(*paid, today) > CURRENT_PAYROLL_MAX_AGE_DAYS) continue;
        // Another employer counts only if its pay period overlaps the newest paycheck's, which
        // keeps a job that ended before the current one began from being added on top.
        if (employer != newest_employer && !periods_overlap(paycheck, newest)) continue;
        // Marked before conversion, so an employer whose chosen paycheck yields no estimate is
        // left out rather than represented by an older one.
        employers_taken.insert(employer);
        if (auto part = paycheck_part(paycheck)) parts.push_back(std::move(*part));
    }
    if (parts.empty()) return std::nullopt;

    ContributionEvidenceRecord record;
    std::set<std::string> methods;
    for (const Part& part : parts) {
        record.employee_cents += part.employee;
        record.employer_cents += part.employer;
        // Compared as text, which relies on stored dates sorting chronologically.
        record.as_of = std::max(record.as_of, part.pay_date);
        methods.insert(part.method);
    }
    record.annual_cents = record.employee_cents + record.employer_cents;
    record.employer_count = static_cast<std::int64_t>(parts.size());
    const std::string count = std::to_string(parts.size());
    // One employer gives, say, "latest paycheck YTD totals". Several employers name the method
    // only if they share it; differing pay-period counts already make the methods differ.
    if (parts.size() == 1) {
        record.source = "latest " + parts.front().method;
    } else if (methods.size() == 1) {
        record.source =
            "latest overlapping-employer " + *methods.begin() + " (" + count + " employers)";
    } else {
        record.source = "latest overlapping-employer payroll evidence (" + count + " employers)";
    }
    return record;
}

std::optional<ContributionEvidenceRecord> statement_evidence(Db& db, sys_days today) {
    const auto statement = db.query_one(R"sql(
        SELECT * FROM retirement_statement_records WHERE status = 'reconciled'
        ORDER BY period_end DESC, id DESC LIMIT 1)sql");
    if (!statement) return std::nullopt;
    const auto start = dates::parse(statement->text("period_start"));
    const auto end = dates::parse(statement->text("period_end"));
    if (!start || !end) return std::nullopt;
    const std::int64_t age = days_between(*end, today);
    if (age < -CURRENT_RETIREMENT_STATEMENT_FUTURE_GRACE_DAYS ||
        age > CURRENT_RETIREMENT_STATEMENT_MAX_AGE_DAYS) {
        return std::nullopt;
    }
    const std::int64_t days = std::max<std::int64_t>(1, days_between(*start, *end) + 1);
    const std::int64_t employee = statement->integer("employee_contribution_cents");
    const std::int64_t employer =
        statement->integer("employer_match_cents") + statement->integer("employer_other_cents");
    ContributionEvidenceRecord record;
    // The total is annualised from the sum, not added up from rounded parts: 100 and 100 cents
    // over 200 days give 182 each but 365 together.
    record.annual_cents = annualised(employee + employer, days);
    record.employee_cents = annualised(employee, days);
    record.employer_cents = annualised(employer, days);
    record.source = "latest reconciled retirement statement";
    record.as_of = statement->text("period_end");
    return record;
}

}  // namespace

nlohmann::json ContributionEvidenceRecord::to_json() const {
    nlohmann::json out = {{"annual_cents", annual_cents},
                          {"employee_cents", employee_cents},
                          {"employer_cents", employer_cents},
                          {"source", source},
                          {"as_of", as_of}};
    // Set only by payroll evidence, so the key is absent for a statement.
    if (employer_count) out["employer_count"] = *employer_count;
    return out;
}

std::optional<ContributionEvidenceRecord> annual_retirement_contribution_evidence(Db& db) {
    const sys_days today = *dates::parse(clock::local_date(clock::now()));
    auto paychecks = paycheck_evidence(db, today);
    auto statement = statement_evidence(db, today);
    // The later as_of wins and a tie goes to the paychecks. If neither source qualifies, the empty
    // statement result is returned.
    if (paychecks && (!statement || paychecks->as_of >= statement->as_of)) return paychecks;
    return statement;
}

}  // namespace quorvanta::planning
