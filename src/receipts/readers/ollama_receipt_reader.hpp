#pragma once
/// The local Ollama receipt reader: runs an installed Ollama model on this computer over the
/// receipt's image and reads the one JSON object out of its answer.

#include <cstdint>
#include <string>
#include <string_view>

#include "ai/cli_tools.hpp"
#include "receipts/readers/ai_receipt_reader.hpp"

namespace quorvanta::receipts {

class LocalOllamaAnalyzer final : public AiReceiptReader {
public:
    /*
    ** `model` is required; throws the ValidationError of normalize_ollama_model for a blank,
    ** malformed or cloud model name.
    */
    LocalOllamaAnalyzer(std::string binary, std::string_view model,
                        std::int64_t timeout_seconds = 240, ai::RunFolders folders = {});

    std::string engine() const override { return "ollama_local"; }

    /*
    ** Checks that the model is installed, then runs it once over the stored receipt's image (a
    ** PDF's first page rendered) with the prompt and the schema as one argument. Throws
    ** ai::ReceiptAnalysisError with the sentence of each failure.
    */
    nlohmann::json analyze(const std::filesystem::path& receipt_path,
                           const ReaderHints& hints) const override;
};

}  // namespace quorvanta::receipts
