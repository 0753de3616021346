#pragma once
/// A file sent as a download with the conditional and byte-range requests of HTTP honoured:
/// Last-Modified with If-Modified-Since, If-Unmodified-Since and If-Range, and one byte range
/// (206 with Content-Range, or 416 when nothing of the file is in range). No entity tag is sent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace quorvanta::web {

/// A byte range of a file of known size: `first` to `last`, both included.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ByteRange&) const = default;
};

/// What a Range header asks of a file of `size` bytes.
struct RangeRequest {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    ByteRange range{};
};

/*
** Reads a Range header for a file of `size` bytes. A header that is empty, not "bytes=", not
** well formed or asks for more than one range is ignored (the whole file); a range that begins
** at or past the end of the file, or a suffix of zero bytes, is unsatisfiable; a last byte past
** the end is cut to the end.
*/
RangeRequest parse_range(std::string_view header, std::uint64_t size);

/// The IMF-fixdate form of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of whole seconds.
std::string http_date(std::int64_t unix_seconds);
/// Seconds since the epoch of an IMF-fixdate; none when the text is not one.
std::optional<std::int64_t> parse_http_date(std::string_view text);

/*
** Answers `request` with the file at `path` (opened without following a final symbolic link)
** as an attachment named `filename`, typed `content_type`: 200 with the whole file, 206 with the
** asked range, 304 when unchanged since If-Modified-Since, 412 when changed since
** If-Unmodified-Since, 416 for a range outside the file. The body is read from the file while
** it is sent. Throws std::system_error when the file cannot be opened or read.
*/
Response file_answer(const Request& request, const std::filesystem::path& path,
                     const std::string& filename, const std::string& content_type);

}  // namespace quorvanta::web
