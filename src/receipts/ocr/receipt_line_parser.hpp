#pragma once
/// The receipt line parser: turns the text lines that on-device OCR recognised, top to bottom,
/// into a raw receipt draft (merchant, date, subtotal, tax, total and line items). It is tuned
/// for printed US retail receipts: dollar amounts with two decimals, tax-flag letters after
/// prices, department headings, weighed items, quantity lines and bottle deposits.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::receipts {

/// One recognised line: its text and a confidence from 0 to 1.
struct OcrLine {
    std::string text;
    double confidence = 0.5;
};

/// At most this many items are read from one receipt.
inline constexpr std::size_t MAX_NATIVE_ITEMS = 300;

/*
** The line's amount in whole cents, after every capital "O" is read as "0": a line of only ":",
** "." or ";" and two digits is that many cents; otherwise the last two-decimal amount of the line
** ("," read as "."); none when there is no amount.
*/
std::optional<std::int64_t> _line_amount(std::string_view line);

/*
** The raw draft of `lines` (in the engine's reading order). Confidences are capped so that no
** draft of this parser can look fully certain. Throws ai::ReceiptAnalysisError "On-device OCR did
** not find readable text." when no line holds text.
*/
nlohmann::json parse_native_receipt_lines(const std::vector<OcrLine>& lines);

}  // namespace quorvanta::receipts
