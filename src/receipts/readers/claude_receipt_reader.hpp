#pragma once
/// The Claude receipt reader: hands one receipt file to the Claude Code command-line tool signed
/// in with a Claude subscription, in an isolated home that holds a copy of that sign-in for the
/// run alone, and returns the structured output of its answer.

#include <cstdint>
#include <string>

#include "ai/cli_tools.hpp"
#include "receipts/readers/ai_receipt_reader.hpp"

namespace quorvanta::receipts {

class ClaudeSubscriptionAnalyzer final : public AiReceiptReader {
public:
    explicit ClaudeSubscriptionAnalyzer(std::string binary = "claude", std::string model = "sonnet",
                                        std::int64_t timeout_seconds = 240,
                                        ai::RunFolders folders = {});

    std::string engine() const override { return "claude_subscription"; }

    /*
    ** Finds Claude Code, loads the subscription sign-in, and runs the tool once over a copy of the
    ** receipt (a PDF as it is). Throws ai::ReceiptAnalysisError with the sentence of each failure;
    ** the tool's error text is shown only as reduced by _safe_cli_error.
    */
    nlohmann::json analyze(const std::filesystem::path& receipt_path,
                           const ReaderHints& hints) const override;
};

}  // namespace quorvanta::receipts
