/*
 * Turns the raw text of an evidence form or CSV row into trimmed strings and cents, checks account
 * ids against the investment kinds, and writes cents back as text for sentences. A missing field
 * takes the same path as a blank one, so callers need not test for presence first.
 */
#include "planning/evidence/evidence_fields.hpp"

#include "core/money.hpp"
#include "core/text.hpp"
#include "shell/filters.hpp"

namespace quorvanta::planning {

std::string field_text(const EvidenceValues& values, std::string_view name) {
    const auto found = values.find(name);
    return found == values.end() ? std::string() : text::trim(found->second);
}

std::optional<std::int64_t> field_cents(const EvidenceValues& values, std::string_view name,
                                        bool allow_blank) {
    const auto found = values.find(name);
    if (found == values.end()) return parse_money_cents(std::nullopt, allow_blank);
    return parse_money_cents(std::string_view(found->second), allow_blank);
}

bool is_active_investment_account(Db& db, std::int64_t account_id) {
    const auto kind =
        db.scalar("SELECT kind FROM accounts WHERE id = :id AND active = 1", {{":id", account_id}})
            .opt_text();
    if (!kind) return false;
    for (const auto allowed : INVESTMENT_ACCOUNT_KINDS) {
        if (*kind == allowed) return true;
    }
    return false;
}

// Widens to 128 bits before negating, because the smallest 64-bit value has no positive
// counterpart. -123456 becomes "$1,234.56" in the filter and "1,234.56" once its first character
// is dropped.
std::string dollars_text(std::int64_t cents) {
    // The money filter writes "$1,234.56"; the sentences put their own dollar sign first.
    const Int128 magnitude = cents < 0 ? -Int128(cents) : Int128(cents);
    return filters::money(magnitude).substr(1);
}

}  // namespace quorvanta::planning
