/*
 * Decides which account kinds count as investments or loan detail, and records, deletes and
 * summarises external flows. Input is checked in full before the insert, and the signed amount
 * stored here is what the performance calculation later sums. Adding and deleting each leave an
 * audit entry in the caller's open transaction.
 */
#include "ledger/investments/investments.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

// Only the argument is trimmed and folded, so entries in the lists must already be lower case and
// without blanks to be found.
template <std::size_t N>
bool folded_member(const std::array<std::string_view, N>& kinds, std::string_view kind) {
    const std::string folded = text::casefold(text::trim(kind));
    return std::find(kinds.begin(), kinds.end(), folded) != kinds.end();
}

}  // namespace

bool is_investment_account_kind(std::string_view kind) {
    return folded_member(INVESTMENT_ACCOUNT_KINDS, kind);
}

bool is_liability_detail_account_kind(std::string_view kind) {
    return folded_member(LIABILITY_DETAIL_ACCOUNT_KINDS, kind);
}

std::int64_t add_external_flow(Db& db, std::int64_t account_id, const ExternalFlowInput& input) {
    // An empty type falls back to a contribution; other text is compared exactly, so "Fee" is
    // refused.
    const std::string flow_type = input.flow_type.empty() ? "contribution" : input.flow_type;
    if (std::find(EXTERNAL_FLOW_TYPES.begin(), EXTERNAL_FLOW_TYPES.end(), flow_type) ==
        EXTERNAL_FLOW_TYPES.end()) {
        throw ValidationError("Choose a valid flow type.");
    }
    // Blank is not allowed here, and the parser reports unusable text by throwing, so the result
    // is dereferenced directly.
    const std::int64_t typed = *parse_money_cents(input.amount, /*allow_blank=*/false);
    if (typed == 0) throw ValidationError("Enter a flow amount other than zero.");
    // The flow type, not the typed sign, decides the direction: both "250.00" and "-250.00" are
    // stored as 25000 for a contribution and as -25000 for a withdrawal.
    const std::int64_t magnitude = typed < 0 ? -typed : typed;
    const std::int64_t amount = flow_type == "withdrawal" ? -magnitude : magnitude;
    const std::string date = text::trim(input.effective_date);
    if (!dates::is_valid(date)) throw ValidationError("Choose a valid flow date.");
    if (db.scalar("SELECT 1 FROM accounts WHERE id = :id", {{":id", account_id}}).is_null()) {
        throw ValidationError("That account no longer exists.");
    }
    db.execute(R"sql(
        INSERT INTO account_external_flows (account_id, effective_date, amount_cents, flow_type,
                                            notes)
        VALUES (:account, :date, :amount, :type, :notes))sql",
               {{":account", account_id},
                {":date", date},
                {":amount", amount},
                {":type", flow_type},
                {":notes", text::trim(input.notes)}});
    // Taken before the audit call, whose own insert could otherwise change the last row id.
    const std::int64_t id = db.last_insert_rowid();
    record_audit(db, "account_external_flow", id, "created", std::nullopt,
                 nlohmann::json{{"account_id", account_id},
                                {"effective_date", date},
                                {"amount_cents", amount},
                                {"flow_type", flow_type}});
    return id;
}

bool delete_external_flow(Db& db, std::int64_t flow_id) {
    // The full row is read before the DELETE so that the audit can keep it. A generated flow
    // removed this way is created again by the next investment normalisation if its date still has
    // a positive net.
    const auto row =
        db.query_one("SELECT * FROM account_external_flows WHERE id = :id", {{":id", flow_id}});
    if (!row) return false;
    db.execute("DELETE FROM account_external_flows WHERE id = :id", {{":id", flow_id}});
    record_audit(db, "account_external_flow", flow_id, "deleted", row_json(*row));
    return true;
}

std::vector<Row> flow_accounts(Db& db) {
    std::vector<Row> out;
    for (auto& row : db.query(R"sql(
            SELECT id, name, kind, include_in_retirement FROM accounts WHERE active = 1
            ORDER BY display_order, name COLLATE NOCASE, id)sql")) {
        // Filtered here and not in SQL so that the same trimming and folding of kinds applies as
        // elsewhere. A retirement account qualifies whatever its kind.
        if (row.integer("include_in_retirement") == 1 ||
            is_investment_account_kind(row.text("kind"))) {
            out.push_back(std::move(row));
        }
    }
    return out;
}

ContributionFlowSummary contribution_flows_in_year(Db& db, int year) {
    const std::string first = std::to_string(year) + "-01-01";
    const std::string last = std::to_string(year) + "-12-31";
    // An aggregate without GROUP BY returns exactly one row even when no flow matches, so the
    // dereference holds; COALESCE then turns the NULL maximum into an empty date.
    const Row row = *db.query_one(R"sql(
        SELECT COUNT(*) AS n, COALESCE(MAX(effective_date), '') AS latest
        FROM account_external_flows
        WHERE flow_type IN ('contribution', 'withdrawal')
          AND effective_date BETWEEN :first AND :last)sql",
                                  {{":first", first}, {":last", last}});
    return {row.integer("n"), row["latest"].as_text()};
}

}  // namespace quorvanta::ledger
