/*
 * Reads a receipt with one run of the Claude command-line tool and returns the object found under
 * `structured_output` in its reply. The binary, the sign-in and the receipt bytes are gathered
 * before the isolated home is made, and the prompt goes in through standard input. Each stage that
 * fails ends in a ReceiptAnalysisError, and there is no second attempt.
 */
#include "receipts/readers/claude_receipt_reader.hpp"

#include <nlohmann/json.hpp>

#include "ai/claude_code.hpp"
#include "ai/model_output.hpp"
#include "ai/receipt_analysis_error.hpp"
#include "core/process.hpp"
#include "receipts/readers/analysis_prompt.hpp"
#include "receipts/readers/reader_files.hpp"
#include "receipts/readers/receipt_schema.hpp"

namespace quorvanta::receipts {

namespace fs = std::filesystem;
using ai::ReceiptAnalysisError;

ClaudeSubscriptionAnalyzer::ClaudeSubscriptionAnalyzer(std::string binary, std::string model,
                                                       std::int64_t timeout_seconds,
                                                       ai::RunFolders folders)
    : AiReceiptReader(std::move(binary), std::move(model), timeout_seconds, std::move(folders)) {}

nlohmann::json ClaudeSubscriptionAnalyzer::analyze(const fs::path& receipt_path,
                                                   const ReaderHints& hints) const {
    const std::optional<fs::path> binary = ai::_resolve_claude_binary(binary_);
    if (!binary) {
        throw ReceiptAnalysisError(
            "Claude Code was not found on PATH or in a common user-local install location.");
    }
    const nlohmann::json oauth = ai::_load_subscription_oauth();
    const StoredReceipt receipt = read_stored_receipt(receipt_path);

    // `run` must live until the tool has finished, because the command uses its home for the
    // environment and its work folder as the working directory.
    const ai::ClaudeHome run = ai::make_isolated_claude_home(
        folders_, ai::CLAUDE_RECEIPT_PREFIX, oauth, receipt.handed_name, receipt.bytes);
    process::Command command = ai::tool_command(
        *binary,
        ai::claude_print_arguments({.file_name = receipt.handed_name,
                                    .max_turns = 4,
                                    .model = model_,
                                    .effort = "low",
                                    .json_schema = receipt_schema_text()}),
        ai::_minimal_environment(run.home, *binary), std::chrono::seconds(timeout_seconds_));
    command.working_directory = run.work;
    // The prompt names the file by `handed_name`, the same name given to the isolated home and the
    // arguments; a different name would send the tool looking for a file that is not there.
    command.input = analysis_prompt(receipt.handed_name, hints, NoteCut::trimmed);

    process::Result result;
    try {
        result = process::run(command);
    } catch (const process::ProcessError& e) {
        throw ReceiptAnalysisError(std::string("Claude could not be started: ") + e.what());
    }
    // Tested before the exit code so that a run that was stopped gets the sentence about time and
    // not the general failure.
    if (result.timed_out) {
        throw ReceiptAnalysisError(timed_out_sentence("Claude"));
    }
    // Output past the cap counts as a failure even with exit code 0, since a cut reply cannot be
    // relied on to be whole JSON.
    if (result.exit_code != 0 || result.output_exceeded) {
        const std::string detail = ai::_safe_cli_error(result.errors);
        throw ReceiptAnalysisError(detail.empty() ? "Claude receipt analysis failed."
                                                  : "Claude receipt analysis failed: " + detail);
    }
    const std::optional<nlohmann::json> envelope = ai::parse_tool_json(result.output);
    if (!envelope || !envelope->is_object()) {
        throw ReceiptAnalysisError(
            "Claude returned an unreadable response; no receipt data was changed.");
    }
    // The reply is an envelope around the draft. Text elsewhere in it is not used as a substitute
    // when the structured part is absent or is not an object.
    const auto structured = envelope->find("structured_output");
    if (structured == envelope->end() || !structured->is_object()) {
        throw ReceiptAnalysisError("Claude did not return schema-validated receipt data.");
    }
    return *structured;
}

}  // namespace quorvanta::receipts
