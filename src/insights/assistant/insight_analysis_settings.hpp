#pragma once
/*
** Which assistant answers: the provider choice ("auto" takes the first ready of Codex, Claude
** Code and Ollama), the Claude and Ollama models, their readiness (checked inside the AI work
** slot when it is free, deferred when it is not), and the engine factory.
*/

#include <array>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai/cli_tools.hpp"
#include "core/config.hpp"
#include "core/db.hpp"
#include "insights/assistant/financial_assistant.hpp"

namespace quorvanta::shell {
class AIWorkSlot;
}

namespace quorvanta::insights {

/// A key and its label.
struct AssistantLabel {
    std::string_view key;
    std::string_view label;
};

/// The provider choices in the order they are offered.
inline constexpr std::array<AssistantLabel, 4> PROVIDERS = {{
    {"auto", "Automatic"},
    {"codex_subscription", "Codex subscription"},
    {"claude_subscription", "Claude subscription"},
    {"ollama_local", "Local Ollama AI"},
}};

/// The Claude models an analysis may use.
inline constexpr std::array<AssistantLabel, 2> CLAUDE_MODELS = {{
    {"opus", "Opus · deepest analysis"},
    {"sonnet", "Sonnet · faster analysis"},
}};

/// The `app_settings` keys of the provider settings.
inline constexpr std::string_view INSIGHT_PROVIDER_KEY = "insight_analysis_provider";
inline constexpr std::string_view INSIGHT_CLAUDE_MODEL_KEY = "insight_claude_model";
inline constexpr std::string_view INSIGHT_OLLAMA_MODEL_KEY = "insight_ollama_model";

/// The provider settings as the insights page, the setup card and the Ask page read them.
struct InsightAnalysisSettings {
    std::string provider;
    std::string claude_model;
    std::string ollama_model;
    std::optional<std::string> effective_provider;
    std::string effective_model;
    std::string effective_label;
    bool effective_ready = false;
    bool readiness_checked = false;
    bool codex_ready = false;
    bool claude_ready = false;
    bool ollama_binary_ready = false;
    bool ollama_ready = false;

    /// The record for templates, with the label tables `providers` and `claude_models`.
    nlohmann::json to_json() const;
};

/// The label of a provider key; an unknown key with "_" as blanks and each word capitalised.
std::string insight_provider_label(std::string_view provider);

/*
** Reads the three keys with their defaults and, when `check_readiness` is set, each tool's
** readiness: inside the AI work slot, held by the caller when `ai_slot_reserved`, else taken
** from `slot` for this call; a busy slot (or none) gives the record without readiness.
*/
InsightAnalysisSettings insight_analysis_settings(Db& db, const Config& config,
                                                  shell::AIWorkSlot* slot,
                                                  bool check_readiness = true,
                                                  bool ai_slot_reserved = false);

/*
** Saves the provider, the Claude model (case-folded) and the Ollama model. Throws
** ValidationError "Choose a supported insight analysis provider.", "Choose Opus or Sonnet for
** Claude analysis.", the sentences of normalize_ollama_model or "Enter an installed Ollama model
** before selecting local AI." Never commits.
*/
void save_insight_analysis_settings(Db& db, std::string_view provider,
                                    std::string_view claude_model, std::string_view ollama_model);

/// What the application hands the engine factory besides the settings.
struct AssistantSupport {
    /// The application's AI work slot, tried (never waited for) around readiness checks.
    shell::AIWorkSlot* ai_slot = nullptr;
    /// An engine supplied by an embedding caller; none in a normal start.
    std::shared_ptr<const FinancialAssistant> injected{};
    /// Where the engines make their run folders.
    ai::RunFolders folders{};
};

/// Engines supplied by an embedding caller, kept as an application service: `insight` for the
/// deep dive's factory, `question` for the Ask page.
struct InjectedAssistants {
    std::shared_ptr<const FinancialAssistant> insight;
    std::shared_ptr<const FinancialAssistant> question;
};

/*
** The engine of the effective provider (an injected engine as it is). Throws
** FinancialAssistantError with the sentence of the provider that is not ready, or "No AI insight
** provider is ready. …" when none is.
*/
std::shared_ptr<const FinancialAssistant> build_insight_assistant(Db& db, const Config& config,
                                                                  const AssistantSupport& support,
                                                                  bool ai_slot_reserved = false);

}  // namespace quorvanta::insights
