/*
 * Turns an untrusted JSON draft into one fixed shape in which each expected key is present, with
 * null, zero or a default where the input was unusable. The receipt's own category is read first
 * because items without one inherit it; items, splits and field confidences are then built
 * separately and joined into one object. A last pass compares the finished cent amounts and may
 * clear a fee or a discount. The raw draft is only read, and the value helpers return an empty
 * result for bad members, so one bad member does not reject the draft.
 */
#include "receipts/drafts/draft_normalize.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "receipts/drafts/draft_values.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::size_t MAX_ITEMS = 300;
constexpr std::size_t MAX_SPLITS = 8;
constexpr std::size_t MAX_SPLIT_ALIASES = 40;
// The last position in a list of MAX_ITEMS entries, 300 - 1, so the two constants have to change
// together.
constexpr std::int64_t MAX_ITEM_INDEX = 299;

// A default-constructed json is null, so a missing value keeps its key in the draft instead of
// losing it.
nlohmann::json or_null(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

nlohmann::json or_null(const std::optional<std::int64_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

/// A draft item, or none when the entry is not an object or has no name.
std::optional<nlohmann::json> normalize_item(const nlohmann::json& raw,
                                             const std::optional<std::string>& receipt_category) {
    if (!raw.is_object()) return std::nullopt;
    const std::string name = _text(_member(raw, "name"), 300);
    if (name.empty()) return std::nullopt;

    const auto own_category = _optional_text(_member(raw, "category"), 100);
    // The item's own category wins and the receipt's is only a fallback. Both may be missing, and
    // the category is then null.
    const auto category = own_category ? own_category : receipt_category;
    std::string category_source = _text(_member(raw, "category_source"), 100);
    // A source that came with the item is kept as it is, and a label is made up only when there is
    // none. When a canonical draft is normalized again, an inherited category therefore stays
    // "receipt fallback", although by then it looks like the item's own.
    if (category_source.empty()) {
        if (own_category) {
            category_source = "receipt reader";
        } else if (receipt_category) {
            category_source = "receipt fallback";
        }
    }
    const double confidence = _confidence(_member(raw, "confidence"));
    const nlohmann::json& raw_category_confidence = _member(raw, "category_confidence");
    double category_confidence = 0.0;
    // An explicit category confidence is used even when it is 0 or unreadable, which gives 0. Only
    // a missing one borrows the item's confidence, and only if there is a category: an item at 0.9
    // with an inherited category gets 0.9, one without any category gets 0.
    if (!raw_category_confidence.is_null()) {
        category_confidence = _confidence(raw_category_confidence);
    } else if (category) {
        category_confidence = confidence;
    }
    const auto size_unit = _draft_unit(_member(raw, "size_unit"));
    // A size means nothing without its unit, so the value is dropped when the unit is unknown. The
    // reverse is allowed: a known unit may stand beside a null value.
    const auto size_value =
        size_unit ? _draft_milli_value(raw, "size_value", "size_value_milli", std::nullopt)
                  : std::nullopt;

    // The quantity may be dereferenced because its fallback of 1000, one whole item in
    // thousandths, guarantees a value. Prices have no such default and stay null when unreadable,
    // so validation can tell a missing price from a price of 0.
    return nlohmann::json{
        {"name", name},
        {"sku", or_null(_optional_text(_member(raw, "sku"), 100))},
        {"category", or_null(category)},
        {"category_source", category_source},
        {"category_confidence", category_confidence},
        {"beneficiary_alias", or_null(_optional_text(_member(raw, "beneficiary_alias"), 80))},
        {"quantity_milli", *_draft_milli_value(raw, "quantity", "quantity_milli", 1000)},
        {"quantity_unit", _draft_unit(_member(raw, "quantity_unit")).value_or("item")},
        {"unit_price_cents", or_null(_nonnegative_int(_member(raw, "unit_price_cents")))},
        {"line_total_cents", or_null(_nonnegative_int(_member(raw, "line_total_cents")))},
        {"size_value_milli", or_null(size_value)},
        {"size_unit", or_null(size_unit)},
        {"confidence", confidence},
    };
}

/// The member as a list, or an empty one.
const nlohmann::json& list_member(const nlohmann::json& raw, const char* name) {
    // Static, because the function returns a reference that must outlive the call.
    static const nlohmann::json EMPTY = nlohmann::json::array();
    const nlohmann::json& value = _member(raw, name);
    return value.is_array() ? value : EMPTY;
}

std::optional<nlohmann::json> normalize_split(const nlohmann::json& raw) {
    if (!raw.is_object()) return std::nullopt;
    const auto share = _nonnegative_int(_member(raw, "share_basis_points"));
    const std::string category = _text(_member(raw, "category"), 100);
    // A share is in basis points, where 10000 is the whole. The range 1 to 9999 therefore leaves
    // out an empty share and one that takes everything, as neither splits the receipt. A split
    // without a category is dropped too.
    if (!share || category.empty() || *share < 1 || *share > 9999) return std::nullopt;

    std::vector<std::int64_t> indexes;
    for (const auto& index : list_member(raw, "item_indexes")) {
        if (!index.is_number_integer()) continue;  // whole numbers only, never true or 1.0
        const auto value = index.get<std::int64_t>();
        if (value >= 0 && value <= MAX_ITEM_INDEX) indexes.push_back(value);
    }
    // Sorting comes first because std::unique removes only neighbouring duplicates: 3, 1, 3
    // becomes 1, 3, 3 and then 1, 3.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());

    nlohmann::json aliases = nlohmann::json::array();
    const nlohmann::json& raw_aliases = list_member(raw, "beneficiary_aliases");
    // The limit counts the entries looked at, not those kept, so blank aliases among the first 40
    // use up places.
    for (std::size_t i = 0; i < raw_aliases.size() && i < MAX_SPLIT_ALIASES; ++i) {
        std::string alias = _text(raw_aliases[i], 80);
        if (!alias.empty()) aliases.push_back(std::move(alias));
    }
    return nlohmann::json{
        {"category", category},
        {"share_basis_points", *share},
        {"item_indexes", indexes},
        {"beneficiary_aliases", std::move(aliases)},
        {"item_subtotal_cents", _nonnegative_int(_member(raw, "item_subtotal_cents")).value_or(0)},
        {"note", _text(_member(raw, "note"), 300)},
    };
}

nlohmann::json _normalize_suggested_splits(const nlohmann::json& raw) {
    nlohmann::json splits = nlohmann::json::array();
    const nlohmann::json& entries = list_member(raw, "suggested_splits");
    // Only the first 8 entries are examined. A rejected one is not replaced by a later one, so the
    // result may hold fewer than 8 although more were offered.
    for (std::size_t i = 0; i < entries.size() && i < MAX_SPLITS; ++i) {
        if (auto split = normalize_split(entries[i])) splits.push_back(std::move(*split));
    }
    return splits;
}

/*
** A fee or a discount that a reader listed although the printed subtotal already holds it:
** when subtotal plus tax is exactly the total, a lone fee (or a lone discount) is set to 0.
*/
void _remove_adjustments_already_in_subtotal(nlohmann::json& draft) {
    const auto subtotal = _nonnegative_int(draft["subtotal_cents"]);
    const auto tax = _nonnegative_int(draft["tax_cents"]);
    const auto total = _nonnegative_int(draft["total_cents"]);
    // All three printed amounts are needed for the comparison; a missing one is not taken as 0
    // here.
    if (!subtotal || !tax || !total) return;
    // Both are at most 2^63 - 1, so their sum cannot overflow an unsigned 64-bit integer.
    if (static_cast<std::uint64_t>(*subtotal) + static_cast<std::uint64_t>(*tax) !=
        static_cast<std::uint64_t>(*total)) {
        return;
    }
    const std::int64_t fees = _nonnegative_int(draft["fees_cents"]).value_or(0);
    const std::int64_t discount = _nonnegative_int(draft["discount_cents"]).value_or(0);
    // With subtotal 1000, tax 80, total 1080 and a fee of 50, the fee becomes 0 and validation
    // then finds no difference instead of 50 cents. When both a fee and a discount are present
    // they may cancel each other out, so both are left alone.
    if (fees > 0 && discount == 0) {
        draft["fees_cents"] = 0;
    } else if (discount > 0 && fees == 0) {
        draft["discount_cents"] = 0;
    }
}

}  // namespace

nlohmann::json normalize_draft(const nlohmann::json& raw) {
    if (!raw.is_object()) throw ValidationError("The receipt draft is not an object.");
    const auto receipt_category = _optional_text(_member(raw, "category"), 100);

    nlohmann::json items = nlohmann::json::array();
    const nlohmann::json& raw_items = list_member(raw, "items");
    // Entries past the first 300 are ignored, and unnamed ones within them are skipped without
    // making room for others.
    for (std::size_t i = 0; i < raw_items.size() && i < MAX_ITEMS; ++i) {
        if (auto item = normalize_item(raw_items[i], receipt_category)) {
            items.push_back(std::move(*item));
        }
    }
    nlohmann::json field_confidence = nlohmann::json::object();
    const nlohmann::json& raw_fields = _member(raw, "field_confidence");
    for (const char* name : FIELD_CONFIDENCE_NAMES) {
        // When the raw member is missing or not an object, each lookup yields null and so a
        // confidence of 0. All the names are thus present in the result.
        field_confidence[name] = _confidence(_member(raw_fields, name));
    }
    // The second cut is needed because uppercasing can lengthen some Unicode text. An empty
    // currency becomes "USD", while an unknown code is kept for validation to reject.
    std::string currency = text::cut(text::upper(_text(_member(raw, "currency"), 3)), 3);
    if (currency.empty()) currency = "USD";

    nlohmann::json draft = {
        {"merchant", or_null(_optional_text(_member(raw, "merchant"), 200))},
        {"purchase_date", or_null(_optional_text(_member(raw, "purchase_date"), 10))},
        {"order_id", or_null(_optional_text(_member(raw, "order_id"), 200))},
        {"subtotal_cents", or_null(_nonnegative_int(_member(raw, "subtotal_cents")))},
        {"tax_cents", or_null(_nonnegative_int(_member(raw, "tax_cents")))},
        {"discount_cents", or_null(_nonnegative_int(_member(raw, "discount_cents")))},
        {"fees_cents", or_null(_nonnegative_int(_member(raw, "fees_cents")))},
        {"total_cents", or_null(_nonnegative_int(_member(raw, "total_cents")))},
        {"category", or_null(receipt_category)},
        {"category_source", _text(_member(raw, "category_source"), 100)},
        {"suggested_splits", _normalize_suggested_splits(raw)},
        {"split_confidence", _confidence(_member(raw, "split_confidence"))},
        {"split_reason", _text(_member(raw, "split_reason"), 500)},
        {"split_source", _text(_member(raw, "split_source"), 100)},
        {"currency", currency},
        {"raw_text", _text(_member(raw, "raw_text"), 20000)},
        {"confidence", _confidence(_member(raw, "confidence"))},
        {"field_confidence", std::move(field_confidence)},
        {"items", std::move(items)},
    };
    // Runs last because it compares amounts that have already been reduced to whole cents or null.
    _remove_adjustments_already_in_subtotal(draft);
    return draft;
}

}  // namespace quorvanta::receipts
