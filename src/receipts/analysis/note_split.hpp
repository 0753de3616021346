#pragma once
/*
** Splits read from the owner's note on a receipt ("dinner for me and Maren"): who the note names,
** the item-order rule for a meal where each person had one item, the reader's own suggestions
** regrouped by category, and an equal-share fallback. Each step works on a copy of the draft.
*/

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receipts/readers/receipt_analyzer.hpp"

namespace quorvanta::receipts {

/// Someone a note says a purchase was for: the owner (alias "owner") or a guest.
struct Beneficiary {
    std::string role;  ///< "owner" or "guest"
    std::string alias;

    bool operator==(const Beneficiary&) const = default;
};

/// The receipt people whose aliases occur in the note as whole words, ignoring case.
PersonCategories _receipt_person_categories_for_note(std::string_view note,
                                                     const PersonCategories& person_categories);

/// The guests of a run of note text ("Ann, Bo and Cy"): at most 7 names, in order.
std::vector<std::string> _note_people(std::string_view text);

/// Who the note names: "for me and Ann" (owner first) or "for Ann and I" (owner last); none else.
std::vector<Beneficiary> _note_beneficiary_roles(std::string_view note);

/*
** The item-order split: with as many priced items as beneficiaries (2 to 8), the n-th item is the
** n-th person's, the owner's in `primary`, a guest's in his or her saved default (`person_lookup`,
** case-folded alias to category or empty) else in `gift`. Returns the split members
** (`suggested_splits`, `split_confidence`, `split_reason`, `split_source`), or none.
*/
std::optional<nlohmann::json> _item_order_split_suggestion(
    const nlohmann::json& draft, const std::vector<Beneficiary>& beneficiaries,
    const std::optional<std::string>& primary, const std::optional<std::string>& gift,
    const std::map<std::string, std::string>& person_lookup);

/*
** The draft with its split read from the owner's note: the item-order rule, else the reader's
** suggestions grouped by category when they add up to 10000 basis points, else an equal share per
** named person; a draft without a note, or a note that gives no split, has its split cleared.
** `categories` is the run's category list.
*/
nlohmann::json _apply_receipt_note_split(const nlohmann::json& raw_draft,
                                         std::string_view receipt_note,
                                         const std::vector<std::string>& categories,
                                         const PersonCategories& person_categories);

}  // namespace quorvanta::receipts
