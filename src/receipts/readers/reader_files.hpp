#pragma once
/// What the AI readers share about the stored receipt: reading it, and the name it is handed to
/// a tool under.

#include <cstddef>
#include <filesystem>
#include <string>

namespace quorvanta::receipts {

/// A stored receipt is read whole only up to this size.
inline constexpr std::size_t MAX_READER_RECEIPT_BYTES = 64 * 1024 * 1024;
/// A tool's answer file or envelope is read only up to this size.
inline constexpr std::size_t MAX_TOOL_ANSWER_BYTES = 16 * 1024 * 1024;

/// A stored receipt as a reader hands it over.
struct StoredReceipt {
    /// The resolved path of the stored file.
    std::filesystem::path path;
    /// "receipt" and the file's extension in lower case ("receipt.jpg", "receipt.pdf").
    std::string handed_name;
    std::string bytes;
};

/// The resolved path of the stored receipt. Throws ai::ReceiptAnalysisError "The stored receipt
/// file is missing." unless it is a regular file.
std::filesystem::path resolve_stored_receipt(const std::filesystem::path& receipt_path);

/// The stored receipt and its contents. Throws ai::ReceiptAnalysisError "The stored receipt file
/// is missing." unless it is a regular file that can be read.
StoredReceipt read_stored_receipt(const std::filesystem::path& receipt_path);

}  // namespace quorvanta::receipts
