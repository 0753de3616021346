#pragma once
/// The canonical receipt draft: the one form that a reader's output and the owner's edits take
/// before anything is stored, validated or approved.

#include <nlohmann/json_fwd.hpp>

namespace quorvanta::receipts {

/// The seven names of a draft's `field_confidence`, in the order they are reported.
inline constexpr const char* FIELD_CONFIDENCE_NAMES[] = {
    "merchant", "purchase_date", "subtotal", "tax", "total", "category", "items"};

/*
** The canonical draft of a raw one: every text cut to its limit, whole cents, thousandths for
** quantities and sizes, units from the closed set, confidences with three decimals, at most 300
** items and 8 split suggestions, and a fee or discount that the printed subtotal already holds
** set to 0. Bad members become null, 0 or the default, or are dropped. Throws ValidationError
** "The receipt draft is not an object." when `raw` is not an object.
*/
nlohmann::json normalize_draft(const nlohmann::json& raw);

}  // namespace quorvanta::receipts
