#pragma once
/// Removing a deleted receipt's evidence from the audit entries that stay: split entries lose
/// their links to its lines, transaction entries lose its file, name, text and address.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// What replaces a scrubbed audit value.
inline constexpr const char* DELETED_RECEIPT_EVIDENCE = "[deleted receipt evidence]";

/// The receipt's own values that audit entries may repeat, by key: `file_path` (also under
/// `receipt_path`), `original_filename`, `raw_text`, `source_url` and `source_order_id`.
using ReceiptMetadata = std::map<std::string, std::string>;

/// The metadata of a receipt row.
ReceiptMetadata receipt_metadata(const Row& receipt);

/*
** Rewrites the remaining audit entries of the split transactions (entity `transaction_splits`)
** and of the linked transactions (entity `transaction`), found through the entity index: a
** split entry that links a deleted line loses the link and the line's text; a transaction entry
** loses every metadata-named value equal to the receipt's, and details naming the file or
** address are replaced. Values equal to nothing of the receipt's are kept. Does not commit.
*/
void _scrub_deleted_receipt_audits(Db& db, const ReceiptMetadata& metadata,
                                   const std::vector<std::int64_t>& line_ids,
                                   const std::vector<std::int64_t>& split_transaction_ids,
                                   const std::vector<std::int64_t>& linked_transaction_ids);

}  // namespace quorvanta::receipts
