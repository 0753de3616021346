// The OCR worker: reads one image with Tesseract and prints its lines, each with its words, their
// boxes' left and right edges and the confidences, as one JSON object on standard output. The
// server runs it with a time-out and a memory cap, so a hostile image can end only this process.
//
//   ocr_worker --tessdata DIR --language eng --max-pixels N --max-side N IMAGE
//
// Exit status: 0 with {"lines": [...]}; 3 with {"error": sentence} when the image is too large or
// cannot be read; 5 with {"error": sentence} when the language model cannot be loaded; 2 for a
// wrong command line. It deliberately links nothing of the server.

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNREADABLE = 3;
constexpr int EXIT_UNAVAILABLE = 5;

int fail(int status, const std::string& sentence) {
    std::cout << nlohmann::json{{"error", sentence}}.dump() << "\n";
    return status;
}

struct PixFree {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

struct Options {
    std::string tessdata;
    std::string language = "eng";
    double max_pixels = 0;
    double max_side = 0;
    std::string image;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--tessdata" && has_value) {
            options.tessdata = argv[++i];
        } else if (arg == "--language" && has_value) {
            options.language = argv[++i];
        } else if (arg == "--max-pixels" && has_value) {
            options.max_pixels = std::strtod(argv[++i], nullptr);
        } else if (arg == "--max-side" && has_value) {
            options.max_side = std::strtod(argv[++i], nullptr);
        } else if (options.image.empty() && !arg.starts_with("--")) {
            options.image = arg;
        } else {
            return false;
        }
    }
    return !options.tessdata.empty() && !options.image.empty() && options.max_pixels > 0 &&
           options.max_side > 0;
}

double confidence(float percent) {
    if (!(percent >= 0)) return 0;
    return percent > 100 ? 1.0 : percent / 100.0;
}

int read_image(const Options& options) {
    // The size is read from the file's header before anything is decoded, so an image that
    // claims more pixels than allowed never gets its memory.
    l_int32 format = 0, width = 0, height = 0, bits = 0, samples = 0, colormap = 0;
    if (pixReadHeader(options.image.c_str(), &format, &width, &height, &bits, &samples,
                      &colormap) != 0 ||
        width <= 0 || height <= 0) {
        return fail(EXIT_UNREADABLE, "the file is not a PNG, JPEG or WebP image.");
    }
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    if (pixels > options.max_pixels || width > options.max_side || height > options.max_side) {
        return fail(EXIT_UNREADABLE, "the image is " + std::to_string(width) + " by " +
                                         std::to_string(height) +
                                         " pixels, larger than on-device OCR reads.");
    }
    PixPtr image(pixRead(options.image.c_str()));
    if (!image) return fail(EXIT_UNREADABLE, "the image could not be decoded.");
    PixPtr grey(pixConvertTo8(image.get(), 0));
    image.reset();
    if (!grey) return fail(EXIT_UNREADABLE, "the image could not be decoded.");

    tesseract::TessBaseAPI api;
    if (api.Init(options.tessdata.c_str(), options.language.c_str(), tesseract::OEM_LSTM_ONLY) !=
        0) {
        return fail(EXIT_UNAVAILABLE, "the language model could not be loaded.");
    }
    // A receipt is one column whose lines keep their item names and prices together.
    api.SetPageSegMode(tesseract::PSM_SINGLE_COLUMN);
    api.SetImage(grey.get());
    api.SetSourceResolution(300);
    if (api.Recognize(nullptr) != 0) {
        return fail(EXIT_UNREADABLE, "the image could not be recognised.");
    }

    nlohmann::json lines = nlohmann::json::array();
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it && !it->Empty(tesseract::RIL_WORD)) {
        nlohmann::json* line = nullptr;
        do {
            if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || line == nullptr) {
                lines.push_back(
                    {{"confidence", confidence(it->Confidence(tesseract::RIL_TEXTLINE))},
                     {"words", nlohmann::json::array()}});
                line = &lines.back();
            }
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
            int left = 0, top = 0, right = 0, bottom = 0;
            it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom);
            if (text && *text.get()) {
                (*line)["words"].push_back(
                    {{"text", std::string(text.get())},
                     {"left", left},
                     {"right", right},
                     {"confidence", confidence(it->Confidence(tesseract::RIL_WORD))}});
            }
        } while (it->Next(tesseract::RIL_WORD));
    }
    api.End();
    std::cout << nlohmann::json{{"lines", lines}}.dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace)
              << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setMsgSeverity(L_SEVERITY_NONE);
    Options options;
    if (!parse(argc, argv, options)) {
        std::cerr << "usage: ocr_worker --tessdata DIR [--language eng] --max-pixels N "
                     "--max-side N IMAGE\n";
        return EXIT_USAGE;
    }
    try {
        return read_image(options);
    } catch (const std::bad_alloc&) {
        return fail(EXIT_UNREADABLE, "the image needs more memory than on-device OCR may use.");
    } catch (const std::exception& e) {
        return fail(EXIT_UNREADABLE, e.what());
    }
}
