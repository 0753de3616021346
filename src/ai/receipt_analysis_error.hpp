#pragma once
/// The failure kind of the receipt readers and of the AI command-line access they share.

#include <stdexcept>

namespace quorvanta::ai {

/// A reader or tool run failed; `what()` is a complete sentence that is safe to show the owner.
class ReceiptAnalysisError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorvanta::ai
