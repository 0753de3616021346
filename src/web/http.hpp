#pragma once
/// Requests and responses as plain values: what the transport hands the application and back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanta::web {

/// Case-insensitive ordering for header names.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
/// Decoded query or form fields; a name may repeat.
using Fields = std::multimap<std::string, std::string>;

struct UploadedFile {
    std::string filename;
    std::string content_type;
    std::string content;
    /// Set instead of `content` when the transport streamed the file to a private file.
    std::optional<std::filesystem::path> saved_to;
};

struct Request {
    std::string method = "GET";
    std::string path = "/";
    std::string query_string;
    Headers headers;
    std::string body;
    /// Set instead of `body` when the transport streamed the body to a private file.
    std::optional<std::filesystem::path> body_file;
    /// The body was larger than the limit of its endpoint and was not kept.
    bool body_too_large = false;
    /// Set when the transport already split a multipart body into fields and files.
    bool form_parsed = false;
    Fields form;
    std::multimap<std::string, UploadedFile> files;
    std::string remote_addr = "127.0.0.1";
    bool is_https = false;

    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    /// The Host header's name without its port ("[::1]" keeps its brackets), taken literally;
    /// empty when the header is anything but a name or a bracketed IPv6 address, optionally
    /// followed by ":" and digits.
    std::string host_name() const;
    std::string content_type() const;
};

/// Hands the next piece of a streamed body on.
using BodyWriter = std::function<void(std::string_view)>;
/// Writes a body piece by piece as it is made. A failure part way leaves the answer unfinished:
/// the transport ends the connection instead of the body.
using BodyStream = std::function<void(const BodyWriter&)>;

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    /// When set, the transport sends this file as the body.
    std::optional<std::filesystem::path> file;
    /// When set, the body is written by this instead of `body`, while it is sent.
    BodyStream stream;

    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    /// Replaces every header of that name.
    void set_header(const std::string& name, const std::string& value);
    /// Sets the header only when the handler did not set it.
    void set_default_header(const std::string& name, const std::string& value);

    static Response html(std::string body, int status = 200);
    static Response text(std::string body, int status = 200);
    static Response json(const std::string& serialized, int status = 200);
    static Response redirect(const std::string& location, int status = 302);
};

/// Percent-decoding; `plus_is_space` for form bodies and query strings.
std::string url_decode(std::string_view s, bool plus_is_space = true);
std::string url_encode(std::string_view s);
/// Parses "a=1&b=2" (application/x-www-form-urlencoded).
Fields parse_urlencoded(std::string_view s);
std::string encode_fields(const Fields& fields);

/// Parses a multipart/form-data body. Returns false when the body is not well formed.
bool parse_multipart(std::string_view body, std::string_view content_type, Fields& fields,
                     std::multimap<std::string, UploadedFile>& files);

/// A parameter of a header value such as `boundary=...` or `name="..."` (quotes removed).
std::optional<std::string> header_parameter(std::string_view value, std::string_view key);

/// Cookies of a Cookie header.
std::map<std::string, std::string> parse_cookies(std::string_view header);

/// The standard reason phrase of a status ("Not Found").
std::string_view reason_phrase(int status);

}  // namespace quorvanta::web
