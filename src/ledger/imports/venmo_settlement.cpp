// The bank side of a Venmo payment or cash-out is only the settlement of activity that the
// Venmo statement already itemises; counting both would count the money twice.

#include "ledger/imports/venmo_settlement.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/imports/import_support.hpp"
#include "ledger/transactions/transaction_events.hpp"
#include "ledger/transactions/transaction_updates.hpp"

namespace quorvanta::ledger::import_detail {

namespace {

constexpr std::int64_t MAX_SETTLEMENT_DAYS = 4;

struct NativeRow {
    std::int64_t id = 0;
    std::int64_t day = 0;
    std::int64_t amount_cents = 0;
    bool transfer = false;
    std::optional<std::int64_t> duplicate_of_id;
};

enum class Settlement { NONE, PAYMENT, CASHOUT };

Settlement settlement_kind(const Row& row) {
    const std::string description =
        text::upper(description_text(row.text("raw_description"), row.text("merchant")));
    if (description.find("VENMO DES:CASHOUT") != std::string::npos) return Settlement::CASHOUT;
    if (description.find("VENMO DES:PAYMENT") != std::string::npos) return Settlement::PAYMENT;
    return Settlement::NONE;
}

}  // namespace

/*
** Native rows are every "venmo:" row, soft duplicates included; bank rows are counted rows of
** other sources that mention a Venmo settlement and are not yet excluded transfers. Each native
** row explains at most one bank row: the nearest within four days, ties to the lower id.
*/
void reconcile_venmo_settlements(Db& db) {
    std::vector<NativeRow> natives;
    for (const auto& row : db.query(R"sql(
            SELECT id, posted_date, amount_cents, reporting_kind, duplicate_of_id
            FROM transactions WHERE substr(source, 1, 6) = 'venmo:'
            ORDER BY posted_date, id)sql")) {
        natives.push_back({row.integer("id"), day_number(row.text("posted_date")),
                           row.integer("amount_cents"), row.text("reporting_kind") == "transfer",
                           row["duplicate_of_id"].opt_int()});
    }
    if (natives.empty()) return;

    // LIKE folds ASCII letters only; the exact test on the upper-cased text follows.
    const auto bank_rows = db.query(R"sql(
        SELECT id, posted_date, amount_cents, merchant, raw_description
        FROM transactions
        WHERE duplicate_of_id IS NULL
          AND substr(source, 1, 6) <> 'venmo:'
          AND (raw_description LIKE '%venmo des:%' OR merchant LIKE '%venmo des:%')
          AND NOT (excluded_from_reports = 1 AND reporting_kind = 'transfer')
        ORDER BY posted_date, id)sql");

    std::unordered_set<std::int64_t> used;
    std::optional<std::int64_t> transfers_category;
    bool transfers_looked_up = false;
    for (const auto& bank : bank_rows) {
        const Settlement kind = settlement_kind(bank);
        if (kind == Settlement::NONE) continue;
        const std::int64_t bank_id = bank.integer("id");
        const std::int64_t bank_day = day_number(bank.text("posted_date"));
        const std::int64_t bank_amount = bank.integer("amount_cents");

        const NativeRow* best = nullptr;
        std::int64_t best_distance = 0;
        for (const NativeRow& native : natives) {
            if (used.contains(native.id) || native.duplicate_of_id == bank_id) continue;
            const bool fits =
                kind == Settlement::CASHOUT
                    ? native.transfer && std::llabs(native.amount_cents) == std::llabs(bank_amount)
                    : !native.transfer && native.amount_cents == bank_amount;
            if (!fits) continue;
            const std::int64_t distance = std::llabs(native.day - bank_day);
            if (distance > MAX_SETTLEMENT_DAYS) continue;
            if (best == nullptr || distance < best_distance ||
                (distance == best_distance && native.id < best->id)) {
                best = &native;
                best_distance = distance;
            }
        }
        if (best == nullptr) continue;
        used.insert(best->id);

        if (!transfers_looked_up) {
            transfers_category = ledger::get_or_create_category(db, "Transfers");
            transfers_looked_up = true;
        }
        classify_transaction(db, bank_id, transfers_category, "transfer",
                             /*excluded_from_reports=*/true);
        if (!has_reconciliation_event(db, bank_id, "venmo_settlement_excluded")) {
            record_reconciliation_event(
                db, bank_id, "venmo_settlement_excluded", 100,
                "Excluded bank-side Venmo settlement; native detail transaction " +
                    std::to_string(best->id) + " is authoritative");
        }
    }
}

}  // namespace quorvanta::ledger::import_detail
