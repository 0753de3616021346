/*
 * Feeds raw HTTP/1.x text to the wire-level readers and checks what they make of it: the host
 * name, the request head, a chunked body and a multipart body. Parsing a head yields a state
 * first, and the parsed request or the refusal status is read according to it. The two body
 * readers keep their place between calls to feed and pass decoded bytes to a callback, so their
 * tests cut the input at awkward points and expect the same outcome. The tests share only two
 * small builders and no state.
 */
#include "web/http_wire.hpp"

#include <gtest/gtest.h>

using namespace quorvanta::web;

namespace {

// Sets the header directly without parsing a head, so that host_name() is judged alone, whatever
// the value.
Request with_host(const std::string& host) {
    Request request;
    request.headers.emplace("Host", host);
    return request;
}

// The extra headers must be whole lines, each with its own CRLF, because the final CRLF added here
// is the empty line that ends the head. Host is already present, so a caller that adds another one
// produces a duplicate.
std::string head_with(const std::string& request_line, const std::string& headers = "") {
    return request_line + "\r\nHost: localhost\r\n" + headers + "\r\n";
}

}  // namespace

TEST(HostName, IsTakenLiterallyAndOnlyAPortMayFollowIt) {
    // An empty name on the right means the value is refused as a whole: nothing is salvaged from
    // the part before the fault. A port must be digits, brackets must hold an address, and only a
    // port may follow the closing bracket. Letter case is kept as sent.
    const std::pair<std::string, std::string> cases[] = {
        {"localhost:7337", "localhost"},
        {"LocalHost", "LocalHost"},
        {"app.localhost", "app.localhost"},
        {"127.0.0.1:7337", "127.0.0.1"},
        {"[::1]:7337", "[::1]"},
        {"[::1]", "[::1]"},
        {"[::1]evil.com", ""},
        {"[::1]@evil.com", ""},
        {"[::1]:80@evil.com", ""},
        {"localhost:80@evil.com", ""},
        {"localhost@evil.com", ""},
        {"local%68ost", ""},
        {"localhost:", ""},
        {"localhost:80:80", ""},
        {"localhost:http", ""},
        {"[evil.com]", ""},
        {"[::1", ""},
        {"", ""},
    };
    for (const auto& [header, name] : cases) {
        EXPECT_EQ(with_host(header).host_name(), name) << "Host: " << header;
    }
}

TEST(RequestHead, KeepsTheTargetAsSentAndSplitsTheQueryAtTheFirstQuestionMark) {
    struct Case {
        std::string line;
        std::string path;
        std::string query;
    };
    // The path is not decoded: "%2520" stays as it is, where one round of decoding would turn it
    // into "%20". Later question marks belong to the query, so "q=a?b" is whole, and a bare "?" at
    // the end gives an empty query.
    const Case cases[] = {
        {"GET /static/a%2520b.css HTTP/1.1", "/static/a%2520b.css", ""},
        {"GET /transactions?q=a?b HTTP/1.1", "/transactions", "q=a?b"},
        {"GET /accounts?return_to=/quality?x=1 HTTP/1.1", "/accounts", "return_to=/quality?x=1"},
        {"GET /? HTTP/1.0", "/", ""},
    };
    for (const auto& c : cases) {
        const HeadParse parsed = parse_request_head(head_with(c.line));
        // The parsed request is compared only once the head is complete, so a failure here ends
        // the test.
        ASSERT_EQ(parsed.state, HeadParse::State::complete) << c.line;
        EXPECT_EQ(parsed.head.request.path, c.path) << c.line;
        EXPECT_EQ(parsed.head.request.query_string, c.query) << c.line;
    }
}

TEST(RequestHead, ReadsFramingAndConnectionChoices) {
    const std::string post = "POST /x HTTP/1.1";
    // The text after the head is the 12-byte body that Content-Length announces. The parser must
    // leave it alone, which is why consumed has to equal the length of the head without it.
    auto parsed = parse_request_head(head_with(post, "Content-Length: 12\r\n") + "body follows");
    ASSERT_EQ(parsed.state, HeadParse::State::complete);
    EXPECT_EQ(parsed.head.framing, BodyFraming::length);
    EXPECT_EQ(parsed.head.content_length, 12u);
    EXPECT_EQ(parsed.consumed, head_with(post, "Content-Length: 12\r\n").size());

    // The coding name is matched without regard to case.
    parsed = parse_request_head(
        head_with(post, "Transfer-Encoding: Chunked\r\nExpect: 100-continue\r\n"));
    EXPECT_EQ(parsed.head.framing, BodyFraming::chunked);
    EXPECT_TRUE(parsed.head.expect_continue);

    // The default depends on the version: HTTP/1.1 keeps the connection unless told to close, and
    // HTTP/1.0 closes it unless told to keep it.
    EXPECT_FALSE(
        parse_request_head(head_with("GET / HTTP/1.1", "Connection: close\r\n")).head.keep_alive);
    EXPECT_TRUE(parse_request_head(head_with("GET / HTTP/1.1")).head.keep_alive);
    EXPECT_FALSE(parse_request_head(head_with("GET / HTTP/1.0")).head.keep_alive);
    EXPECT_TRUE(parse_request_head(head_with("GET / HTTP/1.0", "Connection: Keep-Alive\r\n"))
                    .head.keep_alive);

    // The empty line has not arrived yet, so this is a head to be continued with more input and
    // not an error.
    EXPECT_EQ(parse_request_head("GET / HTTP/1.1\r\nHost: localhost\r\n").state,
              HeadParse::State::incomplete);
    // A stray CRLF before the request line is skipped, as some clients send one after a body.
    EXPECT_EQ(
        parse_request_head("\r\n" + head_with("GET /after-a-body HTTP/1.1")).head.request.path,
        "/after-a-body");
}

TEST(RequestHead, RefusesMalformedAmbiguousAndOversizedHeads) {
    struct Case {
        std::string head;
        int status;
        bool headers_read;
    };
    // The last column tells whether the header fields could still be used when the head was
    // refused. Faults in the request line or the framing leave them readable; a broken header
    // line, a second Host or an oversized head does not. The 414 row has a slash plus
    // MAX_PATH_BYTES letters, one byte over the limit. "gzip, chunked" is well framed but
    // unsupported, hence 501, while "chunked, gzip" leaves the end of the body undefined, hence
    // 400. The endless header has no line end and is refused instead of being awaited.
    const Case cases[] = {
        {head_with("GARBAGE"), 400, true},
        {head_with("GET  / HTTP/1.1"), 400, true},
        {head_with("GET http://evil.example/ HTTP/1.1"), 400, true},
        {head_with("GET / HTTP/2.0"), 505, true},
        {head_with("GET /" + std::string(MAX_PATH_BYTES, 'a') + " HTTP/1.1"), 414, true},
        {head_with("POST / HTTP/1.1", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), 400,
         true},
        {head_with("POST / HTTP/1.1", "Content-Length: 3\r\nContent-Length: 4\r\n"), 400, true},
        {head_with("POST / HTTP/1.1", "Content-Length: -1\r\n"), 400, true},
        {head_with("POST / HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n"), 501, true},
        {head_with("POST / HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n"), 400, true},
        {head_with("GET / HTTP/1.1", "Host: evil.example\r\n"), 400, false},
        {head_with("GET / HTTP/1.1", "X-Folded: a\r\n  b\r\n"), 400, false},
        {head_with("GET / HTTP/1.1", "Bad Name: a\r\n"), 400, false},
        {head_with("GET / HTTP/1.1", "X-Null: a" + std::string(1, '\0') + "b\r\n"), 400, false},
        {head_with("GET / HTTP/1.1", "X-Big: " + std::string(MAX_HEAD_BYTES, 'b') + "\r\n"), 431,
         false},
        {"GET / HTTP/1.1\r\nX-Endless: " + std::string(MAX_HEAD_BYTES, 'b'), 431, false},
    };
    for (const auto& c : cases) {
        const HeadParse parsed = parse_request_head(c.head);
        // Some heads are longer than MAX_HEAD_BYTES, so failure messages show just the first 80
        // characters.
        const std::string shown = c.head.substr(0, 80);
        ASSERT_EQ(parsed.state, HeadParse::State::refused) << shown;
        EXPECT_EQ(parsed.status, c.status) << shown;
        EXPECT_EQ(parsed.headers_read, c.headers_read) << shown;
        if (c.headers_read) {
            EXPECT_EQ(parsed.head.request.header("Host"), "localhost") << shown;
        }
    }
}

TEST(ChunkedDecoder, DecodesABodyFedOneByteAtATimeAndStopsAtItsEnd) {
    // The sizes are hexadecimal: 4 and 5 make "Wikipedia", and E is 14 bytes, whose own line
    // breaks are data and not chunk ends. The extension after the semicolon and the trailer field
    // must not appear in the decoded text.
    const std::string body =
        "4;name=value\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Trailer: "
        "yes\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\n";
    const std::string input = body + next;
    ChunkedDecoder decoder;
    std::string decoded;
    std::size_t offset = 0;
    ChunkedDecoder::Result result = ChunkedDecoder::Result::more;
    // The offset moves by what the decoder says it used, not by what it was given. That count is
    // how the caller finds where the following request begins.
    while (result == ChunkedDecoder::Result::more && offset < input.size()) {
        std::size_t used = 0;
        result = decoder.feed(std::string_view(input).substr(offset, 1), used,
                              [&](std::string_view data) { decoded.append(data); });
        offset += used;
    }
    EXPECT_EQ(result, ChunkedDecoder::Result::done);
    EXPECT_EQ(decoded, "Wikipedia in\r\n\r\nchunks.");
    EXPECT_EQ(input.substr(offset), next) << "the next request is left for the next head";

    // In turn: a size that is not hexadecimal, data not followed by CRLF, text after the size that
    // is no extension, and a size too large to be held, which must be refused and not wrapped
    // round to a small one.
    for (const std::string bad :
         {"zz\r\n", "4\r\nWikiXX\r\n", "4 junk\r\n", "ffffffffffffffffff\r\n"}) {
        ChunkedDecoder fresh;
        std::size_t used = 0;
        EXPECT_EQ(fresh.feed(bad, used, [](std::string_view) {}), ChunkedDecoder::Result::malformed)
            << bad;
    }
}

TEST(MultipartStream, SplitsPartsTheSameWhereverTheBodyIsCut) {
    // The second part is built to look like its own end: "--XyQ" differs from the boundary in the
    // last letter and "--Xy" stops short of it, so both are content. The CRLF just before a real
    // boundary line belongs to that line and not to the part. The preamble and the epilogue are
    // dropped.
    const std::string body =
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\ntok\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"p.quorvanta\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n--XyQ\r\n--Xy\r\n"
        "--XyZ--\r\nepilogue";
    // Both ends are included, so the first and last rounds feed one empty piece. The cuts between
    // fall inside boundaries and part heads too, where the stream has to remember what it has seen
    // so far.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        auto stream = MultipartStream::for_content_type("multipart/form-data; boundary=XyZ");
        ASSERT_TRUE(stream);
        std::vector<MultipartPart> parts;
        std::vector<std::string> contents;
        // The begin callback must run before any data of its part, since the data callback appends
        // to the newest entry.
        auto begin = [&](const MultipartPart& part) {
            parts.push_back(part);
            contents.emplace_back();
        };
        auto data = [&](std::string_view bytes) { contents.back().append(bytes); };
        ASSERT_TRUE(stream->feed(std::string_view(body).substr(0, cut), begin, data)) << cut;
        ASSERT_TRUE(stream->feed(std::string_view(body).substr(cut), begin, data)) << cut;
        EXPECT_TRUE(stream->complete()) << cut;
        ASSERT_EQ(parts.size(), 2u) << cut;
        EXPECT_EQ(parts[0].name, "csrf_token");
        EXPECT_EQ(contents[0], "tok") << cut;
        EXPECT_EQ(parts[1].filename, "p.quorvanta");
        EXPECT_EQ(parts[1].content_type, "application/octet-stream");
        EXPECT_EQ(contents[1], "\r\n--XyQ\r\n--Xy") << cut;
    }

    EXPECT_FALSE(MultipartStream::for_content_type("multipart/form-data"));
    // A part head must end within a limit; otherwise a body without the empty line would be
    // buffered without bound.
    auto broken = MultipartStream::for_content_type("multipart/form-data; boundary=XyZ");
    EXPECT_FALSE(broken->feed(
        "--XyZ\r\n" + std::string(20000, 'h'), [](const MultipartPart&) {},
        [](std::string_view) {}))
        << "a part head without its end is refused";
    // Feeding succeeds although the closing boundary is absent, so a true result from feed does
    // not mean that the body was whole. The caller has to ask complete() once the input ends.
    auto unfinished = MultipartStream::for_content_type("multipart/form-data; boundary=XyZ");
    EXPECT_TRUE(unfinished->feed(
        "--XyZ\r\n\r\ncontent", [](const MultipartPart&) {}, [](std::string_view) {}));
    EXPECT_FALSE(unfinished->complete());
}
