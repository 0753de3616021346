/*
 * Answers a question about the ledger by running a command-line tool once, Codex or Ollama, and
 * turning its reply into an answer object. Both engines confirm that the tool is usable, build a
 * prompt from the question and the snapshot, run the process, judge the result and pass the parsed
 * JSON to normalize_answer with the sources found in the context. They differ in where the reply
 * is read: Codex leaves it in a file of its run folder, Ollama in the process output. Failures
 * caught on the way leave as FinancialAssistantError, whose text the pages show.
 */
#include "insights/assistant/assistant_engines.hpp"

#include <algorithm>
#include <array>

#include "ai/codex_subscription.hpp"
#include "ai/model_output.hpp"
#include "ai/ollama_local.hpp"
#include "ai/receipt_analysis_error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "insights/assistant/assistant_prompts.hpp"
#include "insights/assistant/financial_context.hpp"

namespace quorvanta::insights {

namespace {

using ojson = nlohmann::ordered_json;

// An answer file is read only up to this size.
constexpr std::size_t MAX_ANSWER_FILE_BYTES = 16 * 1024 * 1024;

// Both word lists are searched for in casefolded text, so an entry with a capital letter could
// never match.
constexpr std::array<std::string_view, 3> LIMIT_WORDS = {"usage limit", "rate limit", "quota"};
constexpr std::array<std::string_view, 3> SIGN_IN_WORDS = {"unauthorized", "authentication",
                                                           "log in"};

// Plain substring search, so "quota" is also found inside "quotas".
template <std::size_t N>
bool mentions(const std::string& text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

// The snapshot as the prompts carry it: compact, characters outside ASCII escaped.
std::string compact_ascii(const ojson& value) {
    // An indent of -1 keeps everything on one line. The replace handler swaps invalid UTF-8 for
    // U+FFFD, where the default handler would throw while the prompt is being built.
    return value.dump(-1, ' ', true, ojson::error_handler_t::replace);
}

}  // namespace

CodexFinancialAssistant::CodexFinancialAssistant(std::string binary, std::int64_t timeout_seconds,
                                                 ai::RunFolders folders)
    : ToolAssistant(std::move(binary), "subscription default", timeout_seconds,
                    std::move(folders)) {}

ojson CodexFinancialAssistant::answer(std::string_view question, const ojson& context) const {
    const std::optional<std::filesystem::path> binary = ai::resolve_codex_binary(binary_);
    if (!binary) {
        throw FinancialAssistantError(
            "Codex analysis is selected, but the Codex CLI is not installed.");
    }
    // The sign-in check needs the resolved path, and both checks come before the run folder is
    // made and the snapshot is put into a prompt.
    if (!ai::codex_login_uses_chatgpt(*binary, folders_)) {
        throw FinancialAssistantError(
            "Codex analysis is selected, but Codex is not signed in with ChatGPT.");
    }
    const std::string prompt = codex_prompt(question, compact_ascii(context));

    // The schema and the answer file both lie in this folder, so `run` has to stay in scope until
    // the answer has been read.
    ai::CodexRunFolder run = ai::make_codex_run_folder(folders_, ai::CODEX_INSIGHT_PREFIX);
    const std::filesystem::path schema_file = run.folder.path() / "answer_schema.json";
    ai::write_private_file(schema_file, answer_schema_text());
    const std::filesystem::path answer_file = run.folder.path() / "answer.json";
    process::Command command = ai::tool_command(
        *binary,
        ai::codex_exec_arguments({.model = std::nullopt,
                                  .reasoning_effort = "high",
                                  .work = run.work,
                                  .image = std::nullopt,
                                  .output_schema = schema_file,
                                  .output_last_message = answer_file}),
        ai::codex_environment(*binary, run.home), std::chrono::seconds(timeout_seconds_));
    command.working_directory = run.work;
    // The prompt travels as the process input, which keeps the question and the snapshot out of
    // the argument list.
    command.input = prompt;

    process::Result result;
    try {
        result = process::run(command);
    } catch (const process::ProcessError& e) {
        throw FinancialAssistantError(std::string("Codex could not be started: ") + e.what());
    }
    // Tested before the exit code, so that a run stopped for time is reported as a timeout and not
    // as a general failure.
    if (result.timed_out) throw FinancialAssistantError(timed_out("Codex"));
    if (result.exit_code != 0 || result.output_exceeded) {
        std::string sentence =
            "Codex subscription analysis failed; Quorvanta data was not changed.";
        // The tool's words only choose between fixed sentences and are not quoted. "Rate Limit
        // reached" casefolds to "rate limit reached" and adds the usage sentence. Limit words are
        // tried first, so output with both kinds gets that hint alone; output over the size limit
        // gets no hint.
        if (!result.output_exceeded) {
            const std::string words =
                text::casefold(text::sanitize_utf8(result.output + "\n" + result.errors));
            if (mentions(words, LIMIT_WORDS)) {
                sentence += " The ChatGPT subscription usage limit may have been reached.";
            } else if (mentions(words, SIGN_IN_WORDS)) {
                sentence += " Sign in to Codex with ChatGPT and try again.";
            }
        }
        throw FinancialAssistantError(sentence);
    }
    const std::optional<std::string> bytes =
        ai::read_file_bytes(answer_file, MAX_ANSWER_FILE_BYTES);
    // A file that could not be read and text that could not be parsed both end as an empty `raw`,
    // and so as the same error.
    const std::optional<nlohmann::json> raw = bytes ? ai::parse_tool_json(*bytes) : std::nullopt;
    if (!raw) throw FinancialAssistantError("Codex returned an unreadable structured response.");
    const std::set<std::string> sources = _context_sources(context);
    // The round trip through text converts plain JSON into the ordered type that normalize_answer
    // is given.
    return normalize_answer(ojson::parse(raw->dump()), &sources);
}

// The model name is normalized before the base class stores it, so a refused name throws and no
// engine object comes to exist.
LocalOllamaFinancialAssistant::LocalOllamaFinancialAssistant(std::string binary,
                                                             std::string_view model,
                                                             std::int64_t timeout_seconds)
    : ToolAssistant(std::move(binary), ai::normalize_ollama_model(model), timeout_seconds, {}) {}

ojson LocalOllamaFinancialAssistant::answer(std::string_view question, const ojson& context) const {
    std::filesystem::path binary;
    try {
        // The error type is translated because the page handlers catch FinancialAssistantError,
        // not ReceiptAnalysisError.
        binary = ai::require_local_ollama_model(binary_, model_);
    } catch (const ai::ReceiptAnalysisError& e) {
        throw FinancialAssistantError(e.what());
    }
    process::Command command = ai::tool_command(binary, {"run", model_}, ai::_ollama_environment(),
                                                std::chrono::seconds(timeout_seconds_));
    // The schema goes into the prompt itself, since this command is given no schema file as Codex
    // is.
    command.input = local_prompt(question, answer_schema_text(), compact_ascii(context));

    process::Result result;
    try {
        result = process::run(command);
    } catch (const process::ProcessError& e) {
        throw FinancialAssistantError(std::string("The local model could not be started: ") +
                                      e.what());
    }
    if (result.timed_out) throw FinancialAssistantError(timed_out("The local model"));
    // The tool's own output is never shown: it may echo the prompt and so the snapshot.
    if (result.exit_code != 0 || result.output_exceeded) {
        throw FinancialAssistantError(
            "Local insight analysis failed; Quorvanta data was not changed.");
    }
    nlohmann::json raw;
    try {
        // The parser's own message is dropped here, and a fixed sentence takes its place.
        raw = ai::_json_object(result.output);
    } catch (const ai::ReceiptAnalysisError&) {
        throw FinancialAssistantError(
            "The local model returned no readable answer; Quorvanta data was not changed.");
    }
    const std::set<std::string> sources = _context_sources(context);
    return normalize_answer(ojson::parse(raw.dump()), &sources);
}

}  // namespace quorvanta::insights
