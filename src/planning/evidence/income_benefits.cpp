/*
 * Gathers stored paychecks and statements into one JSON object, derives contribution percentages
 * for the newest paycheck and attaches the yearly contribution evidence. The newest paycheck is
 * simply the first row of the sorted query, so the percentages depend on that ordering.
 */
#include "planning/evidence/income_benefits.hpp"

#include "core/row_json.hpp"
#include "planning/evidence/contribution_evidence.hpp"

namespace quorvanta::planning {

namespace {

nlohmann::json rows_json(const std::vector<Row>& rows) {
    nlohmann::json list = nlohmann::json::array();
    for (const Row& row : rows) list.push_back(row_json(row));
    return list;
}

}  // namespace

nlohmann::json income_benefits_summary(Db& db) {
    nlohmann::json paychecks = rows_json(db.query(R"sql(
        SELECT p.*, a.name AS contribution_account_name
        FROM payroll_records AS p LEFT JOIN accounts AS a ON a.id = p.contribution_account_id
        ORDER BY p.pay_date DESC, p.id DESC)sql"));
    nlohmann::json statements = rows_json(db.query(R"sql(
        SELECT s.*, a.name AS account_name
        FROM retirement_statement_records AS s JOIN accounts AS a ON a.id = s.account_id
        ORDER BY s.period_end DESC, s.id DESC)sql"));

    nlohmann::json latest = nullptr;
    if (!paychecks.empty()) {
        // A copy, so the derived percentages appear only here and not on the same paycheck in the
        // full list.
        latest = paychecks.front();
        const auto& eligible_value = latest["retirement_eligible_pay_cents"];
        std::int64_t eligible = eligible_value.is_number() ? eligible_value.get<std::int64_t>() : 0;
        // A null or zero eligible pay falls back to gross pay; if that is zero too, the
        // percentages become null instead of dividing by zero.
        if (eligible == 0) eligible = latest["gross_pay_cents"].get<std::int64_t>();
        const auto percent = [&](const char* member) {
            if (eligible == 0) return nlohmann::json(nullptr);
            // With 500.00 contributed from 5,000.00 of eligible pay, 50000 * 100.0 / 500000 gives
            // 10.0, a percentage and not a fraction.
            return nlohmann::json(static_cast<double>(latest[member].get<std::int64_t>()) * 100.0 /
                                  static_cast<double>(eligible));
        };
        latest["derived_employee_percent"] = percent("employee_retirement_cents");
        latest["derived_match_percent"] = percent("employer_match_cents");
    }
    const auto evidence = annual_retirement_contribution_evidence(db);
    return {{"payroll_records", std::move(paychecks)},
            {"statement_records", std::move(statements)},
            {"latest_payroll", std::move(latest)},
            {"annual_evidence", evidence ? evidence->to_json() : nlohmann::json(nullptr)}};
}

}  // namespace quorvanta::planning
