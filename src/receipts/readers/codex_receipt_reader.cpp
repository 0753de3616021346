/*
 * Reads a receipt by running the Codex command-line tool on an image of it and parsing the answer
 * file the tool is told to write. A failed run is classified from the words in its output, and
 * that kind decides both whether the run is repeated and what advice ends the error sentence. The
 * binary and the ChatGPT sign-in are checked before any file is prepared. The run folder, the
 * image and the command are made once and shared by both attempts.
 */
#include "receipts/readers/codex_receipt_reader.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ai/codex_subscription.hpp"
#include "ai/model_output.hpp"
#include "ai/receipt_analysis_error.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "receipts/readers/analysis_prompt.hpp"
#include "receipts/readers/reader_files.hpp"
#include "receipts/readers/receipt_image.hpp"
#include "receipts/readers/receipt_schema.hpp"

namespace quorvanta::receipts {

namespace fs = std::filesystem;
using ai::ReceiptAnalysisError;

namespace {

// Counts all runs, so 2 means one retry. The time-out applies to each run, so a late transient
// failure followed by a slow second run can take nearly twice `timeout_seconds_`.
constexpr int MAX_ATTEMPTS = 2;

// The phrases in these three lists must be lower case, because they are searched in case-folded
// text; one with a capital would not match.
constexpr std::array<std::string_view, 3> LIMIT_WORDS = {"usage limit", "rate limit", "quota"};
constexpr std::array<std::string_view, 4> AUTHENTICATION_WORDS = {"unauthorized", "authentication",
                                                                  "log in", "login required"};
constexpr std::array<std::string_view, 12> TRANSIENT_WORDS = {
    "stream disconnected",     "connection closed", "connection reset",  "connection refused",
    "failed to send",          "network error",     "request timed out", "service unavailable",
    "temporarily unavailable", "bad gateway",       "gateway timeout",   "internal server error",
};

template <std::size_t N>
bool mentions(const std::string& text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

// Each sentence starts with a blank because it is appended to a finished sentence. An unknown kind
// adds nothing.
std::string_view kind_detail(CodexFailureKind kind) {
    switch (kind) {
        case CodexFailureKind::limit:
            return " The ChatGPT subscription usage limit may have been reached.";
        case CodexFailureKind::authentication:
            return " Sign in to Codex with ChatGPT and try again.";
        case CodexFailureKind::transient:
            return " Codex lost its connection to ChatGPT; try again.";
        case CodexFailureKind::unknown:
            break;
    }
    return "";
}

}  // namespace

std::string_view codex_failure_kind_name(CodexFailureKind kind) {
    switch (kind) {
        case CodexFailureKind::limit:
            return "limit";
        case CodexFailureKind::authentication:
            return "authentication";
        case CodexFailureKind::transient:
            return "transient";
        case CodexFailureKind::unknown:
            break;
    }
    return "unknown";
}

// Looks at both streams, as the message may be in either. The line break between them keeps a
// phrase from forming across the join, such as "rate" ending one and " limit" starting the other.
CodexFailureKind _codex_failure_kind(std::string_view output, std::string_view errors) {
    const std::string text =
        text::casefold(text::sanitize_utf8(std::string(output) + "\n" + std::string(errors)));
    // The order decides mixed messages: "Rate limit reached, service unavailable" is a limit and
    // not transient, so the run is not repeated against a used-up allowance.
    if (mentions(text, LIMIT_WORDS)) return CodexFailureKind::limit;
    if (mentions(text, AUTHENTICATION_WORDS)) return CodexFailureKind::authentication;
    if (mentions(text, TRANSIENT_WORDS)) return CodexFailureKind::transient;
    return CodexFailureKind::unknown;
}

CodexSubscriptionAnalyzer::CodexSubscriptionAnalyzer(std::string binary, std::string model,
                                                     std::int64_t timeout_seconds,
                                                     ai::RunFolders folders)
    : AiReceiptReader(std::move(binary), std::move(model), timeout_seconds, std::move(folders)) {
    // Compares `model_`, not the parameter `model`, whose content has been moved into the base
    // class by now. An unknown model stops construction, so `analyze` does not test it again.
    const bool supported =
        std::any_of(CODEX_RECEIPT_MODELS.begin(), CODEX_RECEIPT_MODELS.end(),
                    [&](const CodexReceiptModel& offered) { return offered.id == model_; });
    if (!supported) throw ValidationError("Choose a supported Codex receipt model.");
}

nlohmann::json CodexSubscriptionAnalyzer::analyze(const fs::path& receipt_path,
                                                  const ReaderHints& hints) const {
    const std::optional<fs::path> binary = ai::resolve_codex_binary(binary_);
    if (!binary) {
        throw ReceiptAnalysisError(
            "Codex was not found on PATH or in a common user-local install location.");
    }
    if (!ai::codex_login_uses_chatgpt(*binary, folders_)) {
        throw ReceiptAnalysisError(
            "Codex receipt reading is selected, but Codex is not signed in with ChatGPT.");
    }
    const StoredReceipt receipt = read_stored_receipt(receipt_path);

    ai::CodexRunFolder run = ai::make_codex_run_folder(folders_, ai::CODEX_RECEIPT_PREFIX);
    // The receipt copy goes into the work folder, where the tool runs. The schema and the answer
    // file are placed directly in the run folder and handed over by full path.
    const fs::path copy = run.work / receipt.handed_name;
    ai::write_private_file(copy, receipt.bytes);
    const fs::path schema_file = run.folder.path() / "receipt_schema.json";
    ai::write_private_file(schema_file, receipt_schema_text());
    const fs::path answer_file = run.folder.path() / "receipt.json";
    // Made from the private copy, not from the stored receipt. It must outlive the run, since the
    // command refers to its path.
    const ReceiptImage image = receipt_image(copy, folders_);

    process::Command command = ai::tool_command(
        *binary,
        ai::codex_exec_arguments({.model = model_,
                                  .reasoning_effort = "low",
                                  .work = run.work,
                                  .image = image.path(),
                                  .output_schema = schema_file,
                                  .output_last_message = answer_file}),
        ai::codex_environment(*binary, run.home), std::chrono::seconds(timeout_seconds_));
    command.working_directory = run.work;
    // Names the image and not `receipt.handed_name`, because the image is the file the tool is
    // given and its name may differ.
    command.input = analysis_prompt(image.path().filename().string(), hints, NoteCut::trimmed);

    process::Result result;
    CodexFailureKind kind = CodexFailureKind::unknown;
    int attempts = 0;
    // Ends by success, by a failure that is not transient, or by a second transient one. A tool
    // that cannot be started and a time-out leave by exception at once and are not retried.
    while (true) {
        ++attempts;
        try {
            result = process::run(command);
        } catch (const process::ProcessError& e) {
            throw ReceiptAnalysisError(std::string("Codex could not be started: ") + e.what());
        }
        if (result.timed_out) {
            throw ReceiptAnalysisError(timed_out_sentence("Codex"));
        }
        if (result.exit_code == 0 && !result.output_exceeded) break;
        // Output past the cap is no message to classify: the run is simply failed.
        kind = result.output_exceeded ? CodexFailureKind::unknown
                                      : _codex_failure_kind(result.output, result.errors);
        // Example: "connection reset" on the first run gives transient with `attempts` 1, so the
        // loop goes on; the same message on the second run stops here with `attempts` 2.
        if (kind != CodexFailureKind::transient || attempts == MAX_ATTEMPTS) break;
        std::cerr << "Codex receipt analysis hit a transient failure (exit " << result.exit_code
                  << "); retrying once." << std::endl;
        std::error_code ignored;
        // An answer left by the failed run must not be read as the result of the next one. The
        // error is ignored because the failed run may have written no file.
        fs::remove(answer_file, ignored);
    }
    // The loop's exit does not say how it ended, so the last result is tested again. The log gets
    // the attempts, exit code and kind, not the tool's own text.
    if (result.exit_code != 0 || result.output_exceeded) {
        std::cerr << "Codex receipt analysis failed after " << attempts << " attempt(s) (exit "
                  << result.exit_code << ", kind " << codex_failure_kind_name(kind) << ")."
                  << std::endl;
        throw ReceiptAnalysisError(
            "Codex receipt analysis failed; Quorvanta data was not changed." +
            std::string(kind_detail(kind)));
    }

    // The draft comes from the answer file, not from standard output, which serves here just to
    // classify failures. A file that cannot be read within the cap and one that is not JSON end in
    // the same sentence.
    const std::optional<std::string> answer =
        ai::read_file_bytes(answer_file, MAX_TOOL_ANSWER_BYTES);
    std::optional<nlohmann::json> draft = answer ? ai::parse_tool_json(*answer) : std::nullopt;
    if (!draft) {
        throw ReceiptAnalysisError(
            "Codex returned an unreadable receipt response; Quorvanta data was not changed.");
    }
    // Valid JSON of another shape, such as a list or a bare text, is refused, so callers can count
    // on an object. Its fields are not checked here.
    if (!draft->is_object()) {
        throw ReceiptAnalysisError("Codex did not return schema-validated receipt data.");
    }
    return std::move(*draft);
}

}  // namespace quorvanta::receipts
