#pragma once
/// The Codex and local Ollama assistant engines.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "insights/assistant/financial_assistant.hpp"

namespace quorvanta::insights {

/// Codex through the owner's ChatGPT sign-in, with the snapshot inside its prompt.
class CodexFinancialAssistant : public ToolAssistant {
public:
    explicit CodexFinancialAssistant(std::string binary = "codex",
                                     std::int64_t timeout_seconds = 900,
                                     ai::RunFolders folders = {});
    std::string engine() const override { return "codex_subscription"; }
    nlohmann::ordered_json answer(std::string_view question,
                                  const nlohmann::ordered_json& context) const override;
};

/// A model run by the local Ollama service, with the schema and snapshot inside its prompt.
class LocalOllamaFinancialAssistant : public ToolAssistant {
public:
    /// Throws ValidationError with the sentences of normalize_ollama_model.
    LocalOllamaFinancialAssistant(std::string binary, std::string_view model,
                                  std::int64_t timeout_seconds = 900);
    std::string engine() const override { return "ollama_local"; }
    nlohmann::ordered_json answer(std::string_view question,
                                  const nlohmann::ordered_json& context) const override;
};

}  // namespace quorvanta::insights
