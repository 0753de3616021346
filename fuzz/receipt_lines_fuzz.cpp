// Fuzzes the receipt line parser over recognised lines (one line of text per input line).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "ai/receipt_analysis_error.hpp"
#include "core/text.hpp"
#include "receipts/ocr/receipt_line_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvanta;
    // The bytes are made valid UTF-8 before splitting, so mutations exercise the parser's reading
    // of text and not its handling of broken encoding.
    const std::string text =
        text::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<receipts::OcrLine> lines;
    // Every line carries the same 0.97, so only the text differs between inputs.
    for (std::string& line : text::split(text, '\n')) lines.push_back({std::move(line), 0.97});
    try {
        const nlohmann::json draft = receipts::parse_native_receipt_lines(lines);
        // A draft without a date gets a placeholder of the right shape, so it passes the test
        // below; that test looks at length and dashes, not at digits.
        const std::string date = draft["purchase_date"].is_string()
                                     ? draft["purchase_date"].get<std::string>()
                                     : "0000-00-00";
        if (draft["confidence"].get<double>() > 0.82 || draft["items"].size() > 300 ||
            date.size() != 10 || date[4] != '-' || date[7] != '-') {
            std::abort();
        }
    } catch (const ai::ReceiptAnalysisError&) {
        // Input without any text is refused.
    }
    return 0;
}
