#pragma once
/*
** The on-device OCR engine: Tesseract 5 with its English model, run in a small worker program of
** the installation (`quorvanta_app/ocr_worker`) with a time-out and a memory cap, so that a hostile
*image can
** at worst end that worker, never the server. The engine hands back the recognised lines in
** reading order with a confidence each; a line whose words hold an item name and, after a wide
** gap, its price is split into the two lines the receipt line parser expects.
*/

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace quorvanta::receipts {

/// The worker program, under the folder of the server's own program in an installation.
inline constexpr std::string_view OCR_WORKER_PROGRAM = "quorvanta_app/ocr_worker";
/// The language model the engine reads with.
inline constexpr std::string_view OCR_LANGUAGE = "eng";
/// The sentence of an engine that cannot be loaded; it names the installation's dependency list.
inline constexpr std::string_view OCR_UNAVAILABLE =
    "Quorvanta's on-device OCR package is unavailable. Reinstall dependencies.lock.";
/// How long one image may take, and how much address space the worker may map.
inline constexpr std::chrono::seconds OCR_TIMEOUT{120};
inline constexpr std::uint64_t OCR_MEMORY_BYTES = 1536ULL * 1024 * 1024;
/// A gap between two words this many average character widths wide splits a line.
inline constexpr double WIDE_GAP_CHARACTERS = 3.0;

/// What the engine recognised: the lines in reading order and a score (0 to 1) for each; a
/// line without a score counts 0.5.
struct OcrResult {
    std::vector<std::string> txts;
    std::vector<double> scores;
};

/// The engine could not be loaded (the worker or the language model is missing).
class OcrEngineUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    /*
    ** The lines of the image file at `image` (PNG, JPEG or WebP). Throws ai::ReceiptAnalysisError
    ** with a sentence that is safe to show, or another std::exception whose text may be shown.
    */
    virtual OcrResult recognize(const std::filesystem::path& image) const = 0;
};

/// One recognised word and its box's left and right edges in pixels.
struct OcrWord {
    std::string text;
    int left = 0;
    int right = 0;
    double confidence = 0.5;
};

/// One recognised line as its words, and the engine's confidence for the whole line.
struct OcrWordLine {
    std::vector<OcrWord> words;
    std::optional<double> confidence{};
};

/*
** The lines of `lines` as text with a score. A line is split at its widest gap between words
** when that gap is at least WIDE_GAP_CHARACTERS average character widths and it separates words
** without an amount (an item name) from a price: each part then takes the mean of its words'
** confidences. Any other line is its words joined by blanks with the line's confidence.
*/
OcrResult split_wide_gaps(const std::vector<OcrWordLine>& lines);

/// Where the installed engine lives: the worker program and the folder of the language model.
struct OcrInstallation {
    std::filesystem::path worker;
    std::filesystem::path tessdata;
};

/*
** The installed engine: the worker beside the running program (or the one this build made), and
** the first Tesseract data folder (TESSDATA_PREFIX, then the system's) holding the English
** model. None when either is missing. Looks at files only; starts nothing.
*/
std::optional<OcrInstallation> find_ocr_installation();

/// The worker run that reads `image`: its arguments, its one-thread environment and its caps.
process::Command ocr_worker_command(const OcrInstallation& installation,
                                    const std::filesystem::path& image,
                                    std::chrono::milliseconds timeout = OCR_TIMEOUT,
                                    std::uint64_t memory_bytes = OCR_MEMORY_BYTES);

/// The engine that runs the worker program on each image.
class WorkerOcrEngine final : public OcrEngine {
public:
    /// Throws OcrEngineUnavailable when the worker or the language model is missing.
    explicit WorkerOcrEngine(OcrInstallation installation,
                             std::chrono::milliseconds timeout = OCR_TIMEOUT,
                             std::uint64_t memory_bytes = OCR_MEMORY_BYTES);

    OcrResult recognize(const std::filesystem::path& image) const override;

private:
    OcrInstallation installation_;
    std::chrono::milliseconds timeout_;
    std::uint64_t memory_bytes_;
};

/*
** The engine shared by the whole process, made on first use and kept. Throws
** OcrEngineUnavailable when it cannot be made; the failure is not remembered, so a later call
** tries again.
*/
std::shared_ptr<const OcrEngine> shared_ocr_engine();

}  // namespace quorvanta::receipts
