// On-device OCR: draws a receipt as a one-page PDF, renders it to a PNG of about 1200 by 3000
// pixels (a typical receipt photo) and one at the pixel cap (25 million pixels), and reports for
// each the OCR worker's wall time and peak resident memory (best of three runs), and how many
// lines the reader parsed.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "receipts/ocr/native_ocr_analyzer.hpp"
#include "receipts/ocr/ocr_engine.hpp"
#include "receipts/readers/receipt_image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvanta;

// A PDF of one page `width` by `height` points showing `lines` in Helvetica at `size` points.
std::string receipt_pdf(double width, double height, double size,
                        const std::vector<std::string>& lines) {
    // Sets the font, a line spacing of 1.3 times `size`, and the start of the text. PDF heights
    // count up from the bottom edge, so the top margin is taken off `height`: size 11 on a 1200
    // point page gives a spacing of 14.3 and a start at (22, 1178).
    std::string content = "BT /F1 " + std::to_string(size) + " Tf " + std::to_string(size * 1.3) +
                          " TL " + std::to_string(size * 2) + " " +
                          std::to_string(height - size * 2) + " Td\n";
    // The text goes in unescaped, so a line must hold no parentheses or backslashes. T* then moves
    // down by the spacing set above.
    for (const std::string& line : lines) content += "(" + line + ") Tj T*\n";
    content += "ET\n";
    // An object's number is its index plus one, and references such as "4 0 R" rely on that, so
    // the order here must not change.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
            std::to_string(height) + "] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the byte position where the object starts,
        // as the xref table needs.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // The table counts one entry more than there are objects, because entry 0 is the head of the
    // free list.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char entry[32];
        // Each xref entry must be exactly 20 bytes, so the space before the newline counts.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Returns `items` + 6 lines: three of heading, the items, two of totals and a closing one. The
// text is the same on each run, which keeps timings comparable.
std::vector<std::string> receipt_lines(int items) {
    const char* const names[] = {"BANANAS", "WHOLE MILK", "BREAD", "EGGS 12CT", "CHEDDAR",
                                 "APPLES",  "COFFEE",     "RICE",  "TOMATOES",  "YOGURT"};
    std::vector<std::string> lines = {"CORNER MARKET", "12 MAIN ST", "03/04/2024"};
    int total = 0;
    for (int i = 0; i < items; ++i) {
        // Prices stay between 99 and 998 cents; item 7 gives 99 + 959 % 900 = 158, printed as
        // 1.58.
        const int cents = 99 + (i * 137) % 900;
        total += cents;
        char line[96];
        std::snprintf(line, sizeof line, "%-24s %6d.%02d", names[i % 10], cents / 100, cents % 100);
        lines.emplace_back(line);
    }
    char line[96];
    std::snprintf(line, sizeof line, "%-24s %6d.%02d", "SUBTOTAL", total / 100, total % 100);
    lines.emplace_back(line);
    std::snprintf(line, sizeof line, "%-24s %6d.%02d", "TOTAL", total / 100, total % 100);
    lines.emplace_back(line);
    lines.emplace_back("THANK YOU");
    return lines;
}

struct Figures {
    // Starts far above a real run time, so the first run replaces it.
    double seconds = 1e9;
    std::int64_t peak_kib = 0;
    int exit_code = 0;
};

Figures measure(const receipts::OcrInstallation& installation, const fs::path& image) {
    Figures best;
    for (int run = 0; run < 3; ++run) {
        const process::Result result =
            process::run(receipts::ocr_worker_command(installation, image));
        // The figures combine runs: the shortest time, the highest peak and the last run's exit
        // code.
        best.seconds = std::min(best.seconds, result.elapsed.count());
        best.peak_kib = std::max(best.peak_kib, result.peak_memory_kib);
        best.exit_code = result.exit_code;
    }
    return best;
}

void report(const char* name, const fs::path& pdf_path,
            const receipts::OcrInstallation& installation) {
    const receipts::ReceiptImage image = receipts::receipt_image(pdf_path);
    std::ifstream png(image.path(), std::ios::binary);
    // A PNG holds its width at byte 16 and its height at byte 20, so 24 bytes are enough. Zeroed,
    // so an unreadable file shows as 0 x 0.
    unsigned char header[24] = {};
    png.read(reinterpret_cast<char*>(header), sizeof header);
    // PNG integers are big-endian: bytes 0, 0, 4, 176 give 4 * 256 + 176 = 1200.
    const auto be32 = [&](int at) {
        return (header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3];
    };
    const Figures figures = measure(installation, image.path());
    std::size_t items = 0;
    try {
        // The reader gets the PDF, not the PNG, and runs outside the timed figures. If it throws,
        // the count stays 0 and the row is still printed.
        items = receipts::NativeOCRAnalyzer().analyze(pdf_path, {})["items"].size();
    } catch (const std::exception& e) {
        std::printf("  (reader: %s)\n", e.what());
    }
    std::printf("%-22s %5d x %-5d px  %7.2f s  peak %7.1f MiB  exit %d  %zu items parsed\n", name,
                be32(16), be32(20), figures.seconds, static_cast<double>(figures.peak_kib) / 1024.0,
                figures.exit_code, items);
}

}  // namespace

int main() {
    const auto installation = receipts::find_ocr_installation();
    if (!installation) {
        std::fprintf(stderr, "the OCR worker or the English model is missing\n");
        return 1;
    }
    const fs::path folder = fs::temp_directory_path() / "quorvanta-ocr-bench";
    fs::create_directories(folder);
    // At 180 dots per inch a page of 480 by 1200 points is 1200 by 3000 pixels; 1200 by 3333.2
    // points is 3000 by 8333 pixels, just under the 25 million pixel cap.
    const std::vector<std::pair<const char*, std::string>> pages = {
        {"typical photo", receipt_pdf(480, 1200, 11, receipt_lines(40))},
        {"at the pixel cap", receipt_pdf(1200, 3333.2, 27.5, receipt_lines(60))},
    };
    std::printf("OCR worker: %s (memory cap %llu MiB, time-out %lld s)\n",
                installation->worker.c_str(),
                static_cast<unsigned long long>(receipts::OCR_MEMORY_BYTES >> 20),
                static_cast<long long>(receipts::OCR_TIMEOUT.count()));
    for (const auto& [name, pdf] : pages) {
        // The label's first letter picks the file name, so another page needs its own case here or
        // it would overwrite one of these.
        const fs::path path = folder / (std::string(name[0] == 't' ? "typical" : "cap") + ".pdf");
        // The temporary stream closes at the end of this statement, so the PDF is fully written
        // before `report` opens it.
        std::ofstream(path, std::ios::binary) << pdf;
        report(name, path, *installation);
    }
    fs::remove_all(folder);
    return 0;
}
