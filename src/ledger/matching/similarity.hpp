#pragma once
/// Similarity of merchant descriptions: the sequence ratio, the word-set overlap and the merchant
/// similarity built from them. All functions are pure and safe to call from many threads.

#include <string_view>

namespace quorvanta::ledger {

/// Gestalt pattern-matching ratio (Ratcliff/Obershelp) over code points, with the "popular
/// element" rule for right texts of 200 or more code points; 1.0 when both texts are empty.
double sequence_ratio(std::string_view left, std::string_view right);

/// Distinct words shared by two blank-separated texts over the distinct words of either.
double word_set_overlap(std::string_view left, std::string_view right);

/// Similarity of two merchant keys (already keyed): 0 when either is empty, 1 on containment of
/// a key of 4 or more characters, otherwise the larger of the overlap and the sequence ratio.
double merchant_key_similarity(std::string_view left_key, std::string_view right_key);

/// Similarity of two descriptions in 0..1; keys both with `normalize_merchant` first.
double merchant_similarity(std::string_view left, std::string_view right);

}  // namespace quorvanta::ledger
