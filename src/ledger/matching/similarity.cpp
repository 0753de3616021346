#include "ledger/matching/similarity.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "ledger/matching/normalization.hpp"

namespace quorvanta::ledger {

namespace {

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
// Merchant keys are short; buffers of this size keep the common case off the heap.
constexpr std::size_t INLINE = 128;
// Right texts this long or longer lose their most frequent elements as run starters.
constexpr std::size_t POPULAR_MIN_LENGTH = 200;

/// A fixed-size working array that lives on the stack when it is small enough.
template <class T, std::size_t N>
class Scratch {
public:
    explicit Scratch(std::size_t n) {
        if (n > N) {
            heap_ = std::make_unique<T[]>(n);
            data_ = heap_.get();
        } else {
            data_ = inline_.data();
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T& operator[](std::size_t i) { return data_[i]; }
    T* data() { return data_; }

private:
    std::array<T, N> inline_;
    std::unique_ptr<T[]> heap_;
    T* data_;
};

struct Range {
    std::size_t alo, ahi, blo, bhi;
};

struct Block {
    std::size_t i, j, size;
};

/*
** Counts the matched elements of the recursive longest-common-run search. `a_first[i]` is the
** first index in b of a[i] (NONE when a[i] is absent or popular in b) and `next_j[j]` the next
** index in b holding the same element as b[j]; together they list the candidate run positions
** for each element of a in increasing order.
*/
template <class T>
std::size_t count_matches(const T* a, std::size_t la, const T* b, std::size_t lb,
                          const std::size_t* a_first, const std::size_t* next_j) {
    // Run lengths ending at b[j] for the previous and the current element of a. A row stamp
    // tells live entries from stale ones, so nothing has to be cleared between rows.
    Scratch<std::size_t, INLINE> len_one(lb), len_two(lb), stamp_one(lb), stamp_two(lb);
    std::fill(stamp_one.data(), stamp_one.data() + lb, std::size_t{0});
    std::fill(stamp_two.data(), stamp_two.data() + lb, std::size_t{0});
    std::size_t row = 0;

    const auto longest = [&](const Range& r) {
        std::size_t best_i = r.alo;
        std::size_t best_j = r.blo;
        std::size_t best_size = 0;
        std::size_t* prev_len = len_one.data();
        std::size_t* prev_stamp = stamp_one.data();
        std::size_t* cur_len = len_two.data();
        std::size_t* cur_stamp = stamp_two.data();
        ++row;  // no row of an earlier search may pass for this search's previous row
        for (std::size_t i = r.alo; i < r.ahi; ++i) {
            ++row;
            for (std::size_t j = a_first[i]; j != NONE; j = next_j[j]) {
                if (j < r.blo) continue;
                if (j >= r.bhi) break;
                const std::size_t k =
                    (j > 0 && prev_stamp[j - 1] == row - 1) ? prev_len[j - 1] + 1 : 1;
                cur_len[j] = k;
                cur_stamp[j] = row;
                if (k > best_size) {
                    best_i = i - k + 1;
                    best_j = j - k + 1;
                    best_size = k;
                }
            }
            std::swap(prev_len, cur_len);
            std::swap(prev_stamp, cur_stamp);
        }
        // Popular elements never start a run, but they may lengthen one at either end.
        while (best_i > r.alo && best_j > r.blo && a[best_i - 1] == b[best_j - 1]) {
            --best_i;
            --best_j;
            ++best_size;
        }
        while (best_i + best_size < r.ahi && best_j + best_size < r.bhi &&
               a[best_i + best_size] == b[best_j + best_size]) {
            ++best_size;
        }
        return Block{best_i, best_j, best_size};
    };

    // Each found block pushes at most two pieces, and there are at most min(la, lb) blocks.
    Scratch<Range, 64> queue(std::min(la, lb) + 2);
    std::size_t queued = 0;
    queue[queued++] = Range{0, la, 0, lb};
    std::size_t matched = 0;
    while (queued > 0) {
        const Range r = queue[--queued];
        const Block m = longest(r);
        if (m.size == 0) continue;
        matched += m.size;
        if (r.alo < m.i && r.blo < m.j) queue[queued++] = Range{r.alo, m.i, r.blo, m.j};
        if (m.i + m.size < r.ahi && m.j + m.size < r.bhi) {
            queue[queued++] = Range{m.i + m.size, r.ahi, m.j + m.size, r.bhi};
        }
    }
    return matched;
}

std::size_t popular_limit(std::size_t lb) { return lb / 100 + 1; }

std::size_t count_matches_ascii(std::string_view left, std::string_view right) {
    const auto* a = reinterpret_cast<const unsigned char*>(left.data());
    const auto* b = reinterpret_cast<const unsigned char*>(right.data());
    const std::size_t la = left.size();
    const std::size_t lb = right.size();
    std::array<std::size_t, 128> head;
    std::array<std::size_t, 128> count{};
    head.fill(NONE);
    Scratch<std::size_t, INLINE> next_j(lb);
    for (std::size_t j = lb; j-- > 0;) {
        next_j[j] = head[b[j]];
        head[b[j]] = j;
        ++count[b[j]];
    }
    if (lb >= POPULAR_MIN_LENGTH) {
        for (std::size_t c = 0; c < head.size(); ++c) {
            if (count[c] > popular_limit(lb)) head[c] = NONE;
        }
    }
    Scratch<std::size_t, INLINE> a_first(la);
    for (std::size_t i = 0; i < la; ++i) a_first[i] = head[a[i]];
    return count_matches(a, la, b, lb, a_first.data(), next_j.data());
}

std::size_t count_matches_unicode(const std::u32string& a, const std::u32string& b) {
    const std::size_t la = a.size();
    const std::size_t lb = b.size();
    // Positions of b sorted by element, then position: each element's positions form one group.
    Scratch<std::size_t, INLINE> order(lb);
    for (std::size_t j = 0; j < lb; ++j) order[j] = j;
    std::sort(order.data(), order.data() + lb,
              [&](std::size_t x, std::size_t y) { return b[x] != b[y] ? b[x] < b[y] : x < y; });
    Scratch<std::size_t, INLINE> next_j(lb);
    for (std::size_t k = 0; k < lb; ++k) {
        next_j[order[k]] = (k + 1 < lb && b[order[k + 1]] == b[order[k]]) ? order[k + 1] : NONE;
    }
    Scratch<std::size_t, INLINE> a_first(la);
    for (std::size_t i = 0; i < la; ++i) {
        const char32_t element = a[i];
        std::size_t* from = std::lower_bound(order.data(), order.data() + lb, element,
                                             [&](std::size_t x, char32_t v) { return b[x] < v; });
        std::size_t* to = std::upper_bound(from, order.data() + lb, element,
                                           [&](char32_t v, std::size_t x) { return v < b[x]; });
        const auto size = static_cast<std::size_t>(to - from);
        const bool popular = lb >= POPULAR_MIN_LENGTH && size > popular_limit(lb);
        a_first[i] = (size == 0 || popular) ? NONE : *from;
    }
    return count_matches(a.data(), la, b.data(), lb, a_first.data(), next_j.data());
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_word_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// Splits into words, then sorts them and drops repeats; returns the number of distinct words.
template <std::size_t N>
std::size_t distinct_words(std::string_view s, Scratch<std::string_view, N>& out) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_word_separator(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_word_separator(s[i])) ++i;
        if (i > start) out[n++] = s.substr(start, i - start);
    }
    std::sort(out.data(), out.data() + n);
    return static_cast<std::size_t>(std::unique(out.data(), out.data() + n) - out.data());
}

}  // namespace

double sequence_ratio(std::string_view left, std::string_view right) {
    if (is_ascii(left) && is_ascii(right)) {
        const std::size_t length = left.size() + right.size();
        if (length == 0) return 1.0;
        return 2.0 * static_cast<double>(count_matches_ascii(left, right)) /
               static_cast<double>(length);
    }
    const std::u32string a = text::to_u32(left);
    const std::u32string b = text::to_u32(right);
    return 2.0 * static_cast<double>(count_matches_unicode(a, b)) /
           static_cast<double>(a.size() + b.size());
}

double word_set_overlap(std::string_view left, std::string_view right) {
    // A text of n characters has at most n / 2 + 1 words.
    Scratch<std::string_view, 32> a(left.size() / 2 + 1);
    Scratch<std::string_view, 32> b(right.size() / 2 + 1);
    const std::size_t na = distinct_words(left, a);
    const std::size_t nb = distinct_words(right, b);
    std::size_t shared = 0;
    for (std::size_t i = 0, j = 0; i < na && j < nb;) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++shared;
            ++i;
            ++j;
        }
    }
    const std::size_t either = na + nb - shared;
    return static_cast<double>(shared) / static_cast<double>(std::max<std::size_t>(either, 1));
}

double merchant_key_similarity(std::string_view left_key, std::string_view right_key) {
    if (left_key.empty() || right_key.empty()) return 0.0;
    const auto length = [](std::string_view s) { return is_ascii(s) ? s.size() : text::length(s); };
    if (std::min(length(left_key), length(right_key)) >= 4 &&
        (left_key.find(right_key) != std::string_view::npos ||
         right_key.find(left_key) != std::string_view::npos)) {
        return 1.0;
    }
    return std::max(word_set_overlap(left_key, right_key), sequence_ratio(left_key, right_key));
}

double merchant_similarity(std::string_view left, std::string_view right) {
    return merchant_key_similarity(normalize_merchant(left), normalize_merchant(right));
}

}  // namespace quorvanta::ledger
