#pragma once
/// The reader factory: builds the reader that the saved settings choose, and refuses an outside
/// reader that the owner's saved, versioned consent does not cover.

#include <memory>
#include <optional>

#include "ai/cli_tools.hpp"
#include "core/config.hpp"
#include "core/db.hpp"
#include "receipts/reader_settings/receipt_providers.hpp"
#include "receipts/readers/receipt_analyzer.hpp"

namespace quorvanta::shell {
class AIWorkSlot;
}

namespace quorvanta::receipts {

/// What the application hands the factory besides the settings.
struct ReaderSupport {
    /// The application's AI work slot, tried (never waited for) around readiness checks.
    shell::AIWorkSlot* ai_slot = nullptr;
    /// A ready-made reader supplied by an embedding caller, none in a normal start.
    std::shared_ptr<const ReceiptAnalyzer> injected{};
    /// Where the readers make their run folders.
    ai::RunFolders folders{};
};

/// The application's injected reader, kept as an application service.
struct InjectedReceiptAnalyzer {
    std::shared_ptr<const ReceiptAnalyzer> reader;
};

/*
** The reader to use. An injected reader is returned as it is under TESTING; otherwise only when
** it is local (the OCR or Ollama engine) or is the effective outside provider with a valid
** consent. Otherwise the effective provider's reader, built from `settings` (or the settings
** read now with readiness; the caller says whether it holds the AI work slot). Throws
** ai::ReceiptAnalysisError with the sentence of each refusal.
*/
std::shared_ptr<const ReceiptAnalyzer> build_receipt_analyzer(
    Db& db, const Config& config, const ReaderSupport& support,
    const std::optional<ReceiptAnalysisSettings>& settings = std::nullopt,
    bool ai_slot_reserved = false);

}  // namespace quorvanta::receipts
