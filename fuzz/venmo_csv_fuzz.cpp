// Fuzzes the Venmo statement reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.hpp"
#include "fuzz_checks.hpp"
#include "ledger/importers/venmo_csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvanta;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        fuzzing::check_parse_result(ledger::parse_venmo_csv(bytes));
    } catch (const ValidationError&) {
        // A refused file is an expected outcome.
    }
    return 0;
}
