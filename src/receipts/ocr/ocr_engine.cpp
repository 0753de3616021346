/*
 * Finds the OCR worker program and its language model, runs the worker on an image as a separate
 * process, and turns its JSON answer into texts with scores. shared_ocr_engine looks up the
 * installation and builds one engine for the process; recognize builds the command, runs it, sorts
 * out failures and passes the answer through word_lines and split_wide_gaps. The last step
 * separates an item name from a price printed far to its right, which relies on the word edges the
 * worker reports.
 */
#include "receipts/ocr/ocr_engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ai/cli_tools.hpp"
#include "ai/receipt_analysis_error.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "receipts/ocr/receipt_line_parser.hpp"
#include "receipts/readers/receipt_image.hpp"

namespace quorvanta::receipts {

namespace fs = std::filesystem;
using ai::ReceiptAnalysisError;

namespace {

const std::string UNAVAILABLE(OCR_UNAVAILABLE);
constexpr std::size_t WORKER_OUTPUT_LIMIT = 16 * 1024 * 1024;
// The worker's exit status when the language model cannot be loaded.
constexpr int WORKER_UNAVAILABLE = 5;

[[noreturn]] void unreadable(std::string_view error) {
    throw ReceiptAnalysisError("On-device OCR could not read the image: " + std::string(error));
}

// Covers the words from `from` up to but not including `to`; empty words are skipped so that no
// double blank arises.
std::string joined(const std::vector<OcrWord>& words, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (words[i].text.empty()) continue;
        if (!text.empty()) text += " ";
        text += words[i].text;
    }
    return text;
}

double mean_confidence(const std::vector<OcrWord>& words, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += words[i].confidence;
    return to > from ? sum / static_cast<double>(to - from) : 0.5;
}

std::size_t letters(std::string_view text) {
    static const Regex letter(R"(\p{L})");
    return letter.find_all(text).size();
}

// The index of the word after the line's split point, or none when the line stays whole.
std::optional<std::size_t> wide_gap(const std::vector<OcrWord>& words) {
    if (words.size() < 2) return std::nullopt;
    double width = 0;
    double characters = 0;
    for (const OcrWord& word : words) {
        width += std::max(0, word.right - word.left);
        characters += static_cast<double>(text::length(word.text));
    }
    if (characters == 0) return std::nullopt;
    // For MILK at 10 to 90, 2% at 100 to 140 and 3.49 at 400 to 480, the words are 200 wide with
    // 10 characters, so 20 per character. The gaps are 10 and 260; the second is 13 characters
    // wide, and 13 is what WIDE_GAP_CHARACTERS is held against. Measuring in characters keeps the
    // test independent of the image's scale.
    const double character_width = width / characters;
    std::size_t widest = 0;
    int widest_gap = 0;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const int gap = words[i].left - words[i - 1].right;
        // Strictly greater, so the leftmost of equal gaps wins, and `widest` stays 0 when words
        // only touch or overlap.
        if (gap > widest_gap) {
            widest_gap = gap;
            widest = i;
        }
    }
    if (widest == 0 || widest_gap < WIDE_GAP_CHARACTERS * character_width) return std::nullopt;
    const std::string name = joined(words, 0, widest);
    const std::string price = joined(words, widest, words.size());
    // An item name on the left (no amount of its own, so weighed-item lines stay whole) and a
    // price with at most a tax flag on the right.
    if (letters(name) < 2 || _line_amount(name) || !_line_amount(price) || letters(price) > 2) {
        return std::nullopt;
    }
    return widest;
}

// An unreadable link gives an empty path, which the caller leaves out of its candidates.
fs::path running_program_folder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// A worker beside the running program wins over the path fixed at build time.
std::optional<fs::path> worker_program() {
    std::vector<fs::path> candidates;
    const fs::path here = running_program_folder();
    if (!here.empty()) candidates.push_back(here / OCR_WORKER_PROGRAM);
#ifdef QUORVANTA_OCR_WORKER
    candidates.emplace_back(QUORVANTA_OCR_WORKER);
#endif
    for (const fs::path& candidate : candidates) {
        if (ai::names_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> language_folder() {
    std::vector<fs::path> candidates;
    // With TESSDATA_PREFIX set to /opt/t, both /opt/t and /opt/t/tessdata are tried ahead of the
    // system folders; an empty variable is ignored. A folder counts only if it holds the model
    // file, so a wrong prefix falls through to the next candidate.
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) {
        candidates.emplace_back(prefix);
        candidates.emplace_back(fs::path(prefix) / "tessdata");
    }
    for (const char* folder :
         {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
          "/usr/share/tessdata", "/usr/local/share/tessdata"}) {
        candidates.emplace_back(folder);
    }
    const std::string model = std::string(OCR_LANGUAGE) + ".traineddata";
    for (const fs::path& folder : candidates) {
        if (ai::names_regular_file(folder / model)) return folder;
    }
    return std::nullopt;
}

// Reads leniently: lines that are not objects and words without text are skipped, and a missing
// edge or score takes its default. A line without usable words is still kept and later yields an
// empty text.
std::vector<OcrWordLine> word_lines(const nlohmann::json& answer) {
    std::vector<OcrWordLine> lines;
    if (!answer.contains("lines") || !answer["lines"].is_array()) return lines;
    for (const nlohmann::json& line : answer["lines"]) {
        if (!line.is_object()) continue;
        OcrWordLine out;
        if (line.contains("confidence") && line["confidence"].is_number()) {
            out.confidence = line["confidence"].get<double>();
        }
        if (line.contains("words") && line["words"].is_array()) {
            for (const nlohmann::json& word : line["words"]) {
                if (!word.is_object() || !word.contains("text") || !word["text"].is_string()) {
                    continue;
                }
                out.words.push_back({word["text"].get<std::string>(), word.value("left", 0),
                                     word.value("right", 0), word.value("confidence", 0.5)});
            }
        }
        lines.push_back(std::move(out));
    }
    return lines;
}

}  // namespace

// `txts` and `scores` grow together, so equal indexes belong to each other. A split line gives two
// entries, each scored by the mean of its own words, because the line's single confidence covers
// both halves; a whole line keeps that confidence.
OcrResult split_wide_gaps(const std::vector<OcrWordLine>& lines) {
    OcrResult result;
    for (const OcrWordLine& line : lines) {
        const auto split = wide_gap(line.words);
        if (split) {
            result.txts.push_back(joined(line.words, 0, *split));
            result.scores.push_back(mean_confidence(line.words, 0, *split));
            result.txts.push_back(joined(line.words, *split, line.words.size()));
            result.scores.push_back(mean_confidence(line.words, *split, line.words.size()));
            continue;
        }
        result.txts.push_back(joined(line.words, 0, line.words.size()));
        result.scores.push_back(line.confidence.value_or(0.5));
    }
    return result;
}

std::optional<OcrInstallation> find_ocr_installation() {
    auto worker = worker_program();
    auto tessdata = language_folder();
    if (!worker || !tessdata) return std::nullopt;
    return OcrInstallation{std::move(*worker), std::move(*tessdata)};
}

WorkerOcrEngine::WorkerOcrEngine(OcrInstallation installation, std::chrono::milliseconds timeout,
                                 std::uint64_t memory_bytes)
    : installation_(std::move(installation)), timeout_(timeout), memory_bytes_(memory_bytes) {
    const std::string model = std::string(OCR_LANGUAGE) + ".traineddata";
    // The parameter has been moved from by now, so the checks must use the member.
    if (!ai::names_executable_file(installation_.worker) ||
        !ai::names_regular_file(installation_.tessdata / model)) {
        throw OcrEngineUnavailable(UNAVAILABLE);
    }
}

process::Command ocr_worker_command(const OcrInstallation& installation, const fs::path& image,
                                    std::chrono::milliseconds timeout, std::uint64_t memory_bytes) {
    process::Command command;
    command.program = installation.worker;
    // The image path is made absolute so that it does not depend on the directory the worker runs
    // in.
    command.args = {"--tessdata",
                    installation.tessdata.string(),
                    "--language",
                    std::string(OCR_LANGUAGE),
                    "--max-pixels",
                    std::to_string(static_cast<long long>(MAX_RENDERED_PIXELS)),
                    "--max-side",
                    std::to_string(static_cast<long long>(MAX_RENDERED_SIDE)),
                    fs::absolute(image).string()};
    // One thread: the engine's parallel loops would multiply the memory a page needs.
    command.env = {{"OMP_THREAD_LIMIT", "1"}, {"LANG", "C.UTF-8"}};
    command.timeout = timeout;
    command.output_limit = WORKER_OUTPUT_LIMIT;
    command.memory_limit = memory_bytes;
    return command;
}

OcrResult WorkerOcrEngine::recognize(const fs::path& image) const {
    const process::Command command =
        ocr_worker_command(installation_, image, timeout_, memory_bytes_);
    process::Result result;
    try {
        result = process::run(command);
    } catch (const process::ProcessError&) {
        throw ReceiptAnalysisError(UNAVAILABLE);
    }
    // The order of these checks counts: a run cut short by time or output is reported as such
    // before its answer or exit status is looked at. Whole seconds are shown, so 2500 ms reads as
    // 2.
    if (result.timed_out) {
        unreadable(
            "reading took longer than " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()) +
            " seconds.");
    }
    if (result.output_exceeded) unreadable("the OCR worker wrote too much output.");
    // Parsed without exceptions and before the exit status is judged, because a failing worker may
    // still explain itself in an `error` member.
    const nlohmann::json answer = nlohmann::json::parse(result.output, nullptr, false);
    // Has to precede the general test below, which would report a model that cannot be loaded as
    // an unreadable image.
    if (result.exit_code == WORKER_UNAVAILABLE) throw ReceiptAnalysisError(UNAVAILABLE);
    if (result.exit_code != 0) {
        if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
            unreadable(answer["error"].get<std::string>());
        }
        unreadable("the OCR worker stopped with exit status " + std::to_string(result.exit_code) +
                   ".");
    }
    if (!answer.is_object()) unreadable("the OCR worker's answer could not be read.");
    return split_wide_gaps(word_lines(answer));
}

// The mutex guards only the making of the engine. Calls to recognize on the shared object are not
// serialised here; NativeOCRAnalyzer does that with its own lock.
std::shared_ptr<const OcrEngine> shared_ocr_engine() {
    // Made once for the whole process; a failure to make it is not kept.
    static std::mutex mutex;
    static std::shared_ptr<const OcrEngine> engine;
    std::lock_guard lock(mutex);
    if (!engine) {
        auto installation = find_ocr_installation();
        if (!installation) throw OcrEngineUnavailable(UNAVAILABLE);
        engine = std::make_shared<WorkerOcrEngine>(std::move(*installation));
    }
    return engine;
}

}  // namespace quorvanta::receipts
