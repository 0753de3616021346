#pragma once
/// What a canonical receipt draft says about itself: the errors that block approval, the
/// warnings that inform, the arithmetic checks (a tolerance of 2 cents), and the stricter rules
/// under which a machine-read draft may be imported with nobody looking.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvanta::receipts {

/*
** The validation result of a canonical draft: `can_approve`, `errors`, `warnings` and `checks`
** (`item_sum_cents`, `expected_total_cents`, `total_difference_cents`,
** `item_subtotal_difference_cents`, `linked_difference_cents`, each null until computed).
** `linked_amount_cents` is the signed amount of the transaction the receipt is linked to. A
** purchase date counts as in the future after tomorrow by the server's local date. Only reads.
*/
nlohmann::json validate_draft(const nlohmann::json& draft,
                              std::optional<std::int64_t> linked_amount_cents = std::nullopt);

/*
** Why the draft may not be approved without a person: the validation's errors, the confidence
** thresholds (lower ones when the arithmetic is verified: every item priced and both differences
** within 2 cents), the missing tax and category, the differences above 2 cents, the line-item
** rules and every warning but "No complete line items were extracted.", each sentence once. An
** empty list means it may be approved automatically.
*/
std::vector<std::string> automatic_approval_issues(const nlohmann::json& draft,
                                                   const nlohmann::json& validation);

}  // namespace quorvanta::receipts
