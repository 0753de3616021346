// Fuzzes the legacy workbook reader (ZIP and XML of an .xlsx file).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.hpp"
#include "fuzz_checks.hpp"
#include "ledger/importers/legacy_workbook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvanta;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        fuzzing::check_parse_result(ledger::parse_legacy_workbook(bytes));
    } catch (const ValidationError&) {
        // A refused file is an expected outcome.
    }
    return 0;
}
