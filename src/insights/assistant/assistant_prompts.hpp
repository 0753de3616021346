#pragma once
/// The prompts of the assistant engines and the yearly deep-dive request. Each treats the
/// snapshot as untrusted data and asks for the answer schema only.

#include <string>
#include <string_view>

namespace quorvanta::insights {

/// The Claude prompt: read only financial_context.json; ends with the question as a JSON string.
std::string question_prompt(std::string_view question);

/// The Codex prompt: the request as typed, then the snapshot after "FINANCIAL CONTEXT".
std::string codex_prompt(std::string_view request, std::string_view context_json);

/// The local model's prompt: the request, the schema after "JSON SCHEMA", then the snapshot.
std::string local_prompt(std::string_view request, std::string_view schema_json,
                         std::string_view context_json);

/// The deep-dive request for `year`.
std::string deep_dive_question(int year);

}  // namespace quorvanta::insights
