#pragma once
/// The image of a receipt that the tools and the OCR engine read: the file itself, or for a PDF
/// its first page rendered to PNG by the PDF tools in a child process with a time-out and a memory
/// cap, its size in pixels capped before anything is rendered.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ai/cli_tools.hpp"
#include "shell/managed_scratch.hpp"

namespace quorvanta::receipts {

/// Run-folder prefix of a rendered PDF page.
inline constexpr std::string_view PDF_RENDER_PREFIX = "quorvanta-pdf-";
/// The first page is rendered at 180 dots per inch (scale 2.5 of the page's 72 points per inch).
inline constexpr double PDF_RENDER_DPI = 180.0;
/// A page that would be larger is rendered at the lower resolution that fits.
inline constexpr double MAX_RENDERED_PIXELS = 25'000'000.0;
inline constexpr double MAX_RENDERED_SIDE = 16'384.0;
/// Each PDF tool run may take this long and map this much memory.
inline constexpr std::chrono::seconds PDF_TOOL_TIMEOUT{60};
inline constexpr std::uint64_t PDF_TOOL_MEMORY_BYTES = 1024ULL * 1024 * 1024;

/// A receipt's readable image; a rendered page's folder is removed when the lease ends.
class ReceiptImage {
public:
    ReceiptImage(std::filesystem::path path, std::optional<shell::ScratchDirectory> folder)
        : path_(std::move(path)), folder_(std::move(folder)) {}
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    std::optional<shell::ScratchDirectory> folder_;
};

/*
** The image of the receipt at `path`: the file itself unless its extension is ".pdf" (any case);
** for a PDF, "receipt.png" in a new "quorvanta-pdf-" run folder holding page 1 at 180 dots per
** inch (less when the page would exceed the pixel caps). Throws ai::ReceiptAnalysisError "PDF
** receipt support is unavailable. Reinstall dependencies.lock.", "The receipt PDF has no pages."
** or "The receipt PDF could not be rendered: {error}".
*/
[[nodiscard]] ReceiptImage receipt_image(const std::filesystem::path& path,
                                         const ai::RunFolders& folders = {});

/// The resolution that renders a page of `width_points` by `height_points` within the pixel
/// caps: PDF_RENDER_DPI, or less for a page that would be larger.
double capped_render_dpi(double width_points, double height_points);

}  // namespace quorvanta::receipts
