/*
 * Turns the saved provider choice into the engine that will answer. Reading is lenient: unusable
 * stored values fall back to defaults, tool readiness is probed once the models are settled, and
 * the `effective_*` fields are derived from both. Saving is strict and rejects the same values
 * with an error. The factory reads the settings with the probe requested and builds the matching
 * engine, or throws the sentence that says why it cannot.
 */
#include "insights/assistant/insight_analysis_settings.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>

#include "ai/claude_code.hpp"
#include "ai/codex_subscription.hpp"
#include "ai/ollama_local.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "insights/assistant/assistant_engines.hpp"
#include "shell/ai_work.hpp"
#include "shell/app_settings.hpp"

namespace quorvanta::insights {

namespace {

constexpr std::int64_t DEFAULT_INSIGHT_TIMEOUT = 900;

// Exact, case-sensitive search; null means the key is not in the table. The pointer leads into
// `table` itself, so it holds only as long as the table does; the tables searched here are
// constants that live as long as the program.
template <std::size_t N>
const AssistantLabel* labelled(const std::array<AssistantLabel, N>& table, std::string_view key) {
    for (const AssistantLabel& entry : table) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

// A setting of blanks counts as unset: "  " trims to "" and gives `fallback`, while " codex "
// gives "codex".
std::string configured(const Config& config, const char* key, std::string_view fallback) {
    const std::string value = text::trim(config.str(key));
    return value.empty() ? std::string(fallback) : value;
}

// Zero and negative settings give the default, so an engine is never built with a timeout below 1:
// 0 gives 900, 30 stays 30.
std::int64_t insight_timeout(const Config& config) {
    const std::int64_t seconds = config.integer("INSIGHT_TIMEOUT_SECONDS");
    return seconds > 0 ? seconds : DEFAULT_INSIGHT_TIMEOUT;
}

// Answers from flags that start false, so before `check_readiness` has run it is false for every
// provider. "auto" is not a tool and is false too; it has to be resolved to a concrete provider
// first.
bool ready_for(const InsightAnalysisSettings& s, std::string_view provider) {
    if (provider == "codex_subscription") return s.codex_ready;
    if (provider == "claude_subscription") return s.claude_ready;
    if (provider == "ollama_local") return s.ollama_ready;
    return false;
}

// Needs `s.ollama_model` in its final form, because Ollama is ready only with both a binary and a
// model name.
void check_readiness(InsightAnalysisSettings& s, const Config& config) {
    const ai::RunFolders folders{.config = &config};
    s.codex_ready =
        ai::codex_subscription_available(configured(config, "CODEX_BINARY", "codex"), folders);
    s.claude_ready =
        ai::claude_subscription_available(configured(config, "CLAUDE_BINARY", "claude"));
    // Unlike the other two tools, this setting is passed on as it stands, with no fallback name;
    // the factory later hands the engine the same raw text.
    s.ollama_binary_ready = ai::resolve_ollama_binary(config.str("OLLAMA_BINARY")).has_value();
    s.ollama_ready = s.ollama_binary_ready && !s.ollama_model.empty();
    // Set last, so the flag is true only after each probe has returned.
    s.readiness_checked = true;
}

// The result is always a key of `CLAUDE_MODELS`, which lets the settings look up its label without
// a null check. " Sonnet " gives "sonnet"; an empty or unknown text gives "opus".
std::string claude_model_of(std::string_view text) {
    const std::string model = text::casefold(text::trim(text));
    return labelled(CLAUDE_MODELS, model) ? model : std::string("opus");
}

// The entries keep the table's order, and at most one is selected as long as the keys differ.
nlohmann::json label_table(std::span<const AssistantLabel> table, std::string_view selected) {
    nlohmann::json list = nlohmann::json::array();
    for (const AssistantLabel& entry : table) {
        list.push_back({{"key", std::string(entry.key)},
                        {"label", std::string(entry.label)},
                        {"selected", entry.key == selected}});
    }
    return list;
}

}  // namespace

std::string insight_provider_label(std::string_view provider) {
    if (const AssistantLabel* known = labelled(PROVIDERS, provider)) {
        return std::string(known->label);
    }
    // An unknown key is turned into words: "my_LOCAL_tool" becomes "My Local Tool", and an empty
    // key stays empty. Repeated underscores leave no extra blanks, because the words are split and
    // joined again.
    std::string words = provider.empty() ? std::string() : std::string(provider);
    std::replace(words.begin(), words.end(), '_', ' ');
    std::string label;
    for (const std::string& word : text::split_whitespace(words)) {
        if (!label.empty()) label += ' ';
        // The rest of the word starts at the byte length of the cut first character, so a first
        // character of several bytes is not split.
        label +=
            text::upper(text::cut(word, 1)) + text::lower(word.substr(text::cut(word, 1).size()));
    }
    return label;
}

// A missing effective provider is written as null, not as "", so a template can tell "none
// resolved" from a provider key.
nlohmann::json InsightAnalysisSettings::to_json() const {
    return {{"provider", provider},
            {"providers", label_table(PROVIDERS, provider)},
            {"claude_model", claude_model},
            {"claude_models", label_table(CLAUDE_MODELS, claude_model)},
            {"ollama_model", ollama_model},
            {"effective_provider",
             effective_provider ? nlohmann::json(*effective_provider) : nlohmann::json()},
            {"effective_model", effective_model},
            {"effective_label", effective_label},
            {"effective_ready", effective_ready},
            {"readiness_checked", readiness_checked},
            {"codex_ready", codex_ready},
            {"claude_ready", claude_ready},
            {"ollama_binary_ready", ollama_binary_ready},
            {"ollama_ready", ollama_ready}};
}

InsightAnalysisSettings insight_analysis_settings(Db& db, const Config& config,
                                                  shell::AIWorkSlot* slot, bool check,
                                                  bool ai_slot_reserved) {
    InsightAnalysisSettings s;
    s.provider = shell::stored_app_setting(db, INSIGHT_PROVIDER_KEY).value_or("");
    // A missing, empty or no longer supported key is treated as "auto", so later code sees only
    // keys of `PROVIDERS`.
    if (!labelled(PROVIDERS, s.provider)) s.provider = "auto";
    const std::optional<std::string> claude =
        shell::stored_app_setting(db, INSIGHT_CLAUDE_MODEL_KEY);
    // The configuration counts only when nothing is stored. A stored text wins even when it is
    // unusable, and then gives "opus", not the configured model.
    s.claude_model = claude_model_of(claude ? *claude : config.str("INSIGHT_CLAUDE_MODEL"));
    s.ollama_model = shell::stored_app_setting(db, INSIGHT_OLLAMA_MODEL_KEY).value_or("");
    if (!s.ollama_model.empty()) {
        try {
            s.ollama_model = ai::normalize_ollama_model(s.ollama_model);
        } catch (const ValidationError&) {
            // A stored name that fails validation is dropped instead of making the settings
            // unreadable; Ollama then counts as having no model. Other exceptions pass through.
            s.ollama_model.clear();
        }
    }

    // When another AI job holds the slot, the record goes without readiness.
    if (check) {
        // The probe writes into `s` by reference. If it is not run, `readiness_checked` stays
        // false, and the code below takes that as "deferred".
        shell::run_in_free_ai_slot(slot, ai_slot_reserved, [&] { check_readiness(s, config); });
    }

    if (s.readiness_checked) {
        s.effective_provider = s.provider;
        if (s.provider == "auto") {
            s.effective_provider.reset();
            // The list order is the preference and the first ready tool ends the search: with
            // Codex not ready and Claude ready, Claude is taken even if Ollama is ready too. With
            // none ready the value stays empty.
            for (std::string_view candidate :
                 {"codex_subscription", "claude_subscription", "ollama_local"}) {
                if (ready_for(s, candidate)) {
                    s.effective_provider = std::string(candidate);
                    break;
                }
            }
        }
    } else if (s.provider != "auto") {
        // An explicit choice needs no probe to be known; only "auto" stays unresolved without one.
        s.effective_provider = s.provider;
    }
    // Without a probe this is false even for an explicit choice, so false alone does not mean the
    // tool is missing; read it together with `readiness_checked`.
    s.effective_ready = s.effective_provider && ready_for(s, *s.effective_provider);

    if (!s.effective_provider) {
        s.effective_label =
            s.readiness_checked ? "No AI provider configured" : "AI provider status deferred";
    } else if (*s.effective_provider == "codex_subscription") {
        s.effective_model = "subscription default";
        s.effective_label = "Codex · ChatGPT subscription";
    } else if (*s.effective_provider == "claude_subscription") {
        s.effective_model = s.claude_model;
        // The lookup cannot be null here, since `claude_model_of` returned a key of this table.
        s.effective_label = "Claude " + std::string(labelled(CLAUDE_MODELS, s.claude_model)->label);
    } else {
        // Only "ollama_local" is left: unknown keys became "auto" above, and "auto" was either
        // resolved or left empty. A new provider needs its own branch before this one.
        s.effective_model = s.ollama_model;
        s.effective_label =
            "Ollama · " + (s.ollama_model.empty() ? std::string("model not set") : s.ollama_model);
    }
    return s;
}

// All checks come before the first write, so rejected input leaves the stored settings as they
// were.
void save_insight_analysis_settings(Db& db, std::string_view provider_text,
                                    std::string_view claude_model_text,
                                    std::string_view ollama_model_text) {
    const std::string provider = text::trim(provider_text);
    if (!labelled(PROVIDERS, provider)) {
        throw ValidationError("Choose a supported insight analysis provider.");
    }
    const std::string claude_model = text::casefold(text::trim(claude_model_text));
    if (!labelled(CLAUDE_MODELS, claude_model)) {
        throw ValidationError("Choose Opus or Sonnet for Claude analysis.");
    }
    std::string ollama_model = text::trim(ollama_model_text);
    // A name that is given must be valid even when another provider is chosen; a blank one is
    // accepted then, and clears the stored model.
    if (!ollama_model.empty()) ollama_model = ai::normalize_ollama_model(ollama_model);
    if (provider == "ollama_local" && ollama_model.empty()) {
        throw ValidationError("Enter an installed Ollama model before selecting local AI.");
    }
    shell::save_app_setting(db, INSIGHT_PROVIDER_KEY, provider);
    shell::save_app_setting(db, INSIGHT_CLAUDE_MODEL_KEY, claude_model);
    shell::save_app_setting(db, INSIGHT_OLLAMA_MODEL_KEY, ollama_model);
}

std::shared_ptr<const FinancialAssistant> build_insight_assistant(Db& db, const Config& config,
                                                                  const AssistantSupport& support,
                                                                  bool ai_slot_reserved) {
    // An injected engine is returned before any setting is read or any tool probed.
    if (support.injected) return support.injected;
    const InsightAnalysisSettings s =
        insight_analysis_settings(db, config, support.ai_slot, true, ai_slot_reserved);
    const std::int64_t timeout = insight_timeout(config);
    // Empty stands for "no effective provider"; it matches no branch and reaches the throw at the
    // end.
    const std::string provider = s.effective_provider.value_or("");
    if (provider == "codex_subscription") {
        // Only an explicit choice can fail here, because "auto" picks a provider only when it is
        // ready. The same holds for the two branches below.
        if (!s.codex_ready) {
            throw FinancialAssistantError(
                "Codex analysis is selected, but Codex is not signed in with ChatGPT.");
        }
        return std::make_shared<CodexFinancialAssistant>(
            configured(config, "CODEX_BINARY", "codex"), timeout, support.folders);
    }
    if (provider == "claude_subscription") {
        if (!s.claude_ready) {
            throw FinancialAssistantError(
                "Claude analysis is selected, but Claude Code is not signed in with a "
                "subscription.");
        }
        return std::make_shared<ClaudeFinancialAssistant>(
            configured(config, "CLAUDE_BINARY", "claude"), s.claude_model, timeout, "high",
            support.folders);
    }
    if (provider == "ollama_local") {
        // The binary is tested before the model, so the error names the first thing the user has
        // to put right.
        if (!s.ollama_binary_ready) {
            throw FinancialAssistantError(
                "Local analysis is selected, but Ollama is not installed.");
        }
        if (s.ollama_model.empty()) {
            throw FinancialAssistantError(
                "Local analysis is selected, but no installed Ollama model is configured.");
        }
        return std::make_shared<LocalOllamaFinancialAssistant>(config.str("OLLAMA_BINARY"),
                                                               s.ollama_model, timeout);
    }
    throw FinancialAssistantError(
        "No AI insight provider is ready. Sign in to Codex with ChatGPT, sign in to Claude Code, "
        "or configure an installed Ollama model.");
}

}  // namespace quorvanta::insights
