// Fuzzes the statement-history readers: every input is read both as a history export (JSON in
// any Unicode encoding) and, when it is UTF-8, as the text of a Discover statement. Whatever is
// accepted must be a statement the import could save.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/statements/discover_text.hpp"
#include "ledger/statements/history_json.hpp"

namespace {

using quorvanta::ledger::Statement;

void check(const Statement& s) {
    using namespace quorvanta;
    const auto start = dates::parse(s.period_start);
    const auto end = dates::parse(s.period_end);
    if (!start || !end || *end < *start || (*end - *start).count() > ledger::MAX_PERIOD_DAYS) {
        std::abort();
    }
    const auto in_range = [](std::int64_t cents) {
        return cents >= 0 && cents <= ledger::MAX_BALANCE_CENTS;
    };
    if (!in_range(s.opening_balance_cents) || !in_range(s.closing_balance_cents)) std::abort();
    if (s.currency != "USD" || (s.balance_side != "asset" && s.balance_side != "liability")) {
        std::abort();
    }
    if (s.institution.empty() || text::trim(s.institution) != s.institution) std::abort();
    if (!s.account_last4.empty() && s.account_last4.size() != 4) std::abort();
    if (s.summary_change_cents &&
        s.opening_balance_cents + *s.summary_change_cents != s.closing_balance_cents) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvanta;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        for (const Statement& s : ledger::parse_history_json(bytes)) check(s);
    } catch (const ValidationError&) {
        // A refused export is an expected outcome.
    }
    if (text::is_valid_utf8(bytes)) {
        try {
            check(ledger::parse_discover_text(bytes));
        } catch (const ValidationError&) {
            // So is a statement text that is not explicit.
        }
    }
    return 0;
}
