#pragma once
/*
** The receipt reader settings: which reader reads receipts (the built-in OCR by default, a local
** Ollama model, an outside subscription, or an automatic choice), the Codex and Ollama models,
** and the owner's versioned consent to hand receipt contents to an outside subscription. Stored
** in `app_settings`; readiness of each reader is checked inside the AI work slot when it is free
** and reported as deferred when it is not.
*/

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/db.hpp"

namespace quorvanta::shell {
class AIWorkSlot;
}

namespace quorvanta::receipts {

/// The consent version; a consent stored with any other version is not valid.
inline constexpr std::string_view EXTERNAL_CONSENT_VERSION = "2026-08-v1";

/// A reader choice and its label.
struct ProviderLabel {
    std::string_view key;
    std::string_view label;
};

/// The reader choices in the order they are offered.
inline constexpr std::array<ProviderLabel, 5> PROVIDERS = {{
    {"auto", "Automatic"},
    {"codex_subscription", "Codex subscription"},
    {"native_ocr", "Built-in local OCR"},
    {"ollama_local", "Local Ollama AI"},
    {"claude_subscription", "Claude subscription"},
}};

/// The choices that hand receipts to an outside subscription ("auto" may reach one).
inline constexpr std::array<std::string_view, 3> EXTERNAL_PROVIDERS = {"auto", "codex_subscription",
                                                                       "claude_subscription"};

/// The `app_settings` keys of the reader settings.
inline constexpr std::string_view PROVIDER_KEY = "receipt_analysis_provider";
inline constexpr std::string_view CODEX_MODEL_KEY = "receipt_codex_model";
inline constexpr std::string_view OLLAMA_MODEL_KEY = "receipt_ollama_model";
inline constexpr std::string_view CONSENT_PROVIDER_KEY = "receipt_external_consent_provider";
inline constexpr std::string_view CONSENT_VERSION_KEY = "receipt_external_consent_version";
inline constexpr std::string_view CONSENT_AT_KEY = "receipt_external_consent_at";

/// The label of a provider key, or "Receipt reader" for any other text.
std::string receipt_provider_label(std::string_view engine);

/// True for "auto", "codex_subscription" and "claude_subscription".
bool is_external_provider(std::string_view provider);

/// The reader settings as the pages, the cards and the factory read them.
struct ReceiptAnalysisSettings {
    std::string provider;
    std::string codex_model;
    std::string ollama_model;
    std::string effective_provider;
    std::string effective_label;
    bool effective_ready = false;
    bool readiness_checked = false;
    bool codex_ready = false;
    bool claude_ready = false;
    bool ollama_binary_ready = false;
    bool ollama_ready = false;
    bool native_ready = false;
    bool external_consent_valid = false;
    std::string external_consent_at;
    bool automatic_approval = false;

    /// The record for templates, with `codex_models` and `options` (key and label each).
    nlohmann::json to_json() const;
};

/*
** Reads the six keys (trimmed, with their defaults) and, when `check_readiness` is set, each
** reader's readiness. Readiness starts outside programs, so it runs in the AI work slot: held by
** the caller when `ai_slot_reserved`, else taken from `slot` for this call; when the slot is
** busy (or there is none) the record is made without readiness instead of waiting.
*/
ReceiptAnalysisSettings receipt_analysis_settings(Db& db, const Config& config,
                                                  shell::AIWorkSlot* slot,
                                                  bool check_readiness = true,
                                                  bool ai_slot_reserved = false);

/*
** Saves the reader choice, its models and, for an outside provider, the consent with its version
** and the database's current time; any other provider removes the consent. `codex_model` none
** keeps the stored one. Throws ValidationError "Choose a supported receipt reader.", "Choose a
** supported Codex receipt model.", the sentences of normalize_ollama_model, "Enter an installed
** Ollama vision model before selecting local AI." or "Confirm that receipt contents may be
** processed by the selected external subscription." Never commits.
*/
void save_receipt_analysis_settings(Db& db, std::string_view provider,
                                    std::string_view ollama_model,
                                    std::optional<std::string_view> codex_model = std::nullopt,
                                    bool external_consent = false);

}  // namespace quorvanta::receipts
