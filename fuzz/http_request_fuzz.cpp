// Fuzzes the reading of request heads, chunked bodies and multipart bodies: whatever bytes come
// in, each reads within its input, and a body decodes the same whether it arrives whole or cut.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_wire.hpp"

namespace {

using namespace quorvanta::web;

// Feeds one decoder in two pieces, so state such as a half-read chunk has to survive the cut. A
// `cut` equal to `body.size()` leaves the second piece empty, which is how the caller gets the
// whole-body run. `result` ends as that of the last feed made.
std::string decode_chunked(std::string_view body, std::size_t cut, ChunkedDecoder::Result& result) {
    ChunkedDecoder decoder;
    std::string out;
    auto sink = [&](std::string_view data) { out.append(data); };
    std::size_t offset = 0;
    for (const std::string_view piece : {body.substr(0, cut), body.substr(cut)}) {
        std::size_t used = 0;
        result = decoder.feed(piece, used, sink);
        if (used > piece.size()) std::abort();
        offset += used;
        // Only `more` asks for further input; after any other result the second piece is never
        // offered.
        if (result != ChunkedDecoder::Result::more) break;
    }
    // Chunk framing only adds bytes, so the decoded data can never be longer than the body it came
    // from.
    if (offset > body.size() || out.size() > body.size()) std::abort();
    return out;
}

// `well_formed` is written only when the content type yields a stream; otherwise the caller's
// value stays and the result is empty.
std::vector<std::string> split_multipart(std::string_view type, std::string_view body,
                                         std::size_t cut, bool& well_formed) {
    std::vector<std::string> parts;
    auto stream = MultipartStream::for_content_type(type);
    if (!stream) return parts;
    auto begin = [&](const MultipartPart&) { parts.emplace_back(); };
    auto data = [&](std::string_view bytes) {
        // Bytes need an open part to go to: `parts.back()` on an empty vector is undefined.
        if (parts.empty()) std::abort();
        parts.back().append(bytes);
    };
    // The second piece is fed only if the first was accepted.
    well_formed = stream->feed(body.substr(0, cut), begin, data) &&
                  stream->feed(body.substr(cut), begin, data);
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const HeadParse parsed = parse_request_head(input);
    if (parsed.consumed > input.size()) std::abort();
    if (parsed.state != HeadParse::State::complete) return 0;
    const Request& request = parsed.head.request;
    if (request.path.empty() || request.path.front() != '/' ||
        request.path.size() > MAX_PATH_BYTES) {
        std::abort();
    }
    const std::string host = request.header("Host");
    // `rfind` from position 0 is a prefix test: the host name must be how the Host header begins.
    if (host.rfind(request.host_name(), 0) != 0) std::abort();

    const std::string_view body = input.substr(parsed.consumed);
    // The body's first byte picks the cut, so mutations can move it: '5' (53) in a 20-byte body
    // cuts after 13 bytes. The empty case avoids both reading `body[0]` and a modulo by zero.
    const std::size_t cut = body.empty() ? 0 : static_cast<unsigned char>(body[0]) % body.size();
    if (parsed.head.framing == BodyFraming::chunked) {
        ChunkedDecoder::Result whole_result{}, cut_result{};
        const std::string whole = decode_chunked(body, body.size(), whole_result);
        const std::string pieces = decode_chunked(body, cut, cut_result);
        if (whole_result != ChunkedDecoder::Result::more && whole_result == cut_result &&
            whole != pieces) {
            std::abort();
        }
    }
    bool whole_ok = false, cut_ok = false;
    const auto whole = split_multipart(request.content_type(), body, body.size(), whole_ok);
    const auto pieces = split_multipart(request.content_type(), body, cut, cut_ok);
    // The verdict must agree for every cut, but the parts are compared only for accepted bodies,
    // since a refused one may have delivered a different amount before the refusal.
    if (whole_ok != cut_ok || (whole_ok && whole != pieces)) std::abort();
    return 0;
}
