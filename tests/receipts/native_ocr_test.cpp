// The on-device OCR reader: lines split at wide gaps, the reader around its engine, and real
// readings by the OCR worker of receipts drawn at test time (a PDF and the PNG of its page).

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai/receipt_analysis_error.hpp"
#include "receipts/ocr/native_ocr_analyzer.hpp"
#include "receipts/ocr/ocr_engine.hpp"
#include "receipts/readers/receipt_image.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_pdf.hpp"

using namespace quorvanta;
using namespace quorvanta::receipts;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The stream is a temporary that closes at the end of its statement, so the file is complete when
// the function returns.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the sentence of a ReceiptAnalysisError. Work that does not throw gives "(no failure)",
// which matches no expected sentence, and an exception of another type passes through and fails
// the test.
template <class Work>
std::string failure_of(Work&& work) {
    try {
        work();
    } catch (const ai::ReceiptAnalysisError& e) {
        return e.what();
    }
    return "(no failure)";
}

// A word of `n` characters at `left`, each character 10 pixels wide.
OcrWord word(const std::string& text, int left, double confidence = 0.9) {
    return {text, left, left + 10 * static_cast<int>(text.size()), confidence};
}

// A wide gap alone does not split a line. MILK ends at 100 and the price starts at 300, and that
// line splits; CASHIER ends at 70 and ANNE starts at 400, yet that line stays whole because ANNE
// is no price. The weighed line also stays whole, although 260 pixels separate its last two
// amounts.
TEST(SplitWideGaps, AnItemNameAndItsPriceBecomeTwoLines) {
    const std::vector<OcrWordLine> lines = {
        // name ... price with a tax flag: split.
        {{word("WHOLE", 0, 0.8), word("MILK", 60, 0.9), word("3.49", 300, 0.7),
          word("F", 350, 0.7)},
         0.85},
        // An ordinary blank between words: whole.
        {{word("THANK", 0), word("YOU", 60)}, 0.9},
        // A weighed item's line keeps its amounts together.
        {{word("1.25", 0), word("lb", 50), word("@", 80), word("0.59", 100), word("0.74", 400)},
         0.6},
        // Words far apart that are not a price stay one line.
        {{word("CASHIER", 0), word("ANNE", 400)}, 0.75},
        // A line without words counts 0.5 when the engine gave it no confidence.
        {{}, std::nullopt},
    };
    // Five lines go in and six come out, since only the first is split. The line without words
    // still yields an empty text, which keeps texts and scores in step.
    const OcrResult result = split_wide_gaps(lines);
    EXPECT_THAT(result.txts, ElementsAre("WHOLE MILK", "3.49 F", "THANK YOU", "1.25 lb @ 0.59 0.74",
                                         "CASHIER ANNE", ""));
    ASSERT_EQ(result.scores.size(), 6u);
    EXPECT_NEAR(result.scores[0], 0.85, 1e-9) << "the mean of the name's words";
    // The price part takes the mean of its own words, 0.7, and not the 0.85 of the line it was cut
    // from.
    EXPECT_NEAR(result.scores[1], 0.7, 1e-9);
    EXPECT_NEAR(result.scores[2], 0.9, 1e-9) << "a whole line keeps the line's confidence";
    EXPECT_NEAR(result.scores[5], 0.5, 1e-9);
}

// An engine that answers fixed lines, or fails, and counts overlapping calls.
class FakeEngine final : public OcrEngine {
public:
    explicit FakeEngine(OcrResult result) : result_(std::move(result)) {}
    OcrResult recognize(const fs::path&) const override {
        const int now = ++running_;
        int seen = widest_.load();
        // Raises the recorded maximum to `now` without a lock. A failed exchange reloads `seen`,
        // so the loop ends once the maximum is stored or another thread has stored one at least as
        // high.
        while (now > seen && !widest_.compare_exchange_weak(seen, now)) {
        }
        // Holds the call open long enough for a second one to overlap it and be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Counted down before the throw, so a failing call does not stay in the count.
        --running_;
        if (!failure_.empty()) throw std::runtime_error(failure_);
        return result_;
    }
    // Left empty, the engine answers with its result; otherwise each call throws this text.
    std::string failure_;
    // Mutable because `recognize` is const but still has to count its calls.
    mutable std::atomic<int> running_{0};
    mutable std::atomic<int> widest_{0};

private:
    OcrResult result_;
};

class NativeReader : public ::testing::Test {
protected:
    fs::path stored(const std::string& name, const std::string& bytes) {
        write_file(dir_.path() / name, bytes);
        return dir_.path() / name;
    }
    NativeOCRAnalyzer with(std::shared_ptr<const OcrEngine> engine) {
        // The reader takes a function that supplies the engine, not the engine itself. The lambda
        // holds its own shared pointer, so the engine lives as long as the function does.
        return NativeOCRAnalyzer([engine] { return engine; });
    }
    TempDir dir_;
};

TEST_F(NativeReader, LinesWithoutAScoreCount0Point5) {
    // Four lines but a single score: the last three fall back to 0.5, which the total's confidence
    // shows below. The merchant's line scores 0.99, yet its field confidence comes out as 0.9.
    const auto engine = std::make_shared<FakeEngine>(
        OcrResult{{"FRESH MARKET", "BREAD", "2.50", "TOTAL 2.50"}, {0.99}});
    const NativeOCRAnalyzer reader = with(engine);
    EXPECT_EQ(reader.engine(), "native_ocr");
    EXPECT_FALSE(reader.allows_automatic_approval());
    EXPECT_TRUE(reader.accepts_categories());
    EXPECT_FALSE(reader.accepts_notes());
    EXPECT_FALSE(reader.accepts_person_categories());
    const nlohmann::json draft = reader.analyze(stored("r.png", "image"), {});
    EXPECT_EQ(draft["merchant"], "FRESH MARKET");
    EXPECT_DOUBLE_EQ(draft["field_confidence"]["merchant"].get<double>(), 0.9);
    EXPECT_DOUBLE_EQ(draft["field_confidence"]["total"].get<double>(), 0.5);
    // The name and the price stand on separate lines, and the reader joins them into one item.
    EXPECT_EQ(draft["items"][0]["line_total_cents"], 250);
}

TEST_F(NativeReader, FailuresCarryTheirSentences) {
    const auto failing = std::make_shared<FakeEngine>(OcrResult{});
    failing->failure_ = "the engine stopped";
    EXPECT_EQ(failure_of([&] { with(failing).analyze(stored("a.png", "x"), {}); }),
              "On-device OCR could not read the image: the engine stopped");
    // The same failing engine is used, so this sentence shows that the missing file is reported in
    // place of the engine's failure.
    EXPECT_EQ(failure_of([&] { with(failing).analyze(dir_.path() / "missing.png", {}); }),
              "The stored receipt file is missing.");
    // Lines that are blank or empty count as no text at all.
    const auto nothing = std::make_shared<FakeEngine>(OcrResult{{" ", ""}, {}});
    EXPECT_EQ(failure_of([&] { with(nothing).analyze(stored("b.png", "x"), {}); }),
              "On-device OCR did not find readable text.");
    // The reader is built outside `failure_of`, so this also shows that the engine is not
    // requested on construction but only when a receipt is analyzed.
    const NativeOCRAnalyzer unloadable([]() -> std::shared_ptr<const OcrEngine> {
        throw OcrEngineUnavailable(std::string(OCR_UNAVAILABLE));
    });
    EXPECT_EQ(failure_of([&] { unloadable.analyze(stored("c.png", "x"), {}); }),
              "Quorvanta's on-device OCR package is unavailable. Reinstall dependencies.lock.");
}

TEST_F(NativeReader, OneImageIsReadAtATimeInTheWholeProcess) {
    const auto engine = std::make_shared<FakeEngine>(OcrResult{{"SHOP"}, {0.9}});
    const fs::path receipt = stored("r.png", "image");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Each thread builds its own reader, so a lock kept inside a single reader would not hold
        // the calls apart. The 20 ms pause in the engine makes an overlap very likely to be seen
        // if there is one.
        threads.emplace_back([&] { with(engine).analyze(receipt, {}); });
    }
    // The threads refer to `engine` and `receipt` by reference, so they must end before the test
    // does, and before the maximum is read.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(engine->widest_.load(), 1);
}

// A PNG that claims `width` by `height` pixels and holds no picture at all.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
    // The CRC-32 that PNG requires, computed bit by bit. `0u - (c & 1u)` is all ones when the low
    // bit is set and zero otherwise, so the polynomial is applied only for a set bit.
    const auto crc = [](const std::string& bytes) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (const unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    // PNG stores its integers with the highest byte first.
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    const auto chunk = [&](const std::string& type, const std::string& data) {
        // The length counts the data alone, while the checksum covers the type and the data.
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
    };
    // The explicit length of 5 is needed because the literal contains zero bytes; without it the
    // string would end after its first byte.
    const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

// Readings by the installed engine.
class OcrWorker : public NativeReader {
protected:
    void SetUp() override {
        installation_ = find_ocr_installation();
        // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
        // `installation_` without checking it again.
        ASSERT_TRUE(installation_) << "the OCR worker or the English model is missing";
    }
    std::optional<OcrInstallation> installation_;
};

// The prices add up to the subtotal: 0.74 + 3.49 + 2.50 = 6.73. The return date further down is a
// second date that must not be taken for the purchase date.
const tiny_pdf::Page RECEIPT = {
    "CORNER MARKET",
    "12 MAIN ST",
    "03/04/2024",
    "BANANAS                         0.74",
    "WHOLE MILK                      3.49",
    "BREAD                           2.50",
    "SUBTOTAL                        6.73",
    "TAX                             0.00",
    "TOTAL                           6.73",
    "RETURNS ACCEPTED UNTIL 04/03/2024",
    "THANK YOU",
};

// Shared by the PDF and the picture, which must both give the same draft. The recognized text is
// printed with some failures, to tell a misread letter from a parsing mistake. Confidence is
// checked only as a range, because the engine's exact scores are not fixed here.
void expect_the_receipt(const nlohmann::json& draft) {
    EXPECT_EQ(draft["merchant"], "CORNER MARKET") << draft["raw_text"];
    EXPECT_EQ(draft["purchase_date"], "2024-03-04");
    EXPECT_EQ(draft["subtotal_cents"], 673);
    EXPECT_EQ(draft["tax_cents"], 0);
    EXPECT_EQ(draft["total_cents"], 673);
    std::vector<std::pair<std::string, std::int64_t>> items;
    for (const auto& item : draft["items"]) {
        items.emplace_back(item["name"].get<std::string>(), item["line_total_cents"].get<int>());
    }
    EXPECT_THAT(items, ElementsAre(std::pair<std::string, std::int64_t>{"BANANAS", 74},
                                   std::pair<std::string, std::int64_t>{"WHOLE MILK", 349},
                                   std::pair<std::string, std::int64_t>{"BREAD", 250}))
        << draft["raw_text"];
    EXPECT_GT(draft["confidence"].get<double>(), 0.5);
    EXPECT_LE(draft["confidence"].get<double>(), 0.82);
}

TEST_F(OcrWorker, ReadsAOnePagePdfReceiptAndThePictureOfIt) {
    const fs::path pdf = stored("receipt.pdf", tiny_pdf::text_document({RECEIPT}));
    const NativeOCRAnalyzer reader;
    expect_the_receipt(reader.analyze(pdf, {}));

    const ReceiptImage page = receipt_image(pdf);
    const fs::path png = dir_.path() / "receipt.png";
    // Copied under a .png name so that the second reading starts from an image and not from the
    // PDF.
    fs::copy_file(page.path(), png);
    expect_the_receipt(reader.analyze(png, {}));
}

TEST_F(OcrWorker, ABlankPictureHasNoReadableText) {
    const ReceiptImage page =
        receipt_image(stored("blank.pdf", tiny_pdf::text_document({tiny_pdf::Page{}})));
    const fs::path png = dir_.path() / "blank.png";
    fs::copy_file(page.path(), png);
    EXPECT_EQ(failure_of([&] { NativeOCRAnalyzer().analyze(png, {}); }),
              "On-device OCR did not find readable text.");
}

TEST_F(OcrWorker, RefusesImagesOverThePixelCapAndFilesThatAreNoImage) {
    const WorkerOcrEngine engine(*installation_);
    // The file is only 45 bytes long but claims 400 million pixels. The refusal names the size and
    // not the absent picture data, so the claimed size is enough to turn it away.
    const fs::path huge = stored("huge.png", png_header_only(20000, 20000));
    EXPECT_EQ(failure_of([&] { engine.recognize(huge); }),
              "On-device OCR could not read the image: the image is 20000 by 20000 pixels, larger "
              "than on-device OCR reads.");
    // The name ends in .png, but the content decides whether the file counts as an image.
    const fs::path text = stored("notes.png", "just some words");
    EXPECT_EQ(failure_of([&] { engine.recognize(text); }),
              "On-device OCR could not read the image: the file is not a PNG, JPEG or WebP image.");
}

TEST_F(OcrWorker, AnImageThatNeedsMoreMemoryThanAllowedEndsOnlyTheWorker) {
    const ReceiptImage page = receipt_image(stored("r.pdf", tiny_pdf::text_document({RECEIPT})));
    // A cap of 80 MiB, too little for this page. The failure arrives as an ordinary exception, so
    // the test process itself carries on.
    const WorkerOcrEngine starved(*installation_, OCR_TIMEOUT, 80ULL * 1024 * 1024);
    // Only the opening of the sentence is compared; the rest may depend on where the memory ran
    // out.
    EXPECT_THAT(failure_of([&] { starved.recognize(page.path()); }),
                HasSubstr("On-device OCR could not read the image: "));
    EXPECT_FALSE(WorkerOcrEngine(*installation_).recognize(page.path()).txts.empty())
        << "the same image reads within the normal cap";
}

TEST_F(OcrWorker, AMissingOrBrokenLanguageModelMakesTheEngineUnavailable) {
    const fs::path empty = dir_.path() / "tessdata-empty";
    fs::create_directories(empty);
    // A folder without a model is noticed on construction, before any image is read.
    EXPECT_THROW(WorkerOcrEngine({installation_->worker, empty}), OcrEngineUnavailable);

    const fs::path broken = dir_.path() / "tessdata-broken";
    // Here the model file exists, so the engine can be constructed, and the bad content shows only
    // when an image is recognized.
    write_file(broken / "eng.traineddata", "not a model");
    const auto engine =
        std::make_shared<WorkerOcrEngine>(OcrInstallation{installation_->worker, broken});
    const ReceiptImage page = receipt_image(stored("r.pdf", tiny_pdf::text_document({RECEIPT})));
    EXPECT_EQ(failure_of([&] { engine->recognize(page.path()); }),
              "Quorvanta's on-device OCR package is unavailable. Reinstall dependencies.lock.");
    // The failure stays with the engine that was given the broken folder; on-device OCR as a whole
    // still counts as available.
    EXPECT_TRUE(native_ocr_available());
}

}  // namespace
