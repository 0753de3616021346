#pragma once
/// The strict receipt schema that every AI reader demands of its tool: every object lists all of
/// its members as required and allows no others.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quorvanta::receipts {

/// The receipt schema as a JSON schema document, members in their documented order.
extern const nlohmann::ordered_json RECEIPT_SCHEMA;

/// RECEIPT_SCHEMA as compact ASCII JSON, the form handed to the tools.
std::string receipt_schema_text();

}  // namespace quorvanta::receipts
