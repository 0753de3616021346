/*
 * Builds JSON from a stored row, value by value, with integers kept apart from reals.
 */
#include "core/row_json.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace quorvanta {

nlohmann::json value_json(const Value& value) {
    if (value.is_null()) return nullptr;
    if (value.is_int()) return value.as_int();
    if (value.is_real()) return value.as_double();
    return text::sanitize_utf8(value.as_text());
}

nlohmann::json row_json(const Row& row) {
    nlohmann::json out = nlohmann::json::object();
    // Of columns sharing a name, the last one's value stays.
    for (std::size_t i = 0; i < row.size(); ++i) out[row.names()[i]] = value_json(row[i]);
    return out;
}

}  // namespace quorvanta
