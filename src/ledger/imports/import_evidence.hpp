#pragma once
/// The keys an import run compares statement rows by: the evidence a row stands for, and the exact
/// signature of a plain CSV row.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::ledger::import_detail {

/// The fields joined by the unit separator (U+001F), which no field holds.
std::string join_fields(std::initializer_list<std::string_view> parts);

/*
** The statement evidence a row stands for: its exact key (institution, account, amount, the
** canonical row, date and description identity) and, when the description carries an order or
** processor reference, its reference key. None without a description identity.
*/
std::vector<std::string> evidence_keys(std::string_view institution_key,
                                       std::optional<std::int64_t> account_id,
                                       std::string_view posted_date, std::int64_t amount_cents,
                                       std::string_view description, std::int64_t canonical_id);

/// The exact signature of a statement row: institution, date, amount and description identity.
std::string exact_signature(std::string_view institution_key, std::string_view posted_date,
                            std::int64_t amount_cents, std::string_view description_identity);

}  // namespace quorvanta::ledger::import_detail
