#pragma once
/// The receipt reader interface: every reader turns one stored receipt file into a raw draft and
/// says which of the caller's hints it takes and whether its drafts may be approved on their own.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvanta::receipts {

/// The receipt people's alias-to-category map, in the caller's order.
using PersonCategories = std::vector<std::pair<std::string, std::string>>;

/// The hints a caller may give a reader; each is present only when the reader accepts it.
struct ReaderHints {
    std::optional<std::vector<std::string>> categories{};
    std::optional<std::string> notes{};
    std::optional<PersonCategories> person_categories{};
};

/// A receipt reader. One that does not say otherwise takes no hint and allows automatic approval.
class ReceiptAnalyzer {
public:
    virtual ~ReceiptAnalyzer() = default;

    /// The provider key stored with every extraction row.
    virtual std::string engine() const = 0;
    /// The model name stored with every extraction row.
    virtual std::string model() const = 0;
    virtual bool accepts_categories() const { return false; }
    virtual bool accepts_notes() const { return false; }
    virtual bool accepts_person_categories() const { return false; }
    virtual bool allows_automatic_approval() const { return true; }

    /*
    ** The raw draft of the receipt at `receipt_path`, a JSON object as the reader produced it.
    ** `hints` holds only what the reader accepts (see analyze_receipt). Throws
    ** ai::ReceiptAnalysisError with a sentence that is safe to show.
    */
    virtual nlohmann::json analyze(const std::filesystem::path& receipt_path,
                                   const ReaderHints& hints) const = 0;
};

/// Runs `reader` on `receipt_path`, handing it only the hints it accepts.
nlohmann::json analyze_receipt(const ReceiptAnalyzer& reader,
                               const std::filesystem::path& receipt_path, ReaderHints hints);

}  // namespace quorvanta::receipts
