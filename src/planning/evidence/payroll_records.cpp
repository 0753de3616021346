/*
 * Turns the text fields of a pay statement into one stored paycheck per employer and pay date, and
 * removes such paychecks again. Saving first validates the fields and collects them as named SQL
 * parameters, then reads the row about to be replaced, upserts, and audits the old and new rows. A
 * validation failure throws before the first write, so it leaves nothing half saved. Both saving
 * and deleting read the old row before changing it, because the audit entry needs its contents.
 */
#include "planning/evidence/payroll_records.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "shell/audit.hpp"
#include "shell/route_helpers.hpp"

namespace quorvanta::planning {

namespace {

// Used for every amount, whether or not it may be blank, so the message does not name the field at
// fault.
constexpr const char* NEGATIVE_AMOUNT = "Pay and contribution amounts cannot be negative.";

/// Money fields that may stay blank (no value), in the order they are read.
constexpr std::array<std::string_view, 7> OPTIONAL_AMOUNTS = {
    "retirement_eligible_pay", "taxes",
    "other_deductions",        "net_pay",
    "ytd_employee_retirement", "ytd_employer_match",
    "ytd_employer_other"};
/// Money fields whose blank means 0.
constexpr std::array<std::string_view, 4> REQUIRED_AMOUNTS = {"gross_pay", "employee_retirement",
                                                              "employer_match", "employer_other"};
// Each name serves both as the form field and, with a colon in front, as the SQL placeholder, so
// renaming one means changing the statement in save_payroll_record too.
constexpr std::array<std::string_view, 2> PERCENTAGES = {"employee_election_percent",
                                                         "employer_match_cap_percent"};

// Blank means no date and is stored as null; text that is present but not a valid date is an error
// and is not dropped silently.
std::optional<std::string> optional_date(const EvidenceValues& values, std::string_view name) {
    const std::string text = field_text(values, name);
    if (text.empty()) return std::nullopt;
    if (!dates::is_valid(text)) throw ValidationError("Use valid calendar dates.");
    return text;
}

std::optional<double> percentage(const EvidenceValues& values, std::string_view name) {
    const std::string text = field_text(values, name);
    if (text.empty()) return std::nullopt;
    const auto number = Decimal::parse(text);
    // The finite test is needed ahead of the range test: a NaN compares false with both 0 and 100
    // and would pass it.
    if (!number || !number->is_finite()) {
        throw ValidationError("Contribution percentages must be numbers.");
    }
    const double value = std::stod(number->to_string());
    // Both ends are allowed, and the number is kept as a percentage and not as a fraction: "6" is
    // stored as 6, not 0.06.
    if (value < 0 || value > 100) {
        throw ValidationError("Contribution percentages must be between 0 and 100.");
    }
    return value;
}

// Gives no value for an unknown id, which delete_payroll_record uses as its test for existence.
std::optional<Row> payroll_row(Db& db, std::int64_t id) {
    return db.query_one("SELECT * FROM payroll_records WHERE id = :id", {{":id", id}});
}

}  // namespace

// Scans the small table in order. "biweekly" gives 26, while "other" matches an entry that has no
// count and so returns the same empty result as a key that is not listed.
std::optional<std::int64_t> pay_periods_per_year(std::string_view key) {
    for (const PayFrequency& frequency : PAY_FREQUENCIES) {
        if (frequency.key == key) return frequency.periods;
    }
    return std::nullopt;
}

std::int64_t save_payroll_record(Db& db, const EvidenceValues& values) {
    const std::string employer = field_text(values, "employer");
    if (employer.empty()) throw ValidationError("Enter the employer name.");
    const std::string pay_date = field_text(values, "pay_date");
    // Invalid text and missing text get different messages. Unlike the period dates, the pay date
    // is mandatory, because it is half of the key that identifies a paycheck.
    if (!pay_date.empty() && !dates::is_valid(pay_date)) {
        throw ValidationError("Use valid calendar dates.");
    }
    if (pay_date.empty()) throw ValidationError("Choose the pay date.");
    const auto period_start = optional_date(values, "period_start");
    const auto period_end = optional_date(values, "period_end");
    // Dates are compared as text, which relies on the accepted form sorting in calendar order, as
    // YYYY-MM-DD does. Equal dates pass, so a one-day period is allowed, and a period with only
    // one end given is not checked.
    if (period_start && period_end && *period_start > *period_end) {
        throw ValidationError("Pay-period end cannot precede its start.");
    }
    std::string frequency = field_text(values, "pay_frequency");
    if (frequency.empty()) frequency = "biweekly";
    bool known_frequency = false;
    // Looks at the keys directly instead of calling pay_periods_per_year, whose empty result for
    // "other" would look the same as an unknown frequency.
    for (const PayFrequency& entry : PAY_FREQUENCIES) known_frequency |= entry.key == frequency;
    if (!known_frequency) throw ValidationError("Choose a valid pay frequency.");

    Params params = {{":employer", employer},
                     {":pay_date", pay_date},
                     {":period_start", period_start},
                     {":period_end", period_end},
                     {":pay_frequency", frequency}};
    // Adds one amount under a placeholder derived from its name: "gross_pay" becomes
    // ":gross_pay_cents", which must appear in the INSERT below. The field is always read with
    // blanks permitted; allow_blank then decides whether a blank stays null or becomes 0. Zero is
    // accepted and negative amounts throw.
    const auto add_amount = [&](std::string_view name, bool allow_blank) {
        auto cents = field_cents(values, name, /*allow_blank=*/true);
        if (!cents && !allow_blank) cents = 0;
        if (cents && *cents < 0) throw ValidationError(NEGATIVE_AMOUNT);
        params.emplace_back(":" + std::string(name) + "_cents", cents);
    };
    for (const auto name : OPTIONAL_AMOUNTS) add_amount(name, true);
    for (const auto name : REQUIRED_AMOUNTS) add_amount(name, false);

    // A blank account is stored as null. Text that is present must parse as a whole number and
    // name an active investment account, so a mistyped id is refused and not treated as blank.
    std::optional<std::int64_t> account_id;
    if (const std::string account = field_text(values, "contribution_account_id");
        !account.empty()) {
        account_id = parse_whole_number(account);
        if (!account_id || !is_active_investment_account(db, *account_id)) {
            throw ValidationError("Choose an active investment account.");
        }
    }
    params.emplace_back(":contribution_account_id", account_id);
    for (const auto name : PERCENTAGES) {
        params.emplace_back(":" + std::string(name), percentage(values, name));
    }
    std::string source = field_text(values, "source");
    if (source.empty()) source = "manual pay statement";
    params.emplace_back(":source", source);
    params.emplace_back(":notes", field_text(values, "notes"));
    // One timestamp fills both created_at and updated_at, so the two are equal on a new row.
    params.emplace_back(":now", clock::sql_timestamp(clock::now()));

    // Must run before the upsert, which overwrites the old values. The result later decides
    // between "created" and "updated", supplies the audit's old state and gives the id of an
    // existing row.
    const auto before = db.query_one(
        "SELECT * FROM payroll_records WHERE employer = :employer AND pay_date = :pay_date",
        {{":employer", employer}, {":pay_date", pay_date}});
    // The conflict target needs a unique constraint on employer and pay_date. On a conflict the
    // row keeps its id and created_at, as neither is in the update list. The other columns are
    // replaced outright and not merged: saving again with taxes left blank sets a stored tax
    // amount back to null.
    db.execute(R"sql(
        INSERT INTO payroll_records (
            employer, pay_date, period_start, period_end, pay_frequency, gross_pay_cents,
            retirement_eligible_pay_cents, employee_retirement_cents, employer_match_cents,
            employer_other_cents, taxes_cents, other_deductions_cents, net_pay_cents,
            ytd_employee_retirement_cents, ytd_employer_match_cents, ytd_employer_other_cents,
            employee_election_percent, employer_match_cap_percent, contribution_account_id,
            source, notes, created_at, updated_at)
        VALUES (
            :employer, :pay_date, :period_start, :period_end, :pay_frequency, :gross_pay_cents,
            :retirement_eligible_pay_cents, :employee_retirement_cents, :employer_match_cents,
            :employer_other_cents, :taxes_cents, :other_deductions_cents, :net_pay_cents,
            :ytd_employee_retirement_cents, :ytd_employer_match_cents, :ytd_employer_other_cents,
            :employee_election_percent, :employer_match_cap_percent, :contribution_account_id,
            :source, :notes, :now, :now)
        ON CONFLICT (employer, pay_date) DO UPDATE SET
            period_start = excluded.period_start,
            period_end = excluded.period_end,
            pay_frequency = excluded.pay_frequency,
            gross_pay_cents = excluded.gross_pay_cents,
            retirement_eligible_pay_cents = excluded.retirement_eligible_pay_cents,
            employee_retirement_cents = excluded.employee_retirement_cents,
            employer_match_cents = excluded.employer_match_cents,
            employer_other_cents = excluded.employer_other_cents,
            taxes_cents = excluded.taxes_cents,
            other_deductions_cents = excluded.other_deductions_cents,
            net_pay_cents = excluded.net_pay_cents,
            ytd_employee_retirement_cents = excluded.ytd_employee_retirement_cents,
            ytd_employer_match_cents = excluded.ytd_employer_match_cents,
            ytd_employer_other_cents = excluded.ytd_employer_other_cents,
            employee_election_percent = excluded.employee_election_percent,
            employer_match_cap_percent = excluded.employer_match_cap_percent,
            contribution_account_id = excluded.contribution_account_id,
            source = excluded.source,
            notes = excluded.notes,
            updated_at = excluded.updated_at)sql",
               params);
    // An existing row keeps its id through the upsert, so it can be reused. A new row is found by
    // the same employer and pay date that were just written.
    const std::int64_t id =
        before ? before->integer("id")
               : db.scalar("SELECT id FROM payroll_records WHERE employer = :e AND pay_date = :d",
                           {{":e", employer}, {":d", pay_date}})
                     .as_int();
    // The new state is read back from the table, so the audit shows what was stored and not what
    // was typed. The dereference relies on the row having just been written.
    record_audit(db, "payroll_record", id, before ? "updated" : "created",
                 before ? std::optional<nlohmann::json>(row_json(*before)) : std::nullopt,
                 row_json(*payroll_row(db, id)));
    return id;
}

bool delete_payroll_record(Db& db, std::int64_t record_id) {
    const auto before = payroll_row(db, record_id);
    // An unknown id returns before the DELETE and the audit call, so no "deleted" entry is written
    // for a paycheck that was not there.
    if (!before) return false;
    db.execute("DELETE FROM payroll_records WHERE id = :id", {{":id", record_id}});
    record_audit(db, "payroll_record", record_id, "deleted", row_json(*before));
    return true;
}

}  // namespace quorvanta::planning
