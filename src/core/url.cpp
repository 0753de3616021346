/*
 * Splits a URL from left to right into views of the same text and copies each piece into Parts as
 * written. The accessors of Parts work out the bare host, user name, password and request target
 * from those pieces when asked, so nothing derived is stored. The checks for forbidden characters,
 * percent-decoding and form encoding work on plain text and are not called by split; a caller
 * combines them as it needs.
 */
#include "core/url.hpp"

#include <cctype>

#include "core/text.hpp"

namespace quorvanta::url {

namespace {

bool is_scheme_character(char c) {
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // above 0x7F may have.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A value outside 0 to 15 lets percent_decode tell a bad digit from the digit 0.
    return -1;
}

// Reads the port text after the host: empty means none written; anything but 1 to 5 digits
// naming 0..65535 cannot be read.
bool read_port(std::string_view text, std::optional<int>& port) {
    // `port` stays unset here, so "host:" and "host" read alike.
    if (text.empty()) return true;
    // The limit counts leading zeros too: "00080" reads as 80, "000080" is refused. It also keeps
    // the sum at 99999 or less, well within an int.
    if (text.size() > 5) return false;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

std::string Parts::hostname() const {
    std::string_view name = host;
    // "[::1]" becomes "::1". The size test keeps a lone bracket from being taken for a pair.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    return text::casefold(name);
}

std::optional<std::string> Parts::username() const {
    if (!userinfo) return std::nullopt;
    // Without a colon, find gives npos and substr returns the whole user information.
    return userinfo->substr(0, userinfo->find(':'));
}

std::optional<std::string> Parts::password() const {
    if (!userinfo) return std::nullopt;
    const auto colon = userinfo->find(':');
    // No colon means no password, which differs from "user:", where the password is present but
    // empty.
    if (colon == std::string::npos) return std::nullopt;
    return userinfo->substr(colon + 1);
}

// A query that was written but empty still puts the "?" back.
std::string Parts::target() const { return query ? path + "?" + *query : path; }

std::optional<Parts> split(std::string_view text) {
    Parts parts;
    std::string_view rest = text;

    const auto colon = rest.find(':');
    // A colon after position 0 also proves that the text has a first character to look at. "a/b:c"
    // keeps its colon in the path, since "/" is no scheme character, but "example.com:80" without
    // "//" reads as scheme "example.com" and path "80".
    if (colon != std::string_view::npos && colon > 0 &&
        std::isalpha(static_cast<unsigned char>(rest.front()))) {
        const std::string_view scheme = rest.substr(0, colon);
        bool valid = true;
        for (const char c : scheme) valid = valid && is_scheme_character(c);
        if (valid) {
            parts.scheme = std::string(scheme);
            rest.remove_prefix(colon + 1);
        }
    }

    // Without "//" there is no host or port: "mailto:a@b" leaves "a@b" as the path.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        parts.has_authority = true;
        const auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

        // The last "@" divides, so "u@v@h" gives user information "u@v" and host "h".
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            parts.userinfo = std::string(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        std::string_view port_text;
        // Colons inside the brackets belong to the address, so a port is looked for only after the
        // "]": "[::1]:80" gives host "[::1]" and port 80.
        if (authority.starts_with('[')) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            parts.host = std::string(authority.substr(0, close + 1));
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port_text = after.substr(1);
            }
        } else {
            if (authority.find(']') != std::string_view::npos) return std::nullopt;
            // The first colon ends the host; in "h:1:2" the port text is "1:2", which read_port
            // refuses.
            const auto port_colon = authority.find(':');
            parts.host = std::string(authority.substr(0, port_colon));
            if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
        }
        if (!read_port(port_text, parts.port)) return std::nullopt;
    }

    // The fragment comes off before the query because a "?" after the "#" belongs to the fragment:
    // "/a#b?c" has no query.
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.path = std::string(rest);
    return parts;
}

bool has_unsafe_characters(std::string_view value) {
    // This has to come before decoding, because to_u32 turns bad bytes into U+FFFD, which would
    // pass the tests below.
    if (!text::is_valid_utf8(value)) return true;
    for (const char32_t c : text::to_u32(value)) {
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == '\\' || c == ' ' ||
            text::is_space(c)) {
            return true;
        }
    }
    return false;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at the end is copied as it is. A "+" is
        // left alone, although form_encode writes a blank that way.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Together with the loop's own step this passes the whole escape, so decoded
                // output is not decoded again: "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto encode = [](std::string_view value, std::string& out) {
        for (const char c : value) {
            // The unsigned value keeps both halves of the byte within 0 to 15 for the digit table:
            // 0xC3 gives "%C3".
            const auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) || c == '_' || c == '.' || c == '-' || c == '~') {
                out.push_back(c);
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                out.push_back(digits[byte >> 4]);
                out.push_back(digits[byte & 0x0f]);
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        // Even an empty name and value leave "=" behind, so `out` is empty only before the first
        // pair.
        if (!out.empty()) out.push_back('&');
        encode(name, out);
        out.push_back('=');
        encode(value, out);
    }
    return out;
}

}  // namespace quorvanta::url
