#pragma once
/// Reading one statement out of the text of a Discover card statement: its period, the card's
/// suffix and the previous and new balances, each only when the text states it once and
/// unambiguously.

#include <cstdint>
#include <string_view>

#include "ledger/statements/statement_record.hpp"

namespace quorvanta::ledger {

/*
** The statement a Discover statement's text states, normalised (institution "Discover", side
** "liability", currency "USD"), without file name and digest. Throws ValidationError, in the
** order of the checks: "PDF/text statement extraction currently supports Discover card
** statements.", "Could not identify one explicit statement period. Use a separate PDF per
** statement or the Discover helper.", "This document appears to contain multiple accounts. Split
** it by account first.", "Credit balances are not supported yet. Review this statement
** manually.", the statement money rule's sentences, "Could not identify one unambiguous previous
** balance." or "... new balance.", and then normalize_statement's sentences.
*/
Statement parse_discover_text(std::string_view text);

/*
** A printed statement balance in cents: after trimming, "$", "," and blanks are removed and what
** remains must be digits, a dot and two digits. Throws ValidationError "A statement balance is
** ambiguous or negative. Use the statement summary export." or, beyond the largest balance,
** "Balances must be nonnegative integer cents; credit balances are not supported yet.".
*/
std::int64_t statement_money_cents(std::string_view printed);

}  // namespace quorvanta::ledger
