/*
 * Looks up headers, builds ready-made answers and decodes the text formats a request can carry.
 * The parsers take a complete text in memory and copy what they keep, so their results do not
 * depend on the input staying alive. parse_multipart uses header_parameter both for the boundary
 * and for the names inside each part; parse_urlencoded splits first and decodes with url_decode
 * after, and encode_fields goes the other way through url_encode. Header names match in any case
 * because the map is ordered by CaseInsensitiveLess, while field and cookie names must match
 * exactly.
 */
#include "web/http.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace quorvanta::web {

namespace {

// std::tolower is undefined for negative values other than EOF, which a plain char from 0x80 up
// can be, hence the cast.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Letters, digits, "-", "." and "_": the characters of a host name, which is never decoded.
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Returns -1 for anything but a hex digit, which url_decode relies on to recognise a broken
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // A trailing carriage return goes too, left over when a line was cut at its line feed.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Parameter names are lower-cased before the comparison, so `key` must be given in lower case. The
// first match wins, and a piece without "=", such as the leading "form-data", is passed over.
std::optional<std::string> header_parameter(std::string_view value, std::string_view key) {
    std::size_t i = 0;
    while (i < value.size()) {
        const auto semi = value.find(';', i);
        std::string_view part =
            trim_ascii(value.substr(i, semi == std::string_view::npos ? value.npos : semi - i));
        const auto eq = part.find('=');
        if (eq != std::string_view::npos) {
            std::string name(trim_ascii(part.substr(0, eq)));
            std::transform(name.begin(), name.end(), name.begin(), lower);
            if (name == key) {
                std::string_view v = trim_ascii(part.substr(eq + 1));
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
                    std::string out;
                    for (std::size_t k = 1; k + 1 < v.size(); ++k) {
                        // A backslash stands for the character after it, so "a\"b" in quotes
                        // yields a"b. The bound keeps a backslash right before the closing quote
                        // as itself, so the closing quote is not taken into the value.
                        if (v[k] == '\\' && k + 2 < v.size()) ++k;
                        out += v[k];
                    }
                    return out;
                }
                return std::string(v);
            }
        }
        if (semi == std::string_view::npos) break;
        i = semi + 1;
    }
    return std::nullopt;
}

// Two names that differ only in case are equivalent here, which puts "Host" and "host" under one
// key of the multimap.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

// A missing header and an empty one both give an empty string; has_header tells them apart.
std::string Request::header(std::string_view name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(std::string_view name) const {
    return headers.find(name) != headers.end();
}

// Finds where the name ends, then accepts the rest only as a port: "localhost:8080" gives
// "localhost" and "[::1]:80" gives "[::1]". The name keeps its case, so a caller that compares
// must allow for that.
std::string Request::host_name() const {
    const std::string host = header("Host");
    std::size_t end = 0;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return {};
        const std::string address = host.substr(1, close - 1);
        in6_addr parsed{};
        // The brackets alone prove nothing; inet_pton accepts the text between them only as a full
        // IPv6 address.
        if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return {};
        end = close + 1;
    } else {
        while (end < host.size() && is_name_char(host[end])) ++end;
        if (end == 0) return {};
    }
    if (end < host.size()) {
        // Only a port may follow: ":" and one to five digits.
        const std::string_view port = std::string_view(host).substr(end + 1);
        // This also refuses any character the name loop stopped at, such as "@" or "/", and a
        // colon with nothing after it.
        if (host[end] != ':' || port.empty() || port.size() > 5) return {};
        for (char c : port) {
            if (c < '0' || c > '9') return {};
        }
    }
    return host.substr(0, end);
}

std::string Request::content_type() const { return header("Content-Type"); }

std::string Response::header(std::string_view name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool Response::has_header(std::string_view name) const {
    return headers.find(name) != headers.end();
}

void Response::set_header(const std::string& name, const std::string& value) {
    // In a multimap emplace would add a second entry beside the old one, so the old ones go first.
    // A header meant to repeat has to be added to `headers` directly.
    headers.erase(name);
    headers.emplace(name, value);
}

void Response::set_default_header(const std::string& name, const std::string& value) {
    if (!has_header(name)) headers.emplace(name, value);
}

Response Response::html(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.set_header("Content-Type", "text/html; charset=utf-8");
    return r;
}

Response Response::text(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.set_header("Content-Type", "text/plain; charset=utf-8");
    return r;
}

Response Response::json(const std::string& serialized, int status) {
    Response r;
    r.status = status;
    r.body = serialized;
    r.set_header("Content-Type", "application/json");
    return r;
}

Response Response::redirect(const std::string& location, int status) {
    Response r =
        html("<!doctype html>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n", status);
    // `location` is taken as given, without encoding; the page in the body is the same for every
    // target.
    r.set_header("Location", location);
    return r;
}

// Decodes in one pass, so a decoded percent sign is not read again: "%2541" becomes "%41", not
// "A". The result may hold any byte, a zero byte included.
std::string url_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. An escape that is cut short or not
            // hex falls through to the last branch and stays as written.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// A space becomes "%20" rather than "+", so the result reads back the same whichever way
// url_decode treats a plus.
std::string url_encode(std::string_view s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: byte 0xE9 gives "%E9". The unsigned loop variable
            // keeps both indexes within 0 to 15.
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

Fields parse_urlencoded(std::string_view s) {
    Fields fields;
    std::size_t i = 0;
    // `i` may equal the size after a trailing "&"; substr then yields an empty pair, which is
    // skipped.
    while (i <= s.size()) {
        const auto amp = s.find('&', i);
        const std::string_view pair = s.substr(i, amp == std::string_view::npos ? s.npos : amp - i);
        if (!pair.empty()) {
            // Cutting at the first "=" before decoding keeps an escaped "&" or "=" inside its name
            // or value, and "a=b=c" gives a the value "b=c".
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos) {
                fields.emplace(url_decode(pair), "");
            } else {
                fields.emplace(url_decode(pair.substr(0, eq)), url_decode(pair.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        i = amp + 1;
    }
    return fields;
}

// Pairs come out ordered by name, as the map holds them, which need not be the order they were
// parsed in.
std::string encode_fields(const Fields& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += url_encode(k) + "=" + url_encode(v);
    }
    return out;
}

// Goes from delimiter to delimiter, with `pos` just past one at the top of each round. Parts are
// added as they are read, so after a false return `fields` and `files` may already hold the
// earlier ones.
bool parse_multipart(std::string_view body, std::string_view content_type, Fields& fields,
                     std::multimap<std::string, UploadedFile>& files) {
    const auto boundary = header_parameter(content_type, "boundary");
    if (!boundary || boundary->empty()) return false;
    const std::string delimiter = "--" + *boundary;
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return false;
    pos += delimiter.size();
    while (true) {
        if (body.substr(pos, 2) == "--") return true;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return false;
        pos += 2;
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return false;
        std::string_view head = body.substr(pos, head_end - pos);
        std::string disposition;
        std::string part_type;
        std::size_t line_start = 0;
        while (line_start <= head.size()) {
            const auto line_end = head.find("\r\n", line_start);
            const std::string_view line = head.substr(
                line_start, line_end == std::string_view::npos ? head.npos : line_end - line_start);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(trim_ascii(line.substr(0, colon)));
                std::transform(name.begin(), name.end(), name.begin(), lower);
                const std::string value(trim_ascii(line.substr(colon + 1)));
                if (name == "content-disposition") disposition = value;
                if (name == "content-type") part_type = value;
            }
            if (line_end == std::string_view::npos) break;
            line_start = line_end + 2;
        }
        const std::size_t content_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, not to the content, so it is
        // searched for with it. Content that lacks a following delimiter makes the whole body
        // malformed.
        const auto next = body.find("\r\n" + delimiter, content_start);
        if (next == std::string_view::npos) return false;
        std::string content(body.substr(content_start, next - content_start));
        const auto name = header_parameter(disposition, "name");
        // A part without a name has no key to be stored under and is skipped.
        if (name) {
            const auto filename = header_parameter(disposition, "filename");
            // The presence of the parameter decides, not its value: a file input left empty, sent
            // with filename="", still lands in `files`.
            if (filename) {
                files.emplace(*name,
                              UploadedFile{*filename, part_type, std::move(content), std::nullopt});
            } else {
                fields.emplace(*name, std::move(content));
            }
        }
        // The 2 is the line break that was searched for together with the delimiter.
        pos = next + 2 + delimiter.size();
    }
}

// Values are kept as sent, without percent-decoding; a pair of surrounding quotes is removed.
std::map<std::string, std::string> parse_cookies(std::string_view header) {
    std::map<std::string, std::string> cookies;
    std::size_t i = 0;
    while (i < header.size()) {
        const auto semi = header.find(';', i);
        const std::string_view part =
            trim_ascii(header.substr(i, semi == std::string_view::npos ? header.npos : semi - i));
        const auto eq = part.find('=');
        if (eq != std::string_view::npos) {
            std::string_view value = trim_ascii(part.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            // emplace does nothing when the name exists, so the first of two cookies with one name
            // is kept.
            cookies.emplace(std::string(trim_ascii(part.substr(0, eq))), std::string(value));
        }
        if (semi == std::string_view::npos) break;
        i = semi + 1;
    }
    return cookies;
}

// The views point at string literals and so stay valid for the whole run.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "URI Too Long";
        case 417:
            return "Expectation Failed";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

}  // namespace quorvanta::web
