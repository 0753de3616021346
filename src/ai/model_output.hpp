#pragma once
/// Reading what a tool wrote: the JSON of its answers, the JSON object inside a model's free
/// text, and its error output reduced to text that may be shown to the owner.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::ai {

/// Nesting deeper than this is refused: no answer of a tool needs it.
inline constexpr int MAX_TOOL_JSON_DEPTH = 64;

/// `text` as JSON, or none when it is not UTF-8, not JSON, or nested deeper than
/// MAX_TOOL_JSON_DEPTH.
std::optional<nlohmann::json> parse_tool_json(std::string_view text);

/// White space collapsed to single blanks and trimmed, then cut to its first `limit` characters.
std::string collapsed_prefix(std::string_view text, std::size_t limit);

/*
** A tool's error text as it may be shown: white space collapsed, empty stays empty; text naming a
** token, authorization, credential or secret becomes "authentication or CLI configuration
** error"; anything else is cut to its first 300 characters.
*/
std::string _safe_cli_error(std::string_view text);

/*
** The one JSON object in a model's output: an enclosing code fence is removed, then the text from
** the first "{" to the last "}" is read. Throws ReceiptAnalysisError "The local model did not
** return a JSON receipt draft.", "The local model returned unreadable JSON." or "The local model
** did not return a receipt object."
*/
nlohmann::json _json_object(std::string_view text);

}  // namespace quorvanta::ai
