/*
 * Translates between HTTP/1.x bytes and the request and response values. On the way in,
 * parse_request_head judges the head and settles how the body is framed; ChunkedDecoder then
 * strips chunk framing and MultipartStream splits a form, both taking input cut at any point and
 * keeping the unfinished rest for the next call. On the way out, serialize_response writes a
 * complete answer, while serialize_stream_head starts one whose length is unknown and append_chunk
 * frames its pieces. Framing headers are written here and not taken from the handler, so they
 * agree with how the body is sent.
 */
#include "web/http_wire.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <vector>

namespace quorvanta::web {

namespace {

// Longest chunk-size line and trailer section of a chunked body.
constexpr std::size_t MAX_CHUNK_LINE = 4096;
constexpr std::size_t MAX_TRAILER_BYTES = 16u * 1024u;
// Longest head of one part of a multipart body.
constexpr std::size_t MAX_PART_HEAD = 16u * 1024u;
// Empty lines tolerated before a request line (some clients send one after a body).
constexpr int MAX_LEADING_EMPTY_LINES = 4;

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty text is no token, which refuses an empty method and a header line that starts with its
// colon.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// Header values may hold tabs and any byte from 0x20 up except DEL; nothing else.
bool is_field_value(std::string_view s) {
    // Keeping out carriage return and line feed matters most: either could end the header line
    // early when the value is written out again.
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The comma-separated elements of every header of that name, trimmed and lower-cased.
std::vector<std::string> list_elements(const Headers& headers, std::string_view name) {
    std::vector<std::string> out;
    const auto [begin, end] = headers.equal_range(name);
    for (auto it = begin; it != end; ++it) {
        std::string_view rest = it->second;
        while (true) {
            const auto comma = rest.find(',');
            const std::string_view element = trim_ows(rest.substr(0, comma));
            // Empty elements are dropped, so "gzip, , Chunked" gives "gzip" and "chunked".
            if (!element.empty()) out.push_back(ascii_lower(element));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

// `element` must be in lower case, as the list it is compared with is; the header name may be in
// any case.
bool has_element(const Headers& headers, std::string_view name, std::string_view element) {
    const auto elements = list_elements(headers, name);
    return std::find(elements.begin(), elements.end(), element) != elements.end();
}

// One line ending at `\n` (a preceding `\r` removed); nullopt when no line end arrived yet.
std::optional<std::string_view> next_line(std::string_view input, std::size_t& pos) {
    // `pos` moves only when a full line is there, so a caller that gets none can try again with
    // more input. A bare line feed also ends a line.
    const auto nl = input.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = input.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    return line;
}

// `status` has a meaning only while `valid` is false; it starts at 400, so an early return is
// already a refusal.
struct RequestLine {
    bool valid = false;
    int status = 400;
    std::string method;
    std::string target;
    bool http_1_0 = false;
};

RequestLine parse_request_line(std::string_view line) {
    RequestLine out;
    // The outer two spaces cut the line in three. In "GET /a b HTTP/1.1" the target becomes "/a
    // b", and the test for blanks below refuses it.
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return out;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, last - first - 1);
    const std::string_view version = line.substr(last + 1);
    if (!is_token(method) || target.empty() || target.front() != '/') return out;
    if (std::any_of(target.begin(), target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        })) {
        return out;
    }
    if (version == "HTTP/1.1" || version == "HTTP/1.0") {
        out.http_1_0 = version == "HTTP/1.0";
    } else {
        // A well-formed version other than these two gets 505, for example "HTTP/2.0"; "HTTP/2" is
        // six characters long and gets 400.
        const bool looks_like_version = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                                        std::isdigit(static_cast<unsigned char>(version[5])) &&
                                        version[6] == '.' &&
                                        std::isdigit(static_cast<unsigned char>(version[7]));
        out.status = looks_like_version ? 505 : 400;
        return out;
    }
    out.valid = true;
    out.method = std::string(method);
    out.target = std::string(target);
    return out;
}

// The body framing of a readable head; a status when it must be refused.
int read_framing(RequestHead& head, bool http_1_0) {
    const Headers& headers = head.request.headers;
    const bool has_length = headers.find("Content-Length") != headers.end();
    if (headers.find("Transfer-Encoding") != headers.end()) {
        const auto codings = list_elements(headers, "Transfer-Encoding");
        // A length beside a transfer coding would give two answers to where the body ends. Without
        // "chunked" as the last coding the end cannot be found at all: "gzip" alone gets 400,
        // while "gzip, chunked" is understood but gets 501.
        if (http_1_0 || has_length || codings.empty() || codings.back() != "chunked") return 400;
        if (codings.size() != 1) return 501;
        head.framing = BodyFraming::chunked;
        return 0;
    }
    if (!has_length) return 0;
    std::optional<std::uint64_t> length;
    for (const auto& element : list_elements(headers, "Content-Length")) {
        // Eighteen digits stay below the largest 64-bit value, so stoull cannot overflow, and the
        // digit test keeps it from seeing a sign.
        if (element.size() > 18 || !std::all_of(element.begin(), element.end(),
                                                [](char c) { return c >= '0' && c <= '9'; })) {
            return 400;
        }
        const std::uint64_t value = std::stoull(element);
        // Repeated lengths are accepted while they agree: "5, 5" counts as 5, "5, 6" is refused.
        if (length && *length != value) return 400;
        length = value;
    }
    // The header was there but held nothing except blanks or commas.
    if (!length) return 400;
    head.content_length = *length;
    head.framing = *length > 0 ? BodyFraming::length : BodyFraming::none;
    return 0;
}

}  // namespace

// Reads from the start of `input` on every call and keeps nothing between calls, so the caller
// passes the whole head received so far again once more has arrived. Text is copied out of
// `input`, and `consumed` tells where the body begins.
HeadParse parse_request_head(std::string_view input) {
    HeadParse out;
    std::size_t pos = 0;
    std::optional<std::string_view> line;
    for (int skipped = 0;; ++skipped) {
        line = next_line(input, pos);
        // The fifth line is taken even when empty; it then fails as a request line and gives 400.
        if (!line || !line->empty() || skipped == MAX_LEADING_EMPTY_LINES) break;
    }
    auto too_large_or_incomplete = [&](HeadParse& result) {
        // Without a limit here, a head that never ends would be waited for indefinitely. Below the
        // limit the result is left as it was, which asks for more input.
        if (input.size() > MAX_HEAD_BYTES) {
            result.state = HeadParse::State::refused;
            result.status = 431;
            result.consumed = input.size();
        }
        return result;
    };
    if (!line) return too_large_or_incomplete(out);
    const RequestLine request_line = parse_request_line(*line);

    // Header lines are read even after a bad request line, so the host check can still run.
    Headers headers;
    int header_status = 0;
    std::size_t count = 0;
    while (true) {
        const auto header = next_line(input, pos);
        if (!header) return too_large_or_incomplete(out);
        if (header->empty()) break;
        // After the first bad line the rest is still read up to the blank line, so `consumed`
        // covers the entire head, but nothing more is stored.
        if (header_status != 0) continue;
        const auto colon = header->find(':');
        if (++count > MAX_HEADER_COUNT) {
            header_status = 431;
        } else if (colon == std::string_view::npos || !is_token(header->substr(0, colon))) {
            header_status = 400;  // also a folded line, which begins with white space
        } else {
            const std::string_view value = trim_ows(header->substr(colon + 1));
            if (!is_field_value(value)) {
                header_status = 400;
            } else {
                headers.emplace(std::string(header->substr(0, colon)), std::string(value));
            }
        }
    }
    out.consumed = pos;
    // Refused is the outcome until the last step, so the returns below need to set only their
    // status.
    out.state = HeadParse::State::refused;
    // The earlier size test runs only when a line end is missing; this one catches a complete head
    // that is too long.
    if (pos > MAX_HEAD_BYTES) {
        out.status = 431;
        return out;
    }
    if (header_status != 0) {
        out.status = header_status;
        return out;
    }
    // A repeated Host header names no one host; such a head is answered without a host check.
    out.headers_read = headers.count("Host") <= 1;
    // `headers` is empty from here on; later steps must read request.headers. The move comes
    // before the request line is judged so that a refused request still carries its headers.
    out.head.request.headers = std::move(headers);
    if (!out.headers_read) {
        out.status = 400;
        return out;
    }
    if (!request_line.valid) {
        out.status = request_line.status;
        return out;
    }

    Request& request = out.head.request;
    request.method = request_line.method;
    // The first "?" divides: "/a?b?c" gives the path "/a" and the query "b?c". Both stay
    // percent-encoded here.
    const auto q = request_line.target.find('?');
    request.path = request_line.target.substr(0, q);
    if (q != std::string::npos) request.query_string = request_line.target.substr(q + 1);
    // The path alone is measured; a long query is bounded by the limit on the whole head.
    if (request.path.size() > MAX_PATH_BYTES) {
        out.status = 414;
        return out;
    }
    if (const int status = read_framing(out.head, request_line.http_1_0); status != 0) {
        out.status = status;
        return out;
    }
    // "close" wins when both words are present. HTTP/1.1 keeps the connection by default, HTTP/1.0
    // only when asked.
    const bool close = has_element(request.headers, "Connection", "close");
    out.head.keep_alive = !close && (!request_line.http_1_0 ||
                                     has_element(request.headers, "Connection", "keep-alive"));
    out.head.http_1_0 = request_line.http_1_0;
    // With no body to come there is nothing for the client to wait for, so the expectation is
    // ignored.
    out.head.expect_continue = !request_line.http_1_0 && out.head.framing != BodyFraming::none &&
                               ascii_lower(request.header("Expect")) == "100-continue";
    out.state = HeadParse::State::complete;
    return out;
}

// Runs a chunked body through its states, handing chunk data to `sink` as views into `input`.
// `used` stops right after the end of the body, so bytes beyond it are left for the next request.
// Trailer lines are read and dropped.
ChunkedDecoder::Result ChunkedDecoder::feed(std::string_view input, std::size_t& used,
                                            const std::function<void(std::string_view)>& sink) {
    used = 0;
    while (used < input.size() && state_ != State::done) {
        if (state_ == State::data) {
            // With 10 bytes of a chunk outstanding and 4 at hand, 4 are passed on and 6 remain for
            // the next call. `remaining_` is not zero on entry, since a chunk of size zero goes to
            // the trailer state instead.
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - used));
            sink(input.substr(used, take));
            used += take;
            remaining_ -= take;
            if (remaining_ == 0) state_ = State::data_end;
            continue;
        }
        // The other states read whole lines.
        const auto nl = input.find('\n', used);
        const std::size_t end = nl == std::string_view::npos ? input.size() : nl;
        // A line cut between two calls is joined here: "1" and then "a\r\n" are read as the one
        // size line "1a".
        line_.append(input.substr(used, end - used));
        used = nl == std::string_view::npos ? input.size() : nl + 1;
        const std::size_t cap = state_ == State::trailer ? MAX_TRAILER_BYTES : MAX_CHUNK_LINE;
        if (line_.size() > cap) return Result::malformed;
        if (nl == std::string_view::npos) break;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        const std::string line = std::move(line_);
        // A moved-from string has no specified content, so it is cleared before the next line is
        // gathered.
        line_.clear();
        if (state_ == State::size) {
            std::size_t digits = 0;
            std::uint64_t size = 0;
            while (digits < line.size() &&
                   std::isxdigit(static_cast<unsigned char>(line[digits]))) {
                // Fifteen hex digits are 60 bits, so the multiplication below cannot overflow;
                // leading zeros count as well.
                if (digits == 15) return Result::malformed;  // beyond any body we accept
                const char c =
                    static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
                // For "1a" the value goes from 1 to 1 * 16 + 10 = 26.
                size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
                ++digits;
            }
            const std::string_view rest = trim_ows(std::string_view(line).substr(digits));
            // A chunk extension may follow after a semicolon, as in "5;a=b", and is ignored; "5 x"
            // or a line without digits is malformed.
            if (digits == 0 || (!rest.empty() && rest.front() != ';')) return Result::malformed;
            remaining_ = size;
            state_ = size == 0 ? State::trailer : State::data;
        } else if (state_ == State::data_end) {
            // The line break after the data must come at once; anything before it means the
            // announced size was wrong.
            if (!line.empty()) return Result::malformed;
            state_ = State::size;
        } else if (line.empty()) {
            state_ = State::done;  // the blank line that ends the trailer section
        }
    }
    return state_ == State::done ? Result::done : Result::more;
}

// The delimiter includes the line break before it, so that break is never handed out as content.
// The limit on the boundary also bounds how much feed has to hold back.
std::optional<MultipartStream> MultipartStream::for_content_type(std::string_view content_type) {
    const auto boundary = header_parameter(content_type, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
    return MultipartStream("\r\n--" + *boundary);
}

// The body is read as if a line break came before it, so the first delimiter looks like the rest.
MultipartStream::MultipartStream(std::string delimiter)
    : delimiter_(std::move(delimiter)), pending_("\r\n") {}

// Calls `begin` once for a part and then `data` zero or more times with its content; the next
// `begin`, or the closing delimiter, ends the part. The views point into `pending_`, which is cut
// right after the call, so a receiver must copy what it keeps.
bool MultipartStream::feed(std::string_view chunk,
                           const std::function<void(const MultipartPart&)>& begin,
                           const std::function<void(std::string_view)>& data) {
    if (state_ == State::failed) return false;
    if (state_ == State::end) return true;  // the epilogue is ignored
    pending_.append(chunk);
    // One byte less than the delimiter is the most of it that can sit unrecognised at the end.
    // With "\r\n--b" 4 bytes are held back: of "abc\r\n--" the "abc" is passed on, and a following
    // "b" completes the delimiter.
    const std::size_t keep = delimiter_.size() - 1;
    while (true) {
        if (state_ == State::preamble || state_ == State::content) {
            const auto found = pending_.find(delimiter_);
            if (found == std::string::npos) {
                if (pending_.size() > keep) {
                    if (state_ == State::content) {
                        data(std::string_view(pending_).substr(0, pending_.size() - keep));
                    }
                    pending_.erase(0, pending_.size() - keep);
                }
                return true;
            }
            // `found` is 0 for an empty part or when the rest was passed on earlier; `data` then
            // gets an empty view.
            if (state_ == State::content) data(std::string_view(pending_).substr(0, found));
            pending_.erase(0, found + delimiter_.size());
            state_ = State::after_delimiter;
        } else if (state_ == State::after_delimiter) {
            // Two bytes decide between the closing delimiter and another part, and they may arrive
            // separately.
            if (pending_.size() < 2) return true;
            if (pending_.compare(0, 2, "--") == 0) {
                state_ = State::end;
                pending_.clear();
                return true;
            }
            // Leaving the loop leads to the failed state, which is final: later calls return false
            // at once.
            if (pending_.compare(0, 2, "\r\n") != 0) break;
            pending_.erase(0, 2);
            state_ = State::headers;
        } else if (state_ == State::headers) {
            // A part may have no headers; its blank line then follows the delimiter directly and
            // there is no double line break to look for.
            const bool no_headers = pending_.compare(0, 2, "\r\n") == 0;
            const auto end = no_headers ? 0 : pending_.find("\r\n\r\n");
            // The same heads are refused however the body is cut: by where their end lies.
            if (end == std::string::npos) {
                // Three bytes of the final "\r\n\r\n" may already be here, with its start exactly
                // at the limit. That makes 16384 + 3 = 16387 bytes still acceptable; with one
                // more, the end can only lie past the limit.
                if (pending_.size() > MAX_PART_HEAD + 3) break;
                return true;
            }
            if (end > MAX_PART_HEAD) break;
            MultipartPart part;
            std::string_view head = std::string_view(pending_).substr(0, end);
            while (!head.empty()) {
                const auto line_end = head.find("\r\n");
                const std::string_view line = head.substr(0, line_end);
                const auto colon = line.find(':');
                if (colon != std::string_view::npos) {
                    const std::string name = ascii_lower(trim_ows(line.substr(0, colon)));
                    const std::string value(trim_ows(line.substr(colon + 1)));
                    if (name == "content-disposition") {
                        // A missing name or filename becomes an empty string, so the receiver
                        // cannot tell it from one sent empty.
                        part.name = header_parameter(value, "name").value_or("");
                        part.filename = header_parameter(value, "filename").value_or("");
                    } else if (name == "content-type") {
                        part.content_type = value;
                    }
                }
                if (line_end == std::string_view::npos) break;
                head.remove_prefix(line_end + 2);
            }
            // `head` is a view into `pending_`, so the bytes are erased only now; `part` holds
            // copies and is not affected.
            begin(part);
            pending_.erase(0, no_headers ? 2 : end + 4);
            state_ = State::content;
        } else {
            return true;
        }
    }
    state_ = State::failed;
    pending_.clear();
    return false;
}

namespace {

// The status line and the headers up to the framing headers, which the caller adds.
std::string response_head(const Response& response) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      std::string(reason_phrase(response.status)) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        const std::string lowered = ascii_lower(name);
        // These are decided by the transport: a Content-Length set by a handler could contradict
        // the one added later. Content-Type is left out as well because content_type_of checks or
        // replaces it.
        if (lowered == "content-type" || lowered == "content-length" || lowered == "connection" ||
            lowered == "transfer-encoding" || lowered == "server") {
            continue;
        }
        if (!is_token(name) || !is_field_value(value)) {
            std::cerr << "A response header that could split the answer was dropped: " << name
                      << std::endl;
            continue;
        }
        out += name + ": " + value + "\r\n";
    }
    out += "Server: Quorvanta\r\n";
    return out;
}

std::string content_type_of(const Response& response) {
    std::string type = response.header("Content-Type");
    // An unusable type is replaced rather than dropped, so the answer still names one: the generic
    // binary type for a file, plain text otherwise.
    if (type.empty() || !is_field_value(type)) {
        type = response.file ? "application/octet-stream" : "text/plain; charset=utf-8";
    }
    return type;
}

}  // namespace

// `body` is what is sent and measured; response.body is not looked at, so the caller must pass it
// in if it is meant.
std::string serialize_response(const Response& response, const std::string& body, bool keep_alive,
                               bool http_1_0, bool head_only) {
    std::string out = response_head(response);
    // Answers with these statuses end at the blank line by definition, so neither a type nor a
    // length is written for them.
    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    if (!bodiless) {
        out += "Content-Type: " + content_type_of(response) + "\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // HTTP/1.1 stays open unless told otherwise, so staying open is spelled out only to a 1.0
    // client.
    if (!keep_alive) {
        out += "Connection: close\r\n";
    } else if (http_1_0) {
        out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    // An answer to HEAD keeps the Content-Length of the body it leaves out.
    if (!bodiless && !head_only) out += body;
    return out;
}

std::string serialize_stream_head(const Response& response, bool keep_alive, bool http_1_0) {
    std::string out = response_head(response);
    out += "Content-Type: " + content_type_of(response) + "\r\n";
    // HTTP/1.0 knows no chunks, so the end of the connection marks the end of the body, and
    // `keep_alive` has no effect there. The caller must then send the pieces unframed and close.
    if (http_1_0) {
        out += "Connection: close\r\n";
    } else {
        out += "Transfer-Encoding: chunked\r\n";
        if (!keep_alive) out += "Connection: close\r\n";
    }
    out += "\r\n";
    return out;
}

void append_chunk(std::string& out, std::string_view data) {
    // A chunk of size zero would end the body, so empty pieces are skipped; the closing chunk is
    // left to the caller.
    if (data.empty()) return;
    char size[24];
    // The size is written in hex: 26 bytes give "1a". Sixteen digits, the line break and the
    // terminating zero need 19 characters, which fit in the buffer.
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.append(size, static_cast<std::size_t>(n));
    out.append(data);
    out += "\r\n";
}

}  // namespace quorvanta::web
