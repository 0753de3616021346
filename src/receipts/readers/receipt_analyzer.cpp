/*
 * Clears the hints a reader does not accept, then runs it; the hints are taken by value, so the
 * caller's own stay as they were.
 */
#include "receipts/readers/receipt_analyzer.hpp"

#include <nlohmann/json.hpp>

namespace quorvanta::receipts {

nlohmann::json analyze_receipt(const ReceiptAnalyzer& reader,
                               const std::filesystem::path& receipt_path, ReaderHints hints) {
    if (!reader.accepts_categories()) hints.categories.reset();
    if (!reader.accepts_notes()) hints.notes.reset();
    if (!reader.accepts_person_categories()) hints.person_categories.reset();
    return reader.analyze(receipt_path, hints);
}

}  // namespace quorvanta::receipts
