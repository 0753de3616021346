/*
 * Runs Claude Code over one financial snapshot and turns its reply into an answer that stays
 * within fixed limits. A call finds the program and its login, hands the snapshot over as a JSON
 * file in an isolated home, sends the question as the command's input and waits for the process to
 * end. The reply then passes through the normalisation, which drops evidence whose source is not
 * an identifier found in that same snapshot. Failures handled on the way are rethrown as
 * FinancialAssistantError, so a caller has one type to catch.
 */
#include "insights/assistant/financial_assistant.hpp"

#include "ai/claude_code.hpp"
#include "ai/model_output.hpp"
#include "ai/receipt_analysis_error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "insights/assistant/assistant_prompts.hpp"
#include "insights/assistant/financial_context.hpp"

namespace quorvanta::insights {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view CONTEXT_FILE = "financial_context.json";
constexpr int CLAUDE_MAX_TURNS = 5;

// A value's text form: texts as they are, null and absent as nothing, anything else as JSON.
std::string text_form(const ojson* value) {
    if (!value || value->is_null()) return "";
    if (value->is_string()) return text::sanitize_utf8(value->get<std::string>());
    // The replace handler swaps invalid UTF-8 for a substitute character, where the default
    // handler would throw. A number 1250 becomes the text 1250, and a list becomes its JSON on one
    // line.
    return value->dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// The pointer refers into `object`, so it is valid only while that object lives unchanged. An
// absent member gives nullptr, which text_form turns into empty text.
const ojson* member(const ojson& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Trimming comes before cutting, so leading blanks do not use up the limit and a text of blanks
// only comes out empty, which callers test for.
std::string bounded(const ojson* value, std::size_t limit) {
    return text::cut(text::trim(text_form(value)), limit);
}

}  // namespace

const ojson& answer_schema() {
    // Built on the first call and then shared, which is why a reference can be returned.
    static const ojson schema = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"answer", "evidence", "limitations"}},
        {"properties",
         {{"answer", {{"type", "string"}}},
          {"evidence",
           {{"type", "array"},
            {"items",
             {{"type", "object"},
              {"additionalProperties", false},
              {"required", {"label", "value", "source"}},
              {"properties",
               {{"label", {{"type", "string"}}},
                {"value", {{"type", "string"}}},
                {"source", {{"type", "string"}}}}}}}}},
          {"limitations", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
    return schema;
}

std::string answer_schema_text() { return answer_schema().dump(-1, ' ', true); }

ojson normalize_answer(const ojson& raw, const std::set<std::string>* allowed_sources) {
    if (!raw.is_object()) throw FinancialAssistantError("Claude returned an unreadable answer.");
    const std::string answer = bounded(member(raw, "answer"), MAX_ANSWER_LENGTH);
    if (answer.empty()) throw FinancialAssistantError("Claude returned an empty answer.");

    // Starts as an explicit array so that an answer without usable evidence carries an empty list,
    // not null.
    ojson evidence = ojson::array();
    if (const ojson* list = member(raw, "evidence"); list && list->is_array()) {
        for (const ojson& entry : *list) {
            // Counts kept records, not entries read: if the first 5 of 20 entries are rejected,
            // entries 6 to 17 fill the 12 places.
            if (evidence.size() == MAX_EVIDENCE) break;
            if (!entry.is_object()) continue;
            const std::string source = bounded(member(entry, "source"), MAX_EVIDENCE_SOURCE);
            if (source.empty()) continue;
            // The trimmed and cut source is looked up, so blanks around an identifier do not cost
            // the record its place. The match is otherwise exact, including case.
            if (allowed_sources && !allowed_sources->contains(source)) continue;
            const std::string label_text = text_form(member(entry, "label"));
            evidence.push_back({{"label", label_text.empty() ? std::string("Evidence")
                                                             : text::cut(text::trim(label_text),
                                                                         MAX_EVIDENCE_LABEL)},
                                {"value", bounded(member(entry, "value"), MAX_EVIDENCE_VALUE)},
                                {"source", source}});
        }
    }

    ojson limitations = ojson::array();
    if (const ojson* list = member(raw, "limitations"); list && list->is_array()) {
        for (const ojson& entry : *list) {
            if (limitations.size() == MAX_LIMITATIONS) break;
            // Takes the entry whatever its type, so a number is kept as its text, while null and
            // blank entries vanish without counting towards the limit.
            std::string limitation = bounded(&entry, MAX_LIMITATION_LENGTH);
            if (!limitation.empty()) limitations.push_back(std::move(limitation));
        }
    }
    return {{"answer", answer}, {"evidence", evidence}, {"limitations", limitations}};
}

ToolAssistant::ToolAssistant(std::string binary, std::string model, std::int64_t timeout_seconds,
                             ai::RunFolders folders)
    : binary_(std::move(binary)),
      model_(std::move(model)),
      timeout_seconds_(timeout_seconds),
      folders_(std::move(folders)) {}

std::string ToolAssistant::timed_out(std::string_view tool) const {
    return std::string(tool) + " did not finish within " + std::to_string(timeout_seconds_) +
           " seconds.";
}

std::string _claude_failure_detail(std::string_view output, std::string_view errors) {
    // Standard error wins whenever anything is left of it after clean-up; standard output is
    // consulted only when it is empty.
    std::string detail = ai::_safe_cli_error(errors);
    if (!detail.empty()) return detail;
    const std::optional<nlohmann::json> envelope = ai::parse_tool_json(output);
    if (envelope && envelope->is_object()) {
        for (const char* name : {"result", "message", "error"}) {
            const auto found = envelope->find(name);
            // A member that is missing or no string does not end the search; the next name is
            // tried.
            if (found == envelope->end() || !found->is_string()) continue;
            const std::string text = found->get<std::string>();
            if (text::trim(text).empty()) continue;
            return ai::_safe_cli_error(text);
        }
        // JSON without a usable text gives no detail, so the caller shows its general sentence
        // instead of raw JSON.
        return "";
    }
    if (!envelope) return ai::_safe_cli_error(text::sanitize_utf8(output));
    return "";
}

// The comparison is exact, so "High" falls back to "low" just as an unknown word does.
ClaudeFinancialAssistant::ClaudeFinancialAssistant(std::string binary, std::string model,
                                                   std::int64_t timeout_seconds,
                                                   std::string_view effort, ai::RunFolders folders)
    : ToolAssistant(std::move(binary), std::move(model), timeout_seconds, std::move(folders)),
      effort_(effort == "medium" || effort == "high" ? std::string(effort) : "low") {}

ojson ClaudeFinancialAssistant::answer(std::string_view question, const ojson& context) const {
    const std::optional<std::filesystem::path> binary = ai::_resolve_claude_binary(binary_);
    if (!binary) {
        throw FinancialAssistantError(
            "Claude Code was not found on PATH or in a common user-local install location.");
    }
    nlohmann::json oauth;
    try {
        // Loaded before the isolated home is made, because the login is one of the things placed
        // there.
        oauth = ai::_load_subscription_oauth();
    } catch (const ai::ReceiptAnalysisError& e) {
        throw FinancialAssistantError(e.what());
    }
    const ai::ClaudeHome run =
        ai::make_isolated_claude_home(folders_, ai::CLAUDE_INSIGHT_PREFIX, oauth, CONTEXT_FILE,
                                      context.dump(2, ' ', true, ojson::error_handler_t::replace));
    process::Command command = ai::tool_command(
        *binary,
        ai::claude_print_arguments({.file_name = std::string(CONTEXT_FILE),
                                    .max_turns = CLAUDE_MAX_TURNS,
                                    .model = model_,
                                    .effort = effort_,
                                    .json_schema = answer_schema_text()}),
        ai::_minimal_environment(run.home, *binary), std::chrono::seconds(timeout_seconds_));
    command.working_directory = run.work;
    // The question travels as input, not as an argument, so its length and quoting do not affect
    // the command line.
    command.input = question_prompt(question);

    process::Result result;
    try {
        result = process::run(command);
    } catch (const process::ProcessError& e) {
        throw FinancialAssistantError(std::string("Claude could not be started: ") + e.what());
    }
    // Tested before the exit code, so that a run stopped for time is reported as such and not as a
    // general failure.
    if (result.timed_out) throw FinancialAssistantError(timed_out("Claude"));
    // Too much output fails the run even with exit code 0, and no detail is drawn from that
    // output.
    if (result.exit_code != 0 || result.output_exceeded) {
        const std::string detail =
            result.output_exceeded ? "" : _claude_failure_detail(result.output, result.errors);
        throw FinancialAssistantError(detail.empty()
                                          ? "Claude financial analysis failed."
                                          : "Claude financial analysis failed: " + detail);
    }
    const std::optional<nlohmann::json> envelope = ai::parse_tool_json(result.output);
    if (!envelope || !envelope->is_object()) {
        throw FinancialAssistantError(
            "Claude returned an unreadable response; Quorvanta data was not changed.");
    }
    const auto structured = envelope->find("structured_output");
    // Text is the bridge between the two JSON types, `json` and `ordered_json`. A missing member
    // leaves null, which normalize_answer rejects as unreadable.
    const ojson raw = structured == envelope->end() ? ojson() : ojson::parse(structured->dump());
    // Taken from the very context given to the tool, so the accepted identifiers cannot drift from
    // what it was shown.
    const std::set<std::string> sources = _context_sources(context);
    return normalize_answer(raw, &sources);
}

}  // namespace quorvanta::insights
