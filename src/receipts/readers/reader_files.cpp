/*
 * Resolves a receipt path to a regular file and, for readers that need the contents, loads the
 * bytes under a size cap. Both entry points report failure with the same sentence.
 */
#include "receipts/readers/reader_files.hpp"

#include <system_error>

#include "ai/cli_tools.hpp"
#include "ai/receipt_analysis_error.hpp"
#include "core/text.hpp"

namespace quorvanta::receipts {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void missing() {
    throw ai::ReceiptAnalysisError("The stored receipt file is missing.");
}

}  // namespace

fs::path resolve_stored_receipt(const fs::path& receipt_path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(receipt_path, error), error);
    // weakly_canonical also accepts paths that don't exist, so the file itself must still be
    // checked.
    if (error || !ai::names_regular_file(resolved)) missing();
    return resolved;
}

StoredReceipt read_stored_receipt(const fs::path& receipt_path) {
    StoredReceipt receipt;
    receipt.path = resolve_stored_receipt(receipt_path);
    std::optional<std::string> bytes =
        ai::read_file_bytes(receipt.path, MAX_READER_RECEIPT_BYTES, /*follow_link=*/true);
    if (!bytes) missing();
    receipt.bytes = std::move(*bytes);
    // "IMG_1.JPG" is handed over as "receipt.jpg", so the stored name does not reach the tool.
    receipt.handed_name = "receipt" + text::ascii_lower(receipt.path.extension().string());
    return receipt;
}

}  // namespace quorvanta::receipts
