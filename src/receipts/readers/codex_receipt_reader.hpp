#pragma once
/// The Codex receipt reader: hands one receipt image to the Codex command-line tool signed in
/// with ChatGPT and returns the schema-bound draft it wrote, retrying once after a dropped
/// connection.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/cli_tools.hpp"
#include "receipts/readers/ai_receipt_reader.hpp"

namespace quorvanta::receipts {

/// A Codex model offered for receipts, with its display label.
struct CodexReceiptModel {
    std::string_view id;
    std::string_view label;
};

/// The supported Codex receipt models, in the order they are offered.
inline constexpr std::array<CodexReceiptModel, 3> CODEX_RECEIPT_MODELS = {{
    {"gpt-5.6-luna", "Luna"},
    {"gpt-5.6-terra", "Terra"},
    {"gpt-5.6-sol", "Sol"},
}};
inline constexpr std::string_view DEFAULT_CODEX_RECEIPT_MODEL = "gpt-5.6-luna";

/// What a failed Codex run's output says went wrong.
enum class CodexFailureKind { limit, authentication, transient, unknown };

/// "limit", "authentication", "transient" or "unknown".
std::string_view codex_failure_kind_name(CodexFailureKind kind);

/*
** The kind of a failed run from its standard output and error, case-folded; the first that
** matches decides: usage or rate limits and quota, then sign-in problems, then dropped or refused
** connections and gateway or server errors (transient), else unknown.
*/
CodexFailureKind _codex_failure_kind(std::string_view output, std::string_view errors);

class CodexSubscriptionAnalyzer final : public AiReceiptReader {
public:
    /*
    ** Throws ValidationError "Choose a supported Codex receipt model." for a model outside
    ** CODEX_RECEIPT_MODELS.
    */
    explicit CodexSubscriptionAnalyzer(std::string binary = "codex",
                                       std::string model = std::string(DEFAULT_CODEX_RECEIPT_MODEL),
                                       std::int64_t timeout_seconds = 240,
                                       ai::RunFolders folders = {});

    std::string engine() const override { return "codex_subscription"; }

    /*
    ** Finds Codex, checks its ChatGPT sign-in, copies the receipt into a private run folder (a
    ** PDF's first page rendered), and runs Codex at most twice. Throws ai::ReceiptAnalysisError
    ** with the sentence of each failure; of the tool's own text only its failure kind is shown.
    */
    nlohmann::json analyze(const std::filesystem::path& receipt_path,
                           const ReaderHints& hints) const override;
};

}  // namespace quorvanta::receipts
