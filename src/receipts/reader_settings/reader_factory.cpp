/*
 * Turns the effective provider in the settings into a reader object, or throws
 * ReceiptAnalysisError with the reason. An injected reader is decided on first and never falls
 * through to the configured ones. Otherwise consent is checked before readiness, and readiness
 * before construction.
 */
#include "receipts/reader_settings/reader_factory.hpp"

#include "ai/receipt_analysis_error.hpp"
#include "core/text.hpp"
#include "receipts/ocr/native_ocr_analyzer.hpp"
#include "receipts/readers/claude_receipt_reader.hpp"
#include "receipts/readers/codex_receipt_reader.hpp"
#include "receipts/readers/ollama_receipt_reader.hpp"

namespace quorvanta::receipts {

namespace {

using ai::ReceiptAnalysisError;

// Zero or a negative setting gives 240 seconds, so a reader is not built without a positive limit.
std::int64_t timeout_of(const Config& config, const char* key) {
    const std::int64_t seconds = config.integer(key);
    return seconds > 0 ? seconds : 240;
}

// A value of only spaces counts as unset and yields the fallback.
std::string configured(const Config& config, const char* key, std::string_view fallback) {
    const std::string value = text::trim(config.str(key));
    return value.empty() ? std::string(fallback) : value;
}

// Consent holds for one provider only. With codex_subscription in effect, an injected
// claude_subscription reader is refused even though the consent itself is valid.
bool consent_covers(const ReceiptAnalysisSettings& s, std::string_view engine) {
    return s.external_consent_valid && s.effective_provider == engine;
}

}  // namespace

std::shared_ptr<const ReceiptAnalyzer> build_receipt_analyzer(
    Db& db, const Config& config, const ReaderSupport& support,
    const std::optional<ReceiptAnalysisSettings>& given, bool ai_slot_reserved) {
    // Deferred so that an injected reader under TESTING returns without the settings being read.
    // Settings passed by the caller are used as they are, with no new readiness check.
    const auto read_settings = [&] {
        return given
                   ? *given
                   : receipt_analysis_settings(db, config, support.ai_slot, true, ai_slot_reserved);
    };
    if (support.injected) {
        if (config.flag("TESTING")) return support.injected;
        const ReceiptAnalysisSettings s = read_settings();
        const std::string engine = support.injected->engine();
        // Local engines need no consent. An engine name unknown to this function ends in the
        // refusal below, so a new local engine must be added here.
        if (engine == "native_ocr" || engine == "ollama_local") return support.injected;
        if ((engine == "codex_subscription" || engine == "claude_subscription") &&
            consent_covers(s, engine)) {
            return support.injected;
        }
        throw ReceiptAnalysisError(
            "A custom external receipt reader is not authorized by the saved, versioned provider "
            "consent.");
    }

    const ReceiptAnalysisSettings s = read_settings();
    const std::string& provider = s.effective_provider;
    const bool outside = provider == "codex_subscription" || provider == "claude_subscription";
    // Comes before the readiness checks, so an owner lacking both consent and a sign-in is told
    // about consent first.
    if (outside && !s.external_consent_valid) {
        throw ReceiptAnalysisError(
            "External receipt processing is not authorized. Review and confirm the receipt reader "
            "setting again.");
    }
    if (provider == "codex_subscription") {
        if (!s.codex_ready) {
            throw ReceiptAnalysisError(
                "Codex subscription receipt reading is selected, but Codex is not signed in with "
                "ChatGPT.");
        }
        // The Codex model comes from the saved settings, whereas the Claude model below comes from
        // the configuration.
        return std::make_shared<CodexSubscriptionAnalyzer>(
            configured(config, "CODEX_BINARY", "codex"), s.codex_model,
            timeout_of(config, "RECEIPT_TIMEOUT_SECONDS"), support.folders);
    }
    if (provider == "claude_subscription") {
        if (!s.claude_ready) {
            throw ReceiptAnalysisError(
                "Claude subscription receipt reading is selected, but Claude is not signed in.");
        }
        return std::make_shared<ClaudeSubscriptionAnalyzer>(
            configured(config, "CLAUDE_BINARY", "claude"),
            configured(config, "CLAUDE_MODEL", "sonnet"),
            timeout_of(config, "RECEIPT_TIMEOUT_SECONDS"), support.folders);
    }
    // Has its own timeout key. The binary path gets no fallback here; the readiness flag is what
    // guards it.
    if (provider == "ollama_local") {
        if (!s.ollama_binary_ready) {
            throw ReceiptAnalysisError(
                "Local Ollama receipt reading is selected, but Ollama is not installed.");
        }
        if (s.ollama_model.empty()) {
            throw ReceiptAnalysisError(
                "Local Ollama receipt reading is selected, but no installed vision model is "
                "configured.");
        }
        return std::make_shared<LocalOllamaAnalyzer>(config.str("OLLAMA_BINARY"), s.ollama_model,
                                                     timeout_of(config, "OLLAMA_TIMEOUT_SECONDS"),
                                                     support.folders);
    }
    // Reached for every provider not named above, so built-in OCR is the default and an unfamiliar
    // provider name ends here as well.
    if (!s.native_ready) {
        throw ReceiptAnalysisError(
            "Built-in local OCR is unavailable. Reinstall the project requirements.");
    }
    return std::make_shared<NativeOCRAnalyzer>(OcrEngineFactory{}, support.folders);
}

}  // namespace quorvanta::receipts
