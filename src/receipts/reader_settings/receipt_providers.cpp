/*
 * Loads the stored reader choice into one record and writes a submitted choice back to the same
 * `app_settings` keys. Loading runs in a fixed order: stored values are replaced by defaults where
 * they are unknown, consent is judged against the resulting provider, readiness is probed if
 * asked, and the effective reader is worked out from those flags. Saving checks the whole form
 * before its first write. Both sides use the same provider and model lookups, so what saving
 * accepts, loading recognises.
 */
#include "receipts/reader_settings/receipt_providers.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/claude_code.hpp"
#include "ai/codex_subscription.hpp"
#include "ai/ollama_local.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "receipts/ocr/native_ocr_analyzer.hpp"
#include "receipts/readers/codex_receipt_reader.hpp"
#include "shell/ai_work.hpp"
#include "shell/app_settings.hpp"

namespace quorvanta::receipts {

namespace {

constexpr const char* CONFIRM_EXTERNAL =
    "Confirm that receipt contents may be processed by the selected external subscription.";

bool is_provider(std::string_view key) {
    return std::any_of(PROVIDERS.begin(), PROVIDERS.end(),
                       [&](const ProviderLabel& p) { return p.key == key; });
}

// Points into the model table itself, or is null for an id that is not offered. Callers use the
// null as their validity test, so an empty text counts as unknown too.
const CodexReceiptModel* codex_model_of(std::string_view id) {
    for (const CodexReceiptModel& model : CODEX_RECEIPT_MODELS) {
        if (model.id == id) return &model;
    }
    return nullptr;
}

// A setting of blanks counts as absent: CODEX_BINARY set to "  " trims to nothing and gives the
// fallback "codex".
std::string configured(const Config& config, const char* key, std::string_view fallback) {
    const std::string value = text::trim(config.str(key));
    return value.empty() ? std::string(fallback) : value;
}

// "auto" has no readiness of its own and gives false here, so it must be resolved to a concrete
// reader before this is asked about the effective one.
bool ready_for(const ReceiptAnalysisSettings& s, std::string_view provider) {
    if (provider == "codex_subscription") return s.codex_ready;
    if (provider == "claude_subscription") return s.claude_ready;
    if (provider == "ollama_local") return s.ollama_ready;
    if (provider == "native_ocr") return s.native_ready;
    return false;
}

// Fills the readiness flags of a record whose `ollama_model` is already loaded, because that name
// decides `ollama_ready`. `readiness_checked` is set last and is what the caller looks at to learn
// whether this ran at all.
void check_readiness(ReceiptAnalysisSettings& s, const Config& config) {
    const ai::RunFolders folders{.config = &config};
    s.codex_ready =
        ai::codex_subscription_available(configured(config, "CODEX_BINARY", "codex"), folders);
    s.claude_ready =
        ai::claude_subscription_available(configured(config, "CLAUDE_BINARY", "claude"));
    s.ollama_binary_ready = ai::resolve_ollama_binary(config.str("OLLAMA_BINARY")).has_value();
    // A found binary is not enough: with no model chosen, `ollama_binary_ready` is true while
    // `ollama_ready` stays false, which lets a page tell the two cases apart.
    s.ollama_ready = s.ollama_binary_ready && !s.ollama_model.empty();
    s.native_ready = native_ocr_available();
    s.readiness_checked = true;
}

}  // namespace

std::string receipt_provider_label(std::string_view engine) {
    for (const ProviderLabel& p : PROVIDERS) {
        if (p.key == engine) return std::string(p.label);
    }
    return "Receipt reader";
}

bool is_external_provider(std::string_view provider) {
    return std::find(EXTERNAL_PROVIDERS.begin(), EXTERNAL_PROVIDERS.end(), provider) !=
           EXTERNAL_PROVIDERS.end();
}

nlohmann::json ReceiptAnalysisSettings::to_json() const {
    nlohmann::json codex_models = nlohmann::json::array();
    for (const CodexReceiptModel& model : CODEX_RECEIPT_MODELS) {
        // Each inner pair begins with a text key, so the JSON library builds an object from the
        // list rather than an array of arrays.
        codex_models.push_back({{"key", std::string(model.id)},
                                {"label", std::string(model.label)},
                                {"selected", model.id == codex_model}});
    }
    nlohmann::json options = nlohmann::json::array();
    for (const ProviderLabel& p : PROVIDERS) {
        options.push_back({{"key", std::string(p.key)},
                           {"label", std::string(p.label)},
                           {"selected", p.key == provider}});
    }
    // `is_external` follows the chosen provider, not the effective one: with "auto" resolved to
    // "native_ocr" it is still true, because a later resolution may reach a subscription.
    return {{"provider", provider},
            {"codex_model", codex_model},
            {"codex_models", codex_models},
            {"ollama_model", ollama_model},
            {"options", options},
            {"effective_provider", effective_provider},
            {"effective_label", effective_label},
            {"effective_ready", effective_ready},
            {"readiness_checked", readiness_checked},
            {"codex_ready", codex_ready},
            {"claude_ready", claude_ready},
            {"ollama_binary_ready", ollama_binary_ready},
            {"ollama_ready", ollama_ready},
            {"native_ready", native_ready},
            {"external_consent_valid", external_consent_valid},
            {"external_consent_at", external_consent_at},
            {"automatic_approval", automatic_approval},
            {"is_external", is_external_provider(provider)}};
}

ReceiptAnalysisSettings receipt_analysis_settings(Db& db, const Config& config,
                                                  shell::AIWorkSlot* slot, bool check,
                                                  bool ai_slot_reserved) {
    ReceiptAnalysisSettings s;
    s.provider = shell::stored_app_setting(db, PROVIDER_KEY).value_or("");
    // The fallback comes before the consent test below, so consent is compared with the provider
    // that will really be used and not with an unknown stored text.
    if (!is_provider(s.provider)) s.provider = "native_ocr";
    s.codex_model = shell::stored_app_setting(db, CODEX_MODEL_KEY).value_or("");
    if (!codex_model_of(s.codex_model)) s.codex_model = std::string(DEFAULT_CODEX_RECEIPT_MODEL);
    s.ollama_model = shell::stored_app_setting(db, OLLAMA_MODEL_KEY).value_or("");
    const std::string consent_provider =
        shell::stored_app_setting(db, CONSENT_PROVIDER_KEY).value_or("");
    const std::string consent_version =
        shell::stored_app_setting(db, CONSENT_VERSION_KEY).value_or("");
    s.external_consent_at = shell::stored_app_setting(db, CONSENT_AT_KEY).value_or("");
    // Consent is tied to one exact choice and one version. A consent stored for "auto" does not
    // cover "codex_subscription", and a new EXTERNAL_CONSENT_VERSION makes every consent saved
    // under the old one invalid until the owner confirms again.
    s.external_consent_valid = is_external_provider(s.provider) && consent_provider == s.provider &&
                               consent_version == EXTERNAL_CONSENT_VERSION &&
                               !s.external_consent_at.empty();

    // When another AI job holds the slot, the record goes without readiness.
    if (check) {
        // The lambda writes into `s` by reference, so the stored values, `ollama_model` above all,
        // must be loaded before this point.
        shell::run_in_free_ai_slot(slot, ai_slot_reserved, [&] { check_readiness(s, config); });
    }

    // Tests the flag rather than `check`, since a requested check may still not have run; both
    // cases then take the deferred branch.
    if (s.readiness_checked) {
        s.effective_provider = s.provider;
        if (s.provider == "auto") {
            // Automatic choice takes the first ready reader in this order, which differs from the
            // display order of PROVIDERS. With Codex not ready but Claude and Ollama ready, Claude
            // is chosen. With none ready, "native_ocr" stays and `effective_ready` comes out
            // false.
            s.effective_provider = "native_ocr";
            for (std::string_view candidate :
                 {"codex_subscription", "claude_subscription", "ollama_local", "native_ocr"}) {
                if (ready_for(s, candidate)) {
                    s.effective_provider = std::string(candidate);
                    break;
                }
            }
        }
        s.effective_ready = ready_for(s, s.effective_provider);
        s.effective_label = receipt_provider_label(s.effective_provider);
        if (s.effective_provider == "codex_subscription") {
            // The lookup is dereferenced without a null test. That holds because an unknown stored
            // model was replaced by DEFAULT_CODEX_RECEIPT_MODEL above, so the default must remain
            // an entry of CODEX_RECEIPT_MODELS.
            s.effective_label += " · " + std::string(codex_model_of(s.codex_model)->label);
        }
        s.automatic_approval = s.effective_provider != "native_ocr";
    } else {
        // Without readiness "auto" cannot be resolved, so the built-in reader stands in for it; a
        // concrete choice is reported as it is.
        s.effective_provider = s.provider == "auto" ? "native_ocr" : s.provider;
        s.effective_ready = false;
        s.effective_label = "Receipt reader status deferred";
        s.automatic_approval = true;
    }
    return s;
}

void save_receipt_analysis_settings(Db& db, std::string_view provider_text,
                                    std::string_view ollama_model_text,
                                    std::optional<std::string_view> codex_model_text,
                                    bool external_consent) {
    const std::string provider = text::trim(provider_text);
    if (!is_provider(provider)) throw ValidationError("Choose a supported receipt reader.");
    std::string codex_model;
    // A given text must name an offered model, so an empty one is refused below. An absent one
    // falls back to the stored model, or to the default when the stored one is no longer offered.
    if (codex_model_text) {
        codex_model = text::trim(*codex_model_text);
    } else {
        codex_model = shell::stored_app_setting(db, CODEX_MODEL_KEY).value_or("");
        if (!codex_model_of(codex_model)) codex_model = std::string(DEFAULT_CODEX_RECEIPT_MODEL);
    }
    if (!codex_model_of(codex_model)) {
        throw ValidationError("Choose a supported Codex receipt model.");
    }
    std::string ollama_model = text::trim(ollama_model_text);
    // The name is normalised whichever provider is chosen, so a malformed name refuses the form
    // even for another reader. An empty name is kept as empty and is an error for "ollama_local"
    // alone.
    if (!ollama_model.empty()) ollama_model = ai::normalize_ollama_model(ollama_model);
    if (provider == "ollama_local" && ollama_model.empty()) {
        throw ValidationError("Enter an installed Ollama vision model before selecting local AI.");
    }
    const bool external = is_external_provider(provider);
    if (external && !external_consent) throw ValidationError(CONFIRM_EXTERNAL);

    // Every refusal in this function lies above this line, so a rejected form leaves the settings
    // untouched. The writes below belong together in the caller's transaction.
    shell::save_app_setting(db, PROVIDER_KEY, provider);
    shell::save_app_setting(db, CODEX_MODEL_KEY, codex_model);
    shell::save_app_setting(db, OLLAMA_MODEL_KEY, ollama_model);
    if (external) {
        const std::string now = db.scalar("SELECT CURRENT_TIMESTAMP").as_text();
        shell::save_app_setting(db, CONSENT_PROVIDER_KEY, provider);
        shell::save_app_setting(db, CONSENT_VERSION_KEY, EXTERNAL_CONSENT_VERSION);
        shell::save_app_setting(db, CONSENT_AT_KEY, now);
    } else {
        // Choosing a reader that is not external withdraws the consent: all three keys go, so none
        // is left to be matched with a later choice.
        db.execute(R"sql(
            DELETE FROM app_settings WHERE key IN (:provider, :version, :at))sql",
                   {{":provider", CONSENT_PROVIDER_KEY},
                    {":version", CONSENT_VERSION_KEY},
                    {":at", CONSENT_AT_KEY}});
    }
}

}  // namespace quorvanta::receipts
