#pragma once
/*
** The split that a receipt's reviewed draft suggests for its payment (from the owner's note or
** the item categories), previewed in exact cents, applied by the owner, and the split tools of
** the receipt page. Nothing here commits.
*/

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "receipts/readers/receipt_analyzer.hpp"
#include "receipts/splits/receipt_item_split.hpp"

namespace quorvanta::receipts {

/*
** The preview of the draft's suggested split over the linked payment: `allocations` (category,
** share_basis_points, amount_cents, signed_amount_cents, item_indexes, beneficiary_aliases,
** note), `confidence`, `reason` and `source`. With `categories`, the note split and the item
** categories are worked out again first (with `receipt_note` and `person_categories`). Null
** without a payment or a draft, or when the suggestions do not give exact amounts adding up to
** the payment.
*/
nlohmann::json _receipt_split_preview(const std::optional<LinkedPayment>& payment,
                                      const nlohmann::json& draft, std::string_view receipt_note,
                                      const std::optional<std::vector<std::string>>& categories,
                                      const PersonCategories& person_categories);

/*
** Applies the note-based split of the newest approved draft to the linked payment, gives the
** named lines its categories ("receipt note") and writes a `receipt_note_split_applied` event.
** Throws ValidationError with the owner's sentence of each refusal.
*/
void apply_receipt_suggested_split(Db& db, std::int64_t receipt_id);

/// The preview, the item split editor and the editor's rows by line id, for the receipt page.
nlohmann::json receipt_split_view(Db& db, std::int64_t receipt_id);

}  // namespace quorvanta::receipts
