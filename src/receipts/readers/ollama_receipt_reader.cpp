/*
 * Turns one stored receipt into a draft by a single run of a local Ollama model. The tool and the
 * model are checked first, then the stored path is resolved, then the image is made ready, so a
 * missing model fails before a PDF is rendered. Prompt and schema travel as one argument, and the
 * JSON object is taken from standard output. A failed start, a time-out and a failed run each end
 * in their own ReceiptAnalysisError sentence.
 */
#include "receipts/readers/ollama_receipt_reader.hpp"

#include <nlohmann/json.hpp>

#include "ai/model_output.hpp"
#include "ai/ollama_local.hpp"
#include "ai/receipt_analysis_error.hpp"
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

constexpr std::size_t ERROR_DETAIL_LENGTH = 300;

// The size test keeps substr in range for names shorter than four characters; "ollama.EXE" counts,
// "ollama" does not.
bool is_windows_program(const fs::path& program) {
    const std::string name = program.filename().string();
    return name.size() >= 4 && text::iequals_ascii(name.substr(name.size() - 4), ".exe");
}

}  // namespace

LocalOllamaAnalyzer::LocalOllamaAnalyzer(std::string binary, std::string_view model,
                                         std::int64_t timeout_seconds, ai::RunFolders folders)
    : AiReceiptReader(std::move(binary), ai::normalize_ollama_model(model), timeout_seconds,
                      std::move(folders)) {}

nlohmann::json LocalOllamaAnalyzer::analyze(const fs::path& receipt_path,
                                            const ReaderHints& hints) const {
    const fs::path binary = ai::require_local_ollama_model(binary_, model_);
    const fs::path stored = resolve_stored_receipt(receipt_path);
    // Must stay alive until the run is over: for a PDF it owns the run folder, and the rendered
    // page is removed with it.
    const ReceiptImage image = receipt_image(stored, folders_);
    const std::string image_argument =
        is_windows_program(binary) ? ai::_windows_path(image.path()) : image.path().string();
    const std::string prompt =
        analysis_prompt(image.path().filename().string(), hints, NoteCut::untrimmed) +
        "\nReturn only one JSON object matching this schema:\n" + receipt_schema_text();

    process::Result result;
    try {
        result = process::run(ai::tool_command(binary, {"run", model_, image_argument, prompt},
                                               ai::_ollama_environment(),
                                               std::chrono::seconds(timeout_seconds_)));
    } catch (const process::ProcessError& e) {
        throw ReceiptAnalysisError(std::string("Ollama could not be started: ") + e.what());
    }
    // Tested before the exit code, so a run stopped for time gets its own sentence and not the
    // general failure.
    if (result.timed_out) {
        throw ReceiptAnalysisError(timed_out_sentence("The local model"));
    }
    // Output beyond the limit fails even with exit code 0, so an incomplete answer is not parsed
    // as a draft.
    if (result.exit_code != 0 || result.output_exceeded) {
        const std::string detail = ai::collapsed_prefix(result.errors, ERROR_DETAIL_LENGTH);
        throw ReceiptAnalysisError(detail.empty()
                                       ? "Local Ollama receipt analysis failed."
                                       : "Local Ollama receipt analysis failed: " + detail);
    }
    return ai::_json_object(result.output);
}

}  // namespace quorvanta::receipts
