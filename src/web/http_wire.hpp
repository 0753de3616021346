#pragma once
/// HTTP/1.1 on the wire: request heads read from received bytes, chunked bodies decoded and
/// multipart bodies split while they arrive, responses written out.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace quorvanta::web {

/// A head larger than this is refused (431) before it is read to its end.
inline constexpr std::size_t MAX_HEAD_BYTES = 64u * 1024u;
/// Paths longer than this are refused (414) before any routing.
inline constexpr std::size_t MAX_PATH_BYTES = 4096;
inline constexpr std::size_t MAX_HEADER_COUNT = 100;

enum class BodyFraming { none, length, chunked };

struct RequestHead {
    /// Method, path exactly as sent (routing decodes its arguments once), query and headers.
    Request request;
    BodyFraming framing = BodyFraming::none;
    std::uint64_t content_length = 0;
    bool keep_alive = true;
    bool expect_continue = false;
    bool http_1_0 = false;
};

struct HeadParse {
    enum class State { incomplete, complete, refused };
    State state = State::incomplete;
    /// Bytes of the head, its blank line included (complete and refused heads).
    std::size_t consumed = 0;
    RequestHead head;
    /// The refusal's status (400, 414, 431, 501, 505).
    int status = 0;
    /// A refused head whose header lines could still be read, so the host check can run.
    bool headers_read = false;
};

/*
** Reads one request head from the start of `input`. A head is refused when its request line or
** a header line is malformed (400), its path is too long (414), it is too large (431), it names
** a transfer coding other than chunked (501) or an HTTP version other than 1.0 and 1.1 (505),
** or when its body framing is ambiguous (400: both a length and chunked coding, two different
** lengths) or its Host header repeats (400).
*/
HeadParse parse_request_head(std::string_view input);

/// Decodes a chunked body as it arrives; trailer lines are read and dropped.
class ChunkedDecoder {
public:
    enum class Result { more, done, malformed };
    /// Consumes bytes of `input` (`used` says how many) and hands decoded data to `sink`.
    Result feed(std::string_view input, std::size_t& used,
                const std::function<void(std::string_view)>& sink);

private:
    enum class State { size, data, data_end, trailer, done };
    State state_ = State::size;
    std::uint64_t remaining_ = 0;
    std::string line_;
};

/// One part's head in a multipart body.
struct MultipartPart {
    std::string name;
    std::string filename;
    std::string content_type;
};

/// Splits a multipart/form-data body into parts as it arrives, keeping only a delimiter's length.
class MultipartStream {
public:
    /// Empty when the content type names no boundary.
    static std::optional<MultipartStream> for_content_type(std::string_view content_type);

    /// Feeds the next bytes; false once the body is not well formed.
    bool feed(std::string_view chunk, const std::function<void(const MultipartPart&)>& begin,
              const std::function<void(std::string_view)>& data);
    /// True when the closing delimiter was seen.
    bool complete() const { return state_ == State::end; }

private:
    explicit MultipartStream(std::string delimiter);
    enum class State { preamble, after_delimiter, headers, content, end, failed };
    std::string delimiter_;
    std::string pending_;
    State state_ = State::preamble;
};

/*
** The bytes of a response with `body`: status line, the handler's headers (a header whose name
** or value could split the message is dropped), Server, Content-Type, Content-Length and
** Connection. `head_only` gives the length without the body (the answer to HEAD).
*/
std::string serialize_response(const Response& response, const std::string& body, bool keep_alive,
                               bool http_1_0, bool head_only);

/*
** The head of a response whose body is streamed: as above, but the body is framed in chunks
** (HTTP/1.1), or, for an HTTP/1.0 client, ends when the connection closes.
*/
std::string serialize_stream_head(const Response& response, bool keep_alive, bool http_1_0);

/// Appends `data` as one chunk of a chunked body (nothing for empty data).
void append_chunk(std::string& out, std::string_view data);

/// The chunk that ends a chunked body; an answer cut short never carries it.
inline constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

}  // namespace quorvanta::web
