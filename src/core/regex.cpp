// Compiles a PCRE2 pattern once and runs it over text, copying matched groups out of the library's
// buffers. Searching, anchored matching and full matching all go through run and differ only in
// the options passed; find_all repeats search, and both replace and split walk the list it
// returns. A Match shares the pattern's name table, so named lookups still work after the Regex is
// gone. The width macro must stand before pcre2.h, which picks its 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace quorvanta {

namespace {

// Passing this limit makes pcre2_match return an error other than no-match, so run throws instead
// of reporting that nothing matched.
constexpr uint32_t MATCH_LIMIT = 10'000'000;
// Counts only in the interpreter; JIT code ignores the depth limit.
constexpr uint32_t DEPTH_LIMIT = 100'000;

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    std::shared_ptr<std::vector<std::pair<std::string, int>>> names =
        std::make_shared<std::vector<std::pair<std::string, int>>>();
    // Both calls accept null, so this also serves a constructor that throws on a bad pattern,
    // before the context exists.
    ~Impl() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

const std::string& Regex::Match::str(std::size_t group) const {
    static const std::string empty;
    if (group < groups.size() && groups[group]) return *groups[group];
    return empty;
}

std::optional<std::string> Regex::Match::named(std::string_view name) const {
    if (!names_) return std::nullopt;
    for (const auto& [n, index] : *names_) {
        if (n == name)
            return static_cast<std::size_t>(index) < groups.size() ? groups[index] : std::nullopt;
    }
    return std::nullopt;
}

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    if (flags & VERBOSE) options |= PCRE2_EXTENDED;
    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                options, &error, &offset, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::logic_error("bad pattern " + std::string(pattern) + ": " +
                               reinterpret_cast<const char*>(message));
    }
    // The result can be ignored: without JIT code pcre2_match falls back to the interpreter.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
    impl_->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(impl_->context, MATCH_LIMIT);
    pcre2_set_depth_limit(impl_->context, DEPTH_LIMIT);

    uint32_t count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t i = 0; i < count; ++i) {
        const PCRE2_SPTR entry = table + i * entry_size;
        // An entry holds the group number in two bytes, high byte first, then the zero-terminated
        // name: bytes 1 and 4 give 256 + 4 = 260.
        const int index = (entry[0] << 8) | entry[1];
        impl_->names->emplace_back(reinterpret_cast<const char*>(entry + 2), index);
    }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::run(std::string_view text, std::size_t from,
                                       unsigned options) const {
    if (from > text.size()) return std::nullopt;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    // The whole text goes in with a start offset, so lookbehind and \b see the bytes before it,
    // and match offsets count from the text's beginning.
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               from, options, data, impl_->context);
    if (rc < 0) {
        pcre2_match_data_free(data);
        if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
        throw std::runtime_error("regular expression failed on the input");
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const uint32_t pairs = pcre2_get_ovector_count(data);
    Match m;
    m.names_ = impl_->names;
    for (uint32_t i = 0; i < pairs; ++i) {
        const PCRE2_SIZE s = ovector[2 * i];
        const PCRE2_SIZE e = ovector[2 * i + 1];
        // Groups that took no part still get an entry, which keeps both vectors indexed by group
        // number.
        if (s == PCRE2_UNSET) {
            m.groups.emplace_back(std::nullopt);
            m.spans.emplace_back(std::string_view::npos, std::string_view::npos);
        } else {
            m.groups.emplace_back(std::string(text.substr(s, e - s)));
            m.spans.emplace_back(s, e);
        }
    }
    m.start = ovector[0];
    m.end = ovector[1];
    pcre2_match_data_free(data);
    return m;
}

std::optional<Regex::Match> Regex::search(std::string_view text, std::size_t from) const {
    return run(text, from, 0);
}

std::optional<Regex::Match> Regex::match(std::string_view text) const {
    return run(text, 0, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view text) const {
    // The end anchor takes part in backtracking: a|ab on "ab" gives "a" from match but "ab" here.
    return run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
    std::vector<Match> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        auto m = search(text, from);
        if (!m) break;
        if (m->end == m->start) {
            // An empty match advances by one code point so that the walk always ends.
            std::size_t next = m->end + 1;
            // Skips continuation bytes: after an empty match before a two-byte character at 0,
            // next goes from 1 to 2.
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
                ++next;
            from = next;
        } else {
            from = m->end;
        }
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replace(std::string_view text,
                           const std::function<std::string(const Match&)>& with) const {
    std::string out;
    std::size_t last = 0;
    // Matches are all found in the original text first, so replacement text is never searched.
    for (const auto& m : find_all(text)) {
        out.append(text.substr(last, m.start - last));
        out += with(m);
        last = m.end;
    }
    out.append(text.substr(last));
    return out;
}

std::string Regex::replace(std::string_view text, std::string_view literal) const {
    return replace(text, [&](const Match&) { return std::string(literal); });
}

std::vector<std::string> Regex::split(std::string_view text) const {
    std::vector<std::string> parts;
    std::size_t last = 0;
    for (const auto& m : find_all(text)) {
        // Drops an empty match right where the previous one ended: x* on "axb" matches at 0-0,
        // 1-2, 2-2 and 3-3, skips 2-2 and yields "", "a", "b", "".
        if (m.end == m.start && m.start == last && m.start != 0) continue;
        parts.emplace_back(text.substr(last, m.start - last));
        last = m.end;
    }
    parts.emplace_back(text.substr(last));
    return parts;
}

}  // namespace quorvanta
