#include "ledger/statements/pdf_text.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/statements/statement_record.hpp"

namespace quorvanta::ledger {

namespace {

constexpr const char* UNREADABLE =
    "The PDF could not be read. Use an unlocked bank PDF or the Discover helper.";
constexpr auto POPPLER_TIMEOUT = std::chrono::seconds(10);
constexpr std::uint64_t POPPLER_MEMORY_LIMIT = 512ull * 1024 * 1024;
// Thirty pages of statement text are far below this; more means the file is not a statement.
constexpr std::uint64_t TEXT_OUTPUT_LIMIT = 4ull * 1024 * 1024;
constexpr std::uint64_t INFO_OUTPUT_LIMIT = 64ull * 1024;

// Runs one Poppler program over the PDF on its standard input; any failure of the program is
// the owner's unreadable file.
std::string run_poppler(const char* program, std::vector<std::string> args, std::string_view pdf,
                        std::uint64_t output_limit) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.inherit = {"PATH"};
    command.env = {{"LC_ALL", "C.UTF-8"}};
    command.input = std::string(pdf);
    command.timeout = POPPLER_TIMEOUT;
    command.memory_limit = POPPLER_MEMORY_LIMIT;
    command.output_limit = output_limit;
    command.working_directory = "/";
    const process::Result result = process::run(command);
    if (result.timed_out || result.output_exceeded || result.exit_code != 0) {
        throw ValidationError(UNREADABLE);
    }
    return result.output;
}

std::optional<long> page_count(const std::string& info) {
    static const Regex pages(R"((?m)^Pages:[ ]*([0-9]{1,9})[ ]*$)");
    const auto m = pages.search(info);
    if (!m) return std::nullopt;
    return std::stol(m->str(1));
}

}  // namespace

std::string statement_pdf_text(std::string_view content) {
    const std::string info = run_poppler("pdfinfo", {"-"}, content, INFO_OUTPUT_LIMIT);
    const auto pages = page_count(info);
    if (!pages) throw ValidationError(UNREADABLE);
    if (*pages < 1 || *pages > MAX_PDF_PAGES) {
        throw ValidationError("Use one statement PDF with at most 30 pages.");
    }
    std::string text = run_poppler("pdftotext",
                                   {"-q", "-layout", "-enc", "UTF-8", "-eol", "unix", "-f", "1",
                                    "-l", std::to_string(MAX_PDF_PAGES), "-", "-"},
                                   content, TEXT_OUTPUT_LIMIT);
    // Pages end with a form feed; they are joined with line breaks instead.
    for (char& c : text) {
        if (c == '\f') c = '\n';
    }
    if (text::trim(text).empty()) {
        throw ValidationError(
            "This PDF has no readable text. Use the original bank PDF or the Discover helper; "
            "scanned statements are not guessed.");
    }
    return text;
}

}  // namespace quorvanta::ledger
