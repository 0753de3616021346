/*
 * Builds the JSON schema for receipt drafts once, from small helpers that each return a schema
 * fragment, and serializes it on request. Nested objects for splits, items and field confidences
 * are built first and then placed in the outer object. The ordered JSON type keeps members in the
 * order written here, so reordering the lists below changes the text given to the tools.
 */
#include "receipts/readers/receipt_schema.hpp"

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace quorvanta::receipts {

namespace {

using Schema = nlohmann::ordered_json;

Schema typed(const char* type) { return Schema{{"type", type}}; }

// Gives {"type": ["string", "null"]} for "string". Since members are required, null is how a tool
// reports a value the receipt does not show.
Schema nullable(const char* type) { return Schema{{"type", Schema::array({type, "null"})}}; }

// Both bounds are inclusive.
Schema between(const char* type, std::int64_t minimum, std::int64_t maximum) {
    Schema schema = typed(type);
    schema["minimum"] = minimum;
    schema["maximum"] = maximum;
    return schema;
}

Schema whole_between(std::int64_t minimum, std::int64_t maximum) {
    return between("integer", minimum, maximum);
}

// A fraction from 0 to 1, not a percentage.
Schema confidence() { return between("number", 0, 1); }

// Without `max_items` the array's length is left open.
Schema array_of(Schema items, std::optional<int> max_items = std::nullopt) {
    Schema schema = typed("array");
    schema["items"] = std::move(items);
    if (max_items) schema["maxItems"] = *max_items;
    return schema;
}

// An object whose members are all required and which allows no others.
Schema closed_object(std::initializer_list<std::pair<const char*, Schema>> members) {
    Schema schema = typed("object");
    Schema properties = Schema::object();
    Schema required = Schema::array();
    // One pass fills both lists, so a member added to a call below becomes allowed and required
    // together.
    for (const auto& [name, member] : members) {
        properties[name] = member;
        required.push_back(name);
    }
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
    return schema;
}

Schema build_receipt_schema() {
    // Shares are in basis points, where 2500 is 25%; the range 1 to 9999 rules out an empty share
    // and one that takes the whole receipt. Item indexes count from 0, and the cap of 300 entries
    // leaves room for each index from 0 to 299 once.
    const Schema split = closed_object({
        {"category", typed("string")},
        {"share_basis_points", whole_between(1, 9999)},
        {"item_indexes", array_of(whole_between(0, 299), 300)},
        {"beneficiary_aliases", array_of(typed("string"), 40)},
        {"note", typed("string")},
    });
    // Only the name and the confidence must have a value. Money is in whole cents, so 12.99 is
    // 1299, while quantity and size may be fractions.
    const Schema item = closed_object({
        {"name", typed("string")},
        {"sku", nullable("string")},
        {"category", nullable("string")},
        {"beneficiary_alias", nullable("string")},
        {"quantity", nullable("number")},
        {"quantity_unit", nullable("string")},
        {"unit_price_cents", nullable("integer")},
        {"line_total_cents", nullable("integer")},
        {"size_value", nullable("number")},
        {"size_unit", nullable("string")},
        {"confidence", confidence()},
    });
    const Schema field_confidence = closed_object({
        {"merchant", confidence()},
        {"purchase_date", confidence()},
        {"subtotal", confidence()},
        {"tax", confidence()},
        {"total", confidence()},
        {"category", confidence()},
        {"items", confidence()},
    });
    return closed_object({
        {"merchant", nullable("string")},
        {"purchase_date", nullable("string")},
        {"order_id", nullable("string")},
        {"subtotal_cents", nullable("integer")},
        {"tax_cents", nullable("integer")},
        {"discount_cents", nullable("integer")},
        {"fees_cents", nullable("integer")},
        {"total_cents", nullable("integer")},
        {"category", nullable("string")},
        {"suggested_splits", array_of(split, 8)},
        {"split_confidence", confidence()},
        {"split_reason", typed("string")},
        {"currency", typed("string")},
        {"raw_text", typed("string")},
        {"confidence", confidence()},
        {"field_confidence", field_confidence},
        {"items", array_of(item)},
    });
}

}  // namespace

// Built during static initialization, so initializers in other source files must not rely on it
// being ready.
const nlohmann::ordered_json RECEIPT_SCHEMA = build_receipt_schema();

// An indent of -1 writes everything on one line.
std::string receipt_schema_text() { return RECEIPT_SCHEMA.dump(-1, ' ', /*ensure_ascii=*/true); }

}  // namespace quorvanta::receipts
