#pragma once
/*
** The receipt page's review actions: the linked payment's category set from the receipt, and a
** reader's draft approved as the owner edited it, or discarded.
*/

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web/app.hpp"
#include "web/router.hpp"

namespace quorvanta::receipts {

/// The index-th value of a repeated form field, or the empty text when there are fewer.
std::string _list_value(const std::vector<std::string>& values, std::size_t index);

/*
** The draft the review form describes, over the stored draft `base_draft`: one line per item
** name that is not blank, each on the stored line at its position; the totals read as amounts
** (the subtotal and total above zero); the split cleared. Throws ValidationError with the
** amount readers' sentences.
*/
nlohmann::json _extraction_review_values(web::RequestContext& ctx,
                                         const nlohmann::json& base_draft);

/*
** What the receipt page shows of the review and split tools: `draft_review` (the newest draft as
** review form values, or null), the split editor's rows with their category choices, the
** preview's allocations and the action addresses, from the detail page's values `page`.
*/
nlohmann::json receipt_review_view(web::RequestContext& ctx, std::int64_t receipt_id,
                                   const nlohmann::json& receipt, const nlohmann::json& extraction,
                                   const nlohmann::json& page);

/// POST /receipts/<id>/category and the approve and discard actions of a receipt's draft.
void register_receipt_review_page(web::Blueprint& ledger);

}  // namespace quorvanta::receipts
