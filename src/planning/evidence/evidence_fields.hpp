#pragma once
/// Reading the evidence forms (paychecks, retirement statements, mortgage payments): their
/// values by field name, dates, amounts and the accounts they may name.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::planning {

/// An evidence form or CSV row: the text of each field by its name.
using EvidenceValues = std::map<std::string, std::string, std::less<>>;

/// The account kinds a retirement statement or a paycheck's contribution may name.
inline constexpr std::array<std::string_view, 5> INVESTMENT_ACCOUNT_KINDS = {
    "roth_ira", "traditional_ira", "roth_401k", "traditional_401k", "brokerage"};

/// The field's text trimmed; "" when the field is missing.
std::string field_text(const EvidenceValues& values, std::string_view name);

/// A money field in cents (the dollar parser's sentences apply); none when blank and allowed.
std::optional<std::int64_t> field_cents(const EvidenceValues& values, std::string_view name,
                                        bool allow_blank);

/// True when the id names an active account of an investment kind. Only reads.
bool is_active_investment_account(Db& db, std::int64_t account_id);

/// Cents as dollars with thousands commas and two decimals, without a sign ("1,234.56").
std::string dollars_text(std::int64_t cents);

}  // namespace quorvanta::planning
