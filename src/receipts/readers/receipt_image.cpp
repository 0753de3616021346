#include "receipts/readers/receipt_image.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "ai/model_output.hpp"
#include "ai/receipt_analysis_error.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quorvanta::receipts {

namespace fs = std::filesystem;
using ai::ReceiptAnalysisError;

namespace {

constexpr std::size_t RENDERER_ERROR_LENGTH = 300;
constexpr std::size_t PDF_TOOL_OUTPUT_LIMIT = 1024 * 1024;

struct PageSize {
    double width = 0;
    double height = 0;
};

[[noreturn]] void render_failure(std::string_view error) {
    throw ReceiptAnalysisError("The receipt PDF could not be rendered: " + std::string(error));
}

fs::path pdf_tool(const char* name) {
    if (auto found = ai::find_command(name)) return *found;
    throw ReceiptAnalysisError("PDF receipt support is unavailable. Reinstall dependencies.lock.");
}

// The PDF tools get only PATH, so they read numbers and write messages in the C locale.
process::Result run_pdf_tool(const fs::path& program, std::vector<std::string> args) {
    Environment env = ai::copied_variables(std::array<std::string_view, 1>{"PATH"});
    process::Command command = ai::tool_command(program, std::move(args), env, PDF_TOOL_TIMEOUT);
    command.output_limit = PDF_TOOL_OUTPUT_LIMIT;
    command.memory_limit = PDF_TOOL_MEMORY_BYTES;
    process::Result result;
    try {
        result = process::run(command);
    } catch (const process::ProcessError&) {
        throw ReceiptAnalysisError(
            "PDF receipt support is unavailable. Reinstall dependencies.lock.");
    }
    if (result.timed_out) {
        render_failure("the PDF tools did not finish within " +
                       std::to_string(PDF_TOOL_TIMEOUT.count()) + " seconds.");
    }
    if (result.output_exceeded) render_failure("the PDF tools wrote too much output.");
    return result;
}

[[noreturn]] void tool_failure(const process::Result& result) {
    const std::string detail = ai::collapsed_prefix(result.errors, RENDERER_ERROR_LENGTH);
    if (!detail.empty()) render_failure(detail);
    render_failure("the PDF tools stopped with exit status " + std::to_string(result.exit_code) +
                   ".");
}

// The last line of `info` that `pattern` matches: the document's own text fields are printed
// before the page facts, so a title that imitates them never wins.
std::optional<Regex::Match> last_line(const Regex& pattern, const std::string& info) {
    std::vector<Regex::Match> all = pattern.find_all(info);
    if (all.empty()) return std::nullopt;
    return std::move(all.back());
}

double number(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// The size of page 1 in points as it will be rendered (turned when the page is rotated), or no
// pages at all.
std::optional<PageSize> first_page_size(const fs::path& pdf) {
    const process::Result info =
        run_pdf_tool(pdf_tool("pdfinfo"), {"-f", "1", "-l", "1", pdf.string()});
    if (info.exit_code != 0) {
        // The tools refuse a document without pages as a page range that ends at page 0.
        if (info.errors.find("the last page (0)") != std::string::npos) return std::nullopt;
        tool_failure(info);
    }
    const Regex pages(R"(^Pages:\s+(\d+)\s*$)", Regex::MULTILINE);
    const Regex size(R"(^Page\s+1 size:\s+([0-9.]+) x ([0-9.]+) pts)", Regex::MULTILINE);
    const Regex rotation(R"(^Page\s+1 rot:\s+(-?\d+)\s*$)", Regex::MULTILINE);
    const auto page_count = last_line(pages, info.output);
    if (page_count && page_count->str(1) == "0") return std::nullopt;
    const auto found = last_line(size, info.output);
    if (!page_count || !found) render_failure("the size of the first page could not be read.");
    PageSize page{number(found->str(1)), number(found->str(2))};
    if (!(page.width > 0) || !(page.height > 0)) {
        render_failure("the first page has no size.");
    }
    if (const auto turned = last_line(rotation, info.output)) {
        const int degrees = static_cast<int>(number(turned->str(1)));
        if (((degrees % 180) + 180) % 180 == 90) std::swap(page.width, page.height);
    }
    return page;
}

std::string decimal(double value) {
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    return error == std::errc() ? std::string(buffer, end) : std::string("1");
}

std::string whole(double value) { return std::to_string(static_cast<long long>(value)); }

}  // namespace

double capped_render_dpi(double width_points, double height_points) {
    const double width_inches = width_points / 72.0;
    const double height_inches = height_points / 72.0;
    // A lowered resolution keeps a little room, so rounding the page up to whole pixels still
    // stays within the caps.
    constexpr double ROOM = 0.999;
    double dpi = PDF_RENDER_DPI;
    const double pixels = width_inches * dpi * height_inches * dpi;
    if (pixels > MAX_RENDERED_PIXELS) dpi *= std::sqrt(MAX_RENDERED_PIXELS / pixels) * ROOM;
    const double longest = std::max(width_inches, height_inches);
    if (longest * dpi > MAX_RENDERED_SIDE) dpi = MAX_RENDERED_SIDE / longest * ROOM;
    return dpi;
}

ReceiptImage receipt_image(const fs::path& path, const ai::RunFolders& folders) {
    if (!text::iequals_ascii(path.extension().string(), ".pdf")) return ReceiptImage(path, {});
    const fs::path pdf = fs::absolute(path);
    const fs::path pdftoppm = pdf_tool("pdftoppm");
    shell::ScratchDirectory folder = ai::make_run_folder(folders, PDF_RENDER_PREFIX);
    const std::optional<PageSize> page = first_page_size(pdf);
    if (!page) throw ReceiptAnalysisError("The receipt PDF has no pages.");

    // The crop area is the page at the chosen resolution, so the picture can never be larger
    // than the caps allow, whatever the page claims about itself.
    const double dpi = capped_render_dpi(page->width, page->height);
    const double width_pixels = std::ceil(page->width / 72.0 * dpi);
    const double height_pixels = std::ceil(page->height / 72.0 * dpi);
    const fs::path image = folder.path() / "receipt.png";
    const process::Result rendered = run_pdf_tool(
        pdftoppm, {"-f", "1", "-l", "1", "-cropbox", "-r", decimal(dpi), "-x", "0", "-y", "0", "-W",
                   whole(std::max(width_pixels, 1.0)), "-H", whole(std::max(height_pixels, 1.0)),
                   "-png", "-singlefile", pdf.string(), (folder.path() / "receipt").string()});
    if (rendered.exit_code != 0) tool_failure(rendered);
    if (!ai::names_regular_file(image)) render_failure("no page image was written.");
    return ReceiptImage(image, std::move(folder));
}

}  // namespace quorvanta::receipts
