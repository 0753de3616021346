#pragma once
/// Regular expressions over UTF-8 text (PCRE2 with UTF and Unicode properties): the classes \b,
/// \w, \s and \d are Unicode-aware. Matching is bounded by match limits.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta {

class Regex {
public:
    enum Flags : unsigned { NONE = 0, IGNORECASE = 1, MULTILINE = 2, DOTALL = 4, VERBOSE = 8 };

    struct Match {
        std::size_t start = 0;  ///< byte offset of the whole match
        std::size_t end = 0;
        std::vector<std::optional<std::string>> groups;  ///< group 0 is the whole match
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        const std::string& str(std::size_t group = 0) const;
        bool matched(std::size_t group) const { return group < groups.size() && groups[group]; }
        /// A named group's text, or std::nullopt when it did not take part.
        std::optional<std::string> named(std::string_view name) const;

    private:
        friend class Regex;
        std::shared_ptr<const std::vector<std::pair<std::string, int>>> names_;
    };

    /// Compiles the pattern; a bad pattern is a programming error and throws std::logic_error.
    explicit Regex(std::string_view pattern, unsigned flags = NONE);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    /// First match at or after `from`, anywhere in the rest of the text.
    std::optional<Match> search(std::string_view text, std::size_t from = 0) const;
    /// A match that starts at the beginning (it need not reach the end).
    std::optional<Match> match(std::string_view text) const;
    /// A match of the whole text.
    std::optional<Match> fullmatch(std::string_view text) const;
    bool contains(std::string_view text) const { return search(text).has_value(); }
    std::vector<Match> find_all(std::string_view text) const;
    /// Replaces every match; the callback receives the match and returns its replacement.
    std::string replace(std::string_view text,
                        const std::function<std::string(const Match&)>& with) const;
    /// Replaces every match with a literal text.
    std::string replace(std::string_view text, std::string_view literal) const;
    /// The pieces between matches, empty pieces kept; capture groups add nothing.
    std::vector<std::string> split(std::string_view text) const;

private:
    std::optional<Match> run(std::string_view text, std::size_t from, unsigned options) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvanta
