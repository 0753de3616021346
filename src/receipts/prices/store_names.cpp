/*
 * Normalises store names and notes, then checks them against the tables in the header. A store
 * name that matches no alias is kept as written, whereas a note counts as a product only if no
 * exclusion applies.
 */
#include "receipts/prices/store_names.hpp"

#include "core/text.hpp"
#include "ledger/matching/normalization.hpp"

namespace quorvanta::receipts {

namespace {

bool has_word(std::string_view words, std::string_view word) {
    for (const auto& w : text::split(words, ' ')) {
        if (w == word) return true;
    }
    return false;
}

}  // namespace

std::string canonical_store_name(std::string_view value) {
    std::string trimmed = text::trim(value);
    if (trimmed.empty()) return "Unknown store";
    const std::string key = ledger::normalize_product(trimmed);
    std::string_view best_key;
    std::string_view best_name;
    for (const auto& [alias, name] : STORE_NAME_ALIASES) {
        if (alias == key) return std::string(name);
        // The blank after the alias keeps matches to whole words: "aldine market" is not Aldi. Of
        // several matches the longest wins, so "bjs wholesale 12" takes "bjs wholesale" over
        // "bjs".
        if (alias.size() > best_key.size() && key.size() > alias.size() && key.starts_with(alias) &&
            key[alias.size()] == ' ') {
            best_key = alias;
            best_name = name;
        }
    }
    if (!best_key.empty()) return std::string(best_name);
    return trimmed;
}

std::optional<std::string> legacy_price_product(std::string_view raw_name,
                                                std::string_view merchant) {
    const std::string note = ledger::normalize_product(raw_name);
    if (note.empty() || has_word(ledger::normalize_product(merchant), "venmo")) return std::nullopt;
    // These names must equal the whole note, while the phrases further down match anywhere in it:
    // "tax" is dropped, "tax guide" is kept.
    for (const auto name : LEGACY_NON_PRODUCT_NAMES) {
        if (note == name) return std::nullopt;
    }
    if (has_word(note, "groceries")) return std::nullopt;
    for (const auto phrase : LEGACY_NON_PRODUCT_PHRASES) {
        if (note.find(phrase) != std::string::npos) return std::nullopt;
    }
    return note;
}

}  // namespace quorvanta::receipts
