/*
 * Runs one receipt through on-device OCR: it checks the stored file, obtains an engine from the
 * factory or the shared one, turns the receipt into an image, recognises it under the process-wide
 * lock and hands the scored lines to the parser. Failures during recognition leave as
 * ReceiptAnalysisError, so callers deal with one type.
 */
#include "receipts/ocr/native_ocr_analyzer.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "ai/receipt_analysis_error.hpp"
#include "receipts/ocr/receipt_line_parser.hpp"
#include "receipts/readers/receipt_image.hpp"

namespace quorvanta::receipts {

namespace {

using ai::ReceiptAnalysisError;

// The engine is not assumed to be safe for parallel calls, so the whole process reads one image
// at a time; this also keeps at most one worker's memory in use.
std::mutex& ocr_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

bool native_ocr_available() { return find_ocr_installation().has_value(); }

NativeOCRAnalyzer::NativeOCRAnalyzer(OcrEngineFactory engine_factory, ai::RunFolders folders)
    : engine_factory_(std::move(engine_factory)), folders_(std::move(folders)) {}

nlohmann::json NativeOCRAnalyzer::analyze(const std::filesystem::path& receipt_path,
                                          const ReaderHints&) const {
    if (!ai::names_regular_file(receipt_path)) {
        throw ReceiptAnalysisError("The stored receipt file is missing.");
    }
    std::shared_ptr<const OcrEngine> engine;
    try {
        engine = engine_factory_ ? engine_factory_() : shared_ocr_engine();
    } catch (const OcrEngineUnavailable& e) {
        throw ReceiptAnalysisError(e.what());
    }
    // A factory may return an empty pointer without throwing.
    if (!engine) throw ReceiptAnalysisError(std::string(OCR_UNAVAILABLE));

    const ReceiptImage image = receipt_image(receipt_path, folders_);
    OcrResult result;
    {
        // The lock covers recognition only; preparing the image and parsing the lines run outside
        // it.
        std::lock_guard hold(ocr_lock());
        try {
            result = engine->recognize(image.path());
        } catch (const ReceiptAnalysisError&) {
            // These already carry a full sentence; without this handler the next one would put its
            // prefix in front again.
            throw;
        } catch (const std::exception& e) {
            throw ReceiptAnalysisError(std::string("On-device OCR could not read the image: ") +
                                       e.what());
        }
    }
    std::vector<OcrLine> lines;
    lines.reserve(result.txts.size());
    for (std::size_t i = 0; i < result.txts.size(); ++i) {
        // A text without a score of its own gets 0.5.
        lines.push_back({result.txts[i], i < result.scores.size() ? result.scores[i] : 0.5});
    }
    return parse_native_receipt_lines(lines);
}

}  // namespace quorvanta::receipts
