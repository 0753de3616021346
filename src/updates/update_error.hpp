#pragma once
/// The refusal of a software-update step; `what()` is the owner's sentence.

#include "core/errors.hpp"

namespace quorvanta::updates {

/// A check, download or staging that cannot go on. The page actions flash it as an error, and
/// most refusals are also recorded in the status file.
class UpdateError : public ValidationError {
public:
    using ValidationError::ValidationError;
};

}  // namespace quorvanta::updates
