#pragma once
/// Stored rows as JSON objects, the one form audit rows, undo journals, digests and page views
/// share.

#include <nlohmann/json_fwd.hpp>

#include "core/db.hpp"

namespace quorvanta {

/// One stored value as JSON: NULL as null, INTEGER and REAL as numbers, TEXT (and BLOB bytes)
/// as text with any invalid UTF-8 replaced by U+FFFD, so that every JSON writer accepts it.
nlohmann::json value_json(const Value& value);

/// A row as a JSON object of its columns by name, each value as value_json gives it.
nlohmann::json row_json(const Row& row);

}  // namespace quorvanta
