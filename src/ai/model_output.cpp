/*
 * Turns the raw text of a tool into something the program can use: a JSON value, or a short line
 * for display. Model answers may wrap their JSON in a code fence or in prose, so _json_object
 * narrows the text step by step before parse_tool_json reads it under the depth limit. Text for
 * display is made valid UTF-8 first, then collapsed, and cut last.
 */
#include "ai/model_output.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "ai/receipt_analysis_error.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace quorvanta::ai {

namespace {

constexpr std::size_t SAFE_ERROR_LENGTH = 300;
constexpr std::array<std::string_view, 4> SECRET_WORDS = {"token", "authorization", "credential",
                                                          "secret"};
constexpr std::string_view FENCE = "```";

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Removes "```", an optional "json" in any case and the white space after them at the start,
// and white space followed by "```" at the very end.
std::string_view without_fence(std::string_view text) {
    // The caller must have seen the opening fence. "```JSON", a line break, "{}", a line break and
    // "```" come out as "{}".
    text.remove_prefix(FENCE.size());
    if (text.size() >= 4 && text::iequals_ascii(text.substr(0, 4), "json")) text.remove_prefix(4);
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    if (text.ends_with(FENCE)) {
        text.remove_suffix(FENCE.size());
        while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<nlohmann::json> parse_tool_json(std::string_view text) {
    return json_read::parse_bounded(text, MAX_TOOL_JSON_DEPTH);
}

std::string collapsed_prefix(std::string_view text, std::size_t limit) {
    return text::cut(text::collapse_whitespace(text::sanitize_utf8(text)), limit);
}

std::string _safe_cli_error(std::string_view text) {
    const std::string collapsed = text::collapse_whitespace(text::sanitize_utf8(text));
    if (collapsed.empty()) return collapsed;
    // The whole text is searched before any cut, so a word past the 300th character still counts.
    // Parts of words match too: "Tokens expired" is replaced because it contains "token".
    const std::string lowered = text::lower(collapsed);
    for (std::string_view word : SECRET_WORDS) {
        if (lowered.find(word) != std::string::npos) {
            return "authentication or CLI configuration error";
        }
    }
    return text::cut(collapsed, SAFE_ERROR_LENGTH);
}

nlohmann::json _json_object(std::string_view output) {
    const std::string trimmed = text::trim(output);
    // `body` only points into `trimmed`, which therefore has to stay alive until the parse is
    // done.
    std::string_view body = trimmed;
    if (body.starts_with(FENCE)) body = without_fence(body);
    const std::size_t open = body.find('{');
    const std::size_t close = body.rfind('}');
    // The last test covers a "}" that stands before the first "{", where the length below would
    // wrap around.
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
        throw ReceiptAnalysisError("The local model did not return a JSON receipt draft.");
    }
    // In `Here: {"a":1} done` the braces are at 6 and 12, so 7 characters are read. Two objects
    // side by side are taken as one span and refused as unreadable.
    std::optional<nlohmann::json> value = parse_tool_json(body.substr(open, close - open + 1));
    if (!value) throw ReceiptAnalysisError("The local model returned unreadable JSON.");
    if (!value->is_object()) {
        throw ReceiptAnalysisError("The local model did not return a receipt object.");
    }
    return std::move(*value);
}

}  // namespace quorvanta::ai
