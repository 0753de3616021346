#pragma once
/// What the three AI readers share: the program they run, the model, the time-out and where their
/// run folders go; each takes every hint and allows automatic approval of its confident drafts.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ai/cli_tools.hpp"
#include "receipts/readers/receipt_analyzer.hpp"

namespace quorvanta::receipts {

class AiReceiptReader : public ReceiptAnalyzer {
public:
    std::string model() const override { return model_; }
    bool accepts_categories() const override { return true; }
    bool accepts_notes() const override { return true; }
    bool accepts_person_categories() const override { return true; }
    bool allows_automatic_approval() const override { return true; }

protected:
    AiReceiptReader(std::string binary, std::string model, std::int64_t timeout_seconds,
                    ai::RunFolders folders)
        : binary_(std::move(binary)),
          model_(std::move(model)),
          timeout_seconds_(timeout_seconds),
          folders_(std::move(folders)) {}

    /// The sentence of a run that outlived its time-out: "{tool} did not finish within {seconds}
    /// seconds."
    std::string timed_out_sentence(std::string_view tool) const {
        return std::string(tool) + " did not finish within " + std::to_string(timeout_seconds_) +
               " seconds.";
    }

    std::string binary_;
    std::string model_;
    std::int64_t timeout_seconds_;
    ai::RunFolders folders_;
};

}  // namespace quorvanta::receipts
