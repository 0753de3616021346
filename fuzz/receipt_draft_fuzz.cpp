// Fuzzes the receipt draft rules over whatever JSON a reader might return: normalisation keeps
// every limit, and validation and the automatic-approval rules accept any canonical draft.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/errors.hpp"
#include "receipts/drafts/draft_normalize.hpp"
#include "receipts/drafts/draft_validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvanta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json raw = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (raw.is_discarded()) return 0;
    nlohmann::json draft;
    try {
        draft = receipts::normalize_draft(raw);
    } catch (const ValidationError&) {
        if (raw.is_object()) std::abort();  // only a value that is not an object is refused
        return 0;
    }
    if (draft["items"].size() > 300 || draft["suggested_splits"].size() > 8) std::abort();
    for (const auto& item : draft["items"]) {
        if (item["name"].get<std::string>().empty()) std::abort();
        if (item["quantity_milli"].get<std::int64_t>() <= 0) std::abort();
        if (item["size_unit"].is_null() && !item["size_value_milli"].is_null()) std::abort();
    }
    const nlohmann::json validation = receipts::validate_draft(draft, -1);
    if (validation["can_approve"].get<bool>() != validation["errors"].empty()) std::abort();
    receipts::automatic_approval_issues(draft, validation);
    draft.dump(-1, ' ', true);
    return 0;
}
