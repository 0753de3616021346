#include "receipts/receipt_person_defaults.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace quorvanta::receipts {

bool rename_receipt_person_category(Db& db, std::string_view old_name,
                                    std::optional<std::string_view> new_name) {
    const auto stored = db.scalar("SELECT value_text FROM app_settings WHERE key = :key",
                                  {{":key", RECEIPT_PERSON_CATEGORY_DEFAULTS_KEY}});
    if (!stored.is_text()) return false;
    // Member order is the owner's own, so it is kept as read.
    nlohmann::ordered_json list =
        nlohmann::ordered_json::parse(stored.as_text(), nullptr, /*allow_exceptions=*/false);
    if (!list.is_array()) return false;

    const std::string folded_old = text::casefold(old_name);
    nlohmann::ordered_json rewritten = nlohmann::ordered_json::array();
    bool changed = false;
    for (auto& entry : list) {
        const bool names_old = entry.is_object() && entry.contains("category") &&
                               entry["category"].is_string() &&
                               text::casefold(entry["category"].get<std::string>()) == folded_old;
        if (!names_old) {
            rewritten.push_back(std::move(entry));
            continue;
        }
        changed = true;
        if (!new_name) continue;
        entry["category"] = std::string(*new_name);
        rewritten.push_back(std::move(entry));
    }
    if (!changed) return false;
    db.execute(R"sql(
        UPDATE app_settings SET value_text = :value, updated_at = CURRENT_TIMESTAMP
        WHERE key = :key)sql",
               {{":key", RECEIPT_PERSON_CATEGORY_DEFAULTS_KEY},
                {":value", rewritten.dump(-1, ' ', /*ensure_ascii=*/false,
                                          nlohmann::ordered_json::error_handler_t::replace)}});
    return true;
}

}  // namespace quorvanta::receipts
