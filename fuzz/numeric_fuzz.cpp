// Fuzzes the typed-amount parsers: they either return a bounded value or refuse with a sentence.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/errors.hpp"
#include "core/money.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvanta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto cents = parse_money_cents(text, true);
        if (cents && (*cents > MONEY_CENTS_LIMIT || *cents < -MONEY_CENTS_LIMIT)) std::abort();
    } catch (const ValidationError&) {
        // Refusals carry the owner's sentence.
    }
    try {
        scaled_integer(text, 1000, "Quantity");
    } catch (const ValidationError&) {
        // Refusals carry the owner's sentence.
    }
    return 0;
}
