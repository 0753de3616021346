#pragma once
/// Merchant keys, product keys and the display labels built from them. All functions are pure
/// and safe to call from many threads; none changes stored text.

#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::ledger {

/// Lower-case merchant key: words of letters a to z separated by single blanks, possibly empty.
std::string merchant_key(std::string_view text);

/// The same function as `merchant_key`, under the name the matching code uses.
std::string normalize_merchant(std::string_view text);

/// Lower-case product key of words of a-z and 0-9, possibly empty; `strip_size` drops sizes.
std::string normalize_product(std::string_view text, bool strip_size = false);

/// The label shown for a bank description; never empty ("Unknown merchant" for a blank text).
std::string display_merchant_name(std::optional<std::string_view> text);

/// The label shown for a product name; never empty ("Unnamed item" for a blank text).
std::string display_product_name(std::optional<std::string_view> text);

}  // namespace quorvanta::ledger
