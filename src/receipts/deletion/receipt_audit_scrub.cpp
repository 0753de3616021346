/*
 * Rewrites audit entries so that they no longer repeat a deleted receipt. Split entries are
 * matched by the ids of the deleted lines, transaction entries by the receipt's own texts. Either
 * way an entry's before and after values are decoded to JSON, walked recursively and changed in
 * place, and the entry is written back only if something matched. The metadata comes from the
 * receipt row, so that row must be read before it is deleted.
 */
#include "receipts/deletion/receipt_audit_scrub.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "core/text.hpp"
#include "shell/audit.hpp"
#include "shell/audit_history.hpp"

namespace quorvanta::receipts {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 6> METADATA_KEYS = {
    "file_path", "receipt_path", "original_filename", "raw_text", "source_url", "source_order_id"};
// Keys whose values are searched for inside an entry's free-text details. `receipt_path` is not
// needed here because receipt_metadata gives it the same value as `file_path`.
constexpr std::array<std::string_view, 4> PATH_KEYS = {"file_path", "source_url", "source_order_id",
                                                       "original_filename"};
constexpr std::array<std::string_view, 3> LINE_TEXT_KEYS = {"notes", "raw_name", "normalized_name"};

std::vector<std::string> as_texts(const std::vector<std::int64_t>& ids) {
    std::vector<std::string> out;
    for (const auto id : ids) out.push_back(std::to_string(id));
    return out;
}

/// A stored value as the scrub reads it: its JSON, or for text that is not JSON the text itself.
json decoded(const std::string& stored) {
    // With exceptions turned off, a failed parse gives a discarded value instead of throwing. Text
    // that is not JSON becomes a plain JSON string, which the scrubs below leave alone because
    // they change only members of objects.
    json value = json::parse(stored, nullptr, false);
    return value.is_discarded() ? json(stored) : value;
}

/// A value as text: strings as they are, numbers as written.
std::string value_text(const json& value) {
    // A link stored as the number 42 and one stored as the string "42" both give 42 here; dumping
    // the string would keep its quotes and miss the id.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

/// Nulls every link to a deleted line, and the line text of each record that held one.
bool scrub_line_links(json& value, const std::set<std::string>& line_ids) {
    bool changed = false;
    if (value.is_object()) {
        const auto link = value.find("receipt_item_id");
        if (link != value.end() && !link->is_null() && line_ids.count(value_text(*link))) {
            *link = nullptr;
            // Only texts in the same object as the link are replaced; absent or non-string ones
            // stay as they are.
            for (const auto key : LINE_TEXT_KEYS) {
                const auto text = value.find(std::string(key));
                if (text != value.end() && text->is_string()) *text = DELETED_RECEIPT_EVIDENCE;
            }
            changed = true;
        }
    }
    if (value.is_structured()) {
        // The recursive call stands left of the `||` so that it runs for each child even after an
        // earlier match.
        for (auto& child : value) changed = scrub_line_links(child, line_ids) || changed;
    }
    return changed;
}

/// Replaces the metadata-named text values equal to one of the receipt's metadata values.
bool scrub_metadata(json& value, const std::set<std::string>& metadata_values) {
    bool changed = false;
    if (value.is_object()) {
        for (const auto key : METADATA_KEYS) {
            const auto found = value.find(std::string(key));
            // The whole trimmed value must match, and a match with the value of a different key
            // counts too. With "a.pdf" in the set, " a.pdf " is replaced but "a.pdf.bak" is kept.
            if (found != value.end() && found->is_string() &&
                metadata_values.count(text::trim(found->get<std::string>()))) {
                *found = DELETED_RECEIPT_EVIDENCE;
                changed = true;
            }
        }
    }
    if (value.is_structured()) {
        for (auto& child : value) changed = scrub_metadata(child, metadata_values) || changed;
    }
    return changed;
}

// Index 0 is the before value and index 1 the after value. `decoded` stays empty where the stored
// value is null or empty, so callers test it before scrubbing.
struct EntryValues {
    std::array<Value, 2> stored;
    std::array<std::optional<json>, 2> decoded;
};

EntryValues entry_values(const Row& entry) {
    EntryValues out{{entry["before_json"], entry["after_json"]}, {}};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string text = out.stored[i].as_text();
        if (!out.stored[i].is_null() && !text.empty()) out.decoded[i] = decoded(text);
    }
    return out;
}

void write_back(Db& db, const Row& entry, EntryValues& values, const std::array<bool, 2>& changed,
                const std::string& details) {
    for (std::size_t i = 0; i < 2; ++i) {
        // Only a changed side is encoded again; the other goes back exactly as it was stored.
        // `changed[i]` may be true only where `decoded[i]` holds a value.
        if (changed[i]) values.stored[i] = audit_json(*values.decoded[i]);
    }
    rewrite_audit_entry(db, entry.integer("id"), values.stored[0], values.stored[1], details);
}

}  // namespace

ReceiptMetadata receipt_metadata(const Row& receipt) {
    return {{"file_path", receipt.text("file_path")},
            {"receipt_path", receipt.text("file_path")},
            {"original_filename", receipt.text("original_filename")},
            {"raw_text", receipt.text("raw_text")},
            {"source_url", receipt.text("source_url")},
            {"source_order_id", receipt.text("source_order_id")}};
}

void _scrub_deleted_receipt_audits(Db& db, const ReceiptMetadata& metadata,
                                   const std::vector<std::int64_t>& line_ids,
                                   const std::vector<std::int64_t>& split_transaction_ids,
                                   const std::vector<std::int64_t>& linked_transaction_ids) {
    std::set<std::string> metadata_values;
    for (const auto& [key, value] : metadata) {
        const std::string trimmed = text::trim(value);
        // A blank value must stay out of the set, or blank texts under the metadata keys would
        // count as receipt evidence.
        if (!trimmed.empty()) metadata_values.insert(trimmed);
    }
    std::vector<std::string> path_values;
    for (const auto key : PATH_KEYS) {
        const auto found = metadata.find(std::string(key));
        if (found == metadata.end()) continue;
        const std::string trimmed = text::trim(found->second);
        // An empty string is found in every text, so keeping one here would replace the details of
        // every entry visited.
        if (!trimmed.empty()) path_values.push_back(trimmed);
    }
    const std::vector<std::string> line_texts = as_texts(line_ids);
    const std::set<std::string> deleted_lines(line_texts.begin(), line_texts.end());

    for (const Row& entry :
         audit_entries_for(db, "transaction_splits", as_texts(split_transaction_ids))) {
        EntryValues values = entry_values(entry);
        std::array<bool, 2> changed{false, false};
        for (std::size_t i = 0; i < 2; ++i) {
            if (values.decoded[i]) changed[i] = scrub_line_links(*values.decoded[i], deleted_lines);
        }
        if (!changed[0] && !changed[1]) continue;
        write_back(db, entry, values, changed, "Receipt-derived split audit (receipt deleted).");
    }

    for (const Row& entry :
         audit_entries_for(db, "transaction", as_texts(linked_transaction_ids))) {
        EntryValues values = entry_values(entry);
        std::array<bool, 2> changed{false, false};
        for (std::size_t i = 0; i < 2; ++i) {
            if (values.decoded[i]) changed[i] = scrub_metadata(*values.decoded[i], metadata_values);
        }
        std::string details = entry.text("details");
        bool details_changed = false;
        for (const auto& path : path_values) {
            // This is a substring search, unlike the whole-value match above. One hit replaces the
            // entire sentence, so the remaining paths need no check.
            if (details.find(path) != std::string::npos) {
                details = "Receipt attachment details deleted; transaction audit retained.";
                details_changed = true;
                break;
            }
        }
        // Details alone can call for a rewrite, even when neither JSON value matched.
        if (!changed[0] && !changed[1] && !details_changed) continue;
        write_back(db, entry, values, changed, details);
    }
}

}  // namespace quorvanta::receipts
