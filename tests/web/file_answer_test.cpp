// Files sent as downloads: byte ranges, the conditional requests of a file without an entity
// tag, and the body read from the file while it is sent.

#include "web/file_answer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace quorvanta::web {
namespace {

using Kind = RangeRequest::Kind;

// The size passed in is 100 for every row of the table, so the last offset that exists is 99, and
// both ends of a range are inclusive. A suffix counts back from the end: "-10" gives 100 - 10 = 90
// up to 99, while "-500" asks for more than there is and starts at 0. An end beyond the file, as
// in "95-200", is cut to 99, but a start beyond it is unsatisfiable.
TEST(ParseRange, ReadsOneRangeAndIgnoresWhatItCannotServe) {
    struct Case {
        const char* header;
        Kind kind;
        ByteRange range;
    };
    const Case cases[] = {
        {"bytes=0-9", Kind::partial, {0, 9}},
        {"bytes=90-", Kind::partial, {90, 99}},
        {"bytes=-10", Kind::partial, {90, 99}},
        {"bytes=-500", Kind::partial, {0, 99}},
        {"bytes=95-200", Kind::partial, {95, 99}},
        {"Bytes= 3 - 4 ", Kind::partial, {3, 4}},
        {"bytes=100-", Kind::unsatisfiable, {}},
        {"bytes=150-160", Kind::unsatisfiable, {}},
        {"bytes=-0", Kind::unsatisfiable, {}},
        // Not served as a range: the whole file.
        {"", Kind::whole, {}},
        {"bytes=5-2", Kind::whole, {}},
        {"bytes=0-1,5-6", Kind::whole, {}},
        {"items=0-1", Kind::whole, {}},
        {"bytes=a-b", Kind::whole, {}},
        {"bytes=-", Kind::whole, {}},
        {"bytes=+1-2", Kind::whole, {}},
        {"bytes=99999999999999999999-", Kind::whole, {}},
    };
    for (const Case& c : cases) {
        const RangeRequest got = parse_range(c.header, 100);
        EXPECT_EQ(got.kind, c.kind) << c.header;
        // The other rows carry an empty range as a filler, so the range is compared only where one
        // is to be served.
        if (c.kind == Kind::partial) {
            EXPECT_EQ(got.range, c.range) << c.header;
        }
    }
    // An empty file has no first byte, so even a range from 0 cannot be satisfied.
    EXPECT_EQ(parse_range("bytes=0-", 0).kind, Kind::unsatisfiable);
}

// Only the one fixed-length form is read back. The older form with a full weekday name and a
// two-digit year, and a correct date with text after it, both give nullopt.
TEST(HttpDate, RoundTripsTheFixedForm) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

class FileAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.path() / "bundle.zip";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before stat reads its time.
        std::ofstream(path, std::ios::binary) << content;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The expected date comes from the file itself in whole seconds, the finest step an HTTP
        // date can express.
        modified = http_date(info.st_mtim.tv_sec);
    }

    // The answer with its streamed body collected.
    Response answer(Headers headers) {
        Request request;
        request.headers = std::move(headers);
        Response response = file_answer(request, path, "bundle.zip", "application/zip");
        // A streamed body is pulled piece by piece into the string, so the tests can compare
        // streamed and plain answers through the same field.
        if (response.stream) {
            std::string body;
            response.stream([&](std::string_view piece) { body.append(piece); });
            response.body = std::move(body);
        }
        return response;
    }

    TempDir dir;
    std::filesystem::path path;
    // Twenty bytes, all different: the digits lie at offsets 0 to 9 and the letters at 10 to 19,
    // so a wrong offset shows in the text.
    std::string content = "0123456789abcdefghij";
    std::string modified;
};

TEST_F(FileAnswer, SendsTheWholeFileOrTheAskedRange) {
    Response whole = answer({});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);
    EXPECT_EQ(whole.header("Content-Type"), "application/zip");
    EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"bundle.zip\"");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Last-Modified"), modified);
    EXPECT_FALSE(whole.has_header("ETag"));
    EXPECT_FALSE(whole.has_header("Content-Range"));

    Response part = answer({{"Range", "bytes=10-14"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "abcde");
    EXPECT_EQ(part.header("Content-Range"), "bytes 10-14/20");

    // The last three of 20 bytes start at offset 17, which holds "h".
    Response tail = answer({{"Range", "bytes=-3"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, "hij");

    // Offset 20 is one past the last byte, 19. The refusal still tells the client the size, after
    // the asterisk.
    Response refused = answer({{"Range", "bytes=20-"}});
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(refused.header("Content-Range"), "bytes */20");
    EXPECT_EQ(refused.body, "");
}

TEST_F(FileAnswer, HonoursTheConditionsOfItsModificationTime) {
    const std::string earlier = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        Headers headers;
        int status;
        const char* body;
    };
    // A time equal to the file's counts as unchanged: it gives 304 for If-Modified-Since and lets
    // If-Unmodified-Since pass on to the range. A failed If-Range is no error; it drops the range
    // and sends the whole file with 200, where a failed If-Unmodified-Since ends in 412. An entity
    // tag in If-Range cannot match, as these answers carry none.
    const Case cases[] = {
        {{{"If-Modified-Since", modified}}, 304, ""},
        {{{"If-Modified-Since", earlier}}, 200, "0123456789abcdefghij"},
        {{{"If-Unmodified-Since", earlier}}, 412, ""},
        {{{"If-Unmodified-Since", modified}, {"Range", "bytes=0-1"}}, 206, "01"},
        // A range is sent only for the file the client holds part of.
        {{{"If-Range", modified}, {"Range", "bytes=0-1"}}, 206, "01"},
        {{{"If-Range", earlier}, {"Range", "bytes=0-1"}}, 200, "0123456789abcdefghij"},
        {{{"If-Range", "\"an-entity-tag\""}, {"Range", "bytes=0-1"}}, 200, "0123456789abcdefghij"},
    };
    for (const Case& c : cases) {
        const Response got = answer(c.headers);
        std::string described;
        for (const auto& [name, value] : c.headers) described += name + ": " + value + "; ";
        EXPECT_EQ(got.status, c.status) << described;
        EXPECT_EQ(got.body, c.body) << described;
    }
}

// The link points at a file that exists and can be read, so the exception is due to the link
// itself. Both errors come from the call to file_answer, before a body is streamed.
TEST_F(FileAnswer, RefusesALinkOrAMissingFile) {
    const auto link = dir.path() / "link.zip";
    std::filesystem::create_symlink(path, link);
    Request request;
    EXPECT_THROW(file_answer(request, link, "link.zip", "application/zip"), std::system_error);
    EXPECT_THROW(file_answer(request, dir.path() / "gone.zip", "gone.zip", "application/zip"),
                 std::system_error);
}

}  // namespace
}  // namespace quorvanta::web
