#pragma once
/// Identities of statement descriptions, compared as the bank wrote them (no merchant aliasing).
/// Both functions are pure.

#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::ledger {

/// The upper-cased runs of A-Z and 0-9 joined by single blanks; empty for an absent text.
std::string source_description_identity(std::optional<std::string_view> text);

/// The description identity when one of its words looks like an order or processor reference
/// (8 or more characters with a letter and a digit); otherwise empty.
std::string source_reference_identity(std::optional<std::string_view> text);

}  // namespace quorvanta::ledger
