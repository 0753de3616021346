/*
 * Turns a release tag into numbers that can be ordered, and sorts the tags it refuses under two
 * different sentences. Parsing runs left to right: the dotted numbers first, then a post-release
 * suffix, and what remains decides which UpdateError is thrown. Writing a parsed version back
 * gives one normal form, so "v1.02" becomes "1.2", while comparison works on the numbers and never
 * on that text. Nothing is remembered between calls.
 */
#include "updates/release_version.hpp"

#include <algorithm>
#include <cctype>

#include "updates/update_error.hpp"

namespace quorvanta::updates {

namespace {

constexpr const char* INVALID = "The release does not have a valid version tag.";
constexpr const char* UNSTABLE = "Only stable Quorvanta releases can be installed automatically.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Reads a run of digits at `at` as a number; false when there is none or it is too long.
bool read_number(std::string_view text, std::size_t& at, std::int64_t& value) {
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == start) return false;
    std::string_view digits = text.substr(start, at - start);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Eighteen digits always fit in a signed 64-bit value, so the loop below cannot overflow.
    // Leading zeros are gone by now and do not count towards the limit.
    if (digits.size() > 18) return false;
    value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return true;
}

// True when `rest` is a suffix that only a pre-release, development or local version carries:
// such versions are well formed but never installed automatically.
bool is_unstable_suffix(std::string_view rest) {
    if (rest.empty()) return false;
    const std::size_t plus = rest.find('+');
    if (plus != std::string_view::npos && plus + 1 < rest.size()) return true;  // a local version
    // Found anywhere in the suffix, so ".post1.dev2" counts as a development version although it
    // begins like a post release.
    if (lower(rest).find("dev") != std::string::npos) return true;
    std::string_view tail = rest;
    if (tail.front() == '.' || tail.front() == '-' || tail.front() == '_') tail.remove_prefix(1);
    const std::string word = lower(tail);
    static constexpr std::string_view markers[] = {"alpha", "beta", "preview", "pre", "rc",
                                                   "dev",   "a",    "b",       "c"};
    return std::any_of(std::begin(markers), std::end(markers), [&](std::string_view marker) {
        if (word.rfind(marker, 0) != 0) return false;
        const std::string_view after = std::string_view(word).substr(marker.size());
        return std::all_of(after.begin(), after.end(), [](char c) {
            return is_digit(c) || c == '.' || c == '-' || c == '_' || c == '+' ||
                   std::isalnum(static_cast<unsigned char>(c));
        });
    });
}

}  // namespace

std::string ReleaseVersion::text() const {
    std::string out;
    for (std::size_t i = 0; i < release.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(release[i]);
    }
    if (post) out += ".post" + std::to_string(*post);
    return out;
}

// Versions can be equal here and still differ in text(): "1.2" equals "1.2.0", yet each keeps its
// own number of parts.
std::strong_ordering ReleaseVersion::operator<=>(const ReleaseVersion& other) const {
    const std::size_t n = std::max(release.size(), other.release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t a = i < release.size() ? release[i] : 0;
        const std::int64_t b = i < other.release.size() ? other.release[i] : 0;
        if (a != b) return a <=> b;
    }
    // A post release comes after its base release, and post releases compare by number.
    const std::int64_t a = post ? *post + 1 : 0;
    // Adding one keeps "no post release" (0) apart from post release 0 (1), which gives 1.2 <
    // 1.2.post0 < 1.2.post1.
    const std::int64_t b = other.post ? *other.post + 1 : 0;
    return a <=> b;
}

ReleaseVersion parse_version(std::string_view text) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
    ReleaseVersion version;
    std::size_t at = 0;
    for (;;) {
        std::int64_t number = 0;
        if (!read_number(rest, at, number)) throw UpdateError(INVALID);
        version.release.push_back(number);
        // The dot is taken only when a digit follows. "1.2.post3" therefore stops with ".post3" as
        // the suffix, and "1.2." leaves a lone dot that ends as INVALID.
        if (at + 1 < rest.size() && rest[at] == '.' && is_digit(rest[at + 1])) {
            ++at;
            continue;
        }
        break;
    }
    std::string_view suffix = rest.substr(at);
    if (suffix.empty()) return version;
    // A post release: ".post2", "-post2", "post2", "-2" (numbers optional after "post").
    const std::string folded = lower(suffix);
    std::string_view post = folded;
    if (!post.empty() && (post.front() == '.' || post.front() == '-' || post.front() == '_')) {
        // Only a dash may introduce a bare number: "1.2-3" is post release 3, while "1.2_3" is
        // refused.
        const bool dash_number = post.front() == '-' && post.size() > 1 && is_digit(post[1]);
        post.remove_prefix(1);
        if (dash_number) {
            std::size_t p = 0;
            std::int64_t number = 0;
            if (read_number(post, p, number) && p == post.size()) {
                version.post = number;
                return version;
            }
        }
    }
    // The first word that matches decides, so "rev" has to come before "r". For "-rc1" the "r"
    // matches, "c1" is no number, and the break hands the suffix to the pre-release test below.
    for (std::string_view word : {"post", "rev", "r"}) {
        if (post.rfind(word, 0) != 0) continue;
        std::string_view digits = post.substr(word.size());
        if (!digits.empty() &&
            (digits.front() == '.' || digits.front() == '-' || digits.front() == '_')) {
            digits.remove_prefix(1);
        }
        std::size_t p = 0;
        std::int64_t number = 0;
        // A word without a number means post release 0, so "1.2.post" reads as "1.2.post0".
        if (digits.empty()) {
            version.post = 0;
            return version;
        }
        if (read_number(digits, p, number) && p == digits.size()) {
            version.post = number;
            return version;
        }
        break;
    }
    if (is_unstable_suffix(suffix)) throw UpdateError(UNSTABLE);
    throw UpdateError(INVALID);
}

}  // namespace quorvanta::updates
