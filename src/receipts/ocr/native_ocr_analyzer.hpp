#pragma once
/// The on-device receipt reader: the OCR engine on this computer reads the receipt's image and
/// the receipt line parser turns its lines into a raw draft. No outside service is involved, and
/// its drafts always wait for the owner's confirmation.

#include <functional>
#include <memory>
#include <string>

#include "ai/cli_tools.hpp"
#include "receipts/ocr/ocr_engine.hpp"
#include "receipts/readers/receipt_analyzer.hpp"

namespace quorvanta::receipts {

/// Makes the OCR engine a reader uses instead of the shared one.
using OcrEngineFactory = std::function<std::shared_ptr<const OcrEngine>()>;

/// The model name stored with the reader's extraction rows.
inline constexpr std::string_view NATIVE_OCR_MODEL = "tesseract-5-eng";

/// True when the OCR engine (its worker and its language model) can be loaded; makes no engine.
bool native_ocr_available();

class NativeOCRAnalyzer final : public ReceiptAnalyzer {
public:
    /// `engine_factory`, when given, makes the engine to use instead of the shared one; a PDF's
    /// first page is rendered in a run folder of `folders`.
    explicit NativeOCRAnalyzer(OcrEngineFactory engine_factory = {}, ai::RunFolders folders = {});

    std::string engine() const override { return "native_ocr"; }
    std::string model() const override { return std::string(NATIVE_OCR_MODEL); }
    bool accepts_categories() const override { return true; }
    bool allows_automatic_approval() const override { return false; }

    /*
    ** Reads the stored receipt at `receipt_path` (a PDF through its first page) holding the
    ** process-wide OCR lock, and parses the lines; the categories are not used. Throws
    ** ai::ReceiptAnalysisError "The stored receipt file is missing.", "Quorvanta's on-device OCR
    ** package is unavailable. Reinstall dependencies.lock.", "On-device OCR could not read the
    ** image: {error}", "On-device OCR did not find readable text." or a sentence of the PDF
    ** rendering.
    */
    nlohmann::json analyze(const std::filesystem::path& receipt_path,
                           const ReaderHints& hints) const override;

private:
    OcrEngineFactory engine_factory_;
    ai::RunFolders folders_;
};

}  // namespace quorvanta::receipts
