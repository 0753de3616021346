// Fuzzes the OFX/QFX/QBO reader; the first byte picks the institution.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.hpp"
#include "fuzz_checks.hpp"
#include "ledger/importers/importers.hpp"
#include "ledger/importers/ofx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvanta;
    if (size == 0) return 0;
    const auto& institution = ledger::INSTITUTIONS[data[0] % ledger::INSTITUTIONS.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        fuzzing::check_parse_result(ledger::parse_ofx(bytes, "fuzz.qfx", institution.key));
    } catch (const ValidationError&) {
        // A refused file is an expected outcome.
    }
    return 0;
}
