#pragma once
/*
** The household's own knowledge added to a reader's raw draft: the payment's category from the
** category list or ledger history, item categories from earlier receipts, the receipt people's
** defaults and the note's split, and the split derived from the item categories. Each step works
** on a copy of the draft and of the items it changes.
*/

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "receipts/readers/receipt_analyzer.hpp"

namespace quorvanta::receipts {

/// The names of the active categories other than "Transfers", in display order. Only reads.
std::vector<std::string> _active_receipt_categories(Db& db);

/*
** The draft's category in the list's spelling ("receipt contents"), else null; when its
** confidence is then below 0.85, a ledger-history suggestion scoring at least 90 for a payment of
** minus the total on that date at that merchant. Throws ValidationError "The receipt reader's
** draft is not an object.". Only reads.
*/
nlohmann::json _apply_receipt_category(Db& db, const nlohmann::json& raw_draft,
                                       const std::vector<std::string>& categories);

/*
** Item categories from earlier receipts (the learned item categoriser) for items that neither
** the note, a beneficiary nor a split suggestion speaks for; other listed categories take the
** list's spelling. Only reads.
*/
nlohmann::json _apply_receipt_item_history(Db& db, const nlohmann::json& raw_draft,
                                           const std::vector<std::string>& categories,
                                           std::string_view receipt_note);

/*
** Every item's category (saved person default, the note's split, its own, else the draft's) and
** the split the priced items' categories give: largest-remainder shares of their subtotals, at
** least one basis point each, for 2 to 8 categories.
*/
nlohmann::json _apply_receipt_item_categories(const nlohmann::json& raw_draft,
                                              const std::vector<std::string>& categories,
                                              const PersonCategories& person_categories);

}  // namespace quorvanta::receipts
