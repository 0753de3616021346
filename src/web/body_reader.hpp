#pragma once
/// Where a request's body goes while it arrives: memory within its endpoint's limit, or private
/// files for the endpoints that stream theirs; a body over its limit is drained, not kept.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "web/app.hpp"
#include "web/http_wire.hpp"

namespace quorvanta::web {

class BodyReader {
public:
    /// How far past its limit an oversized body is drained so that the client still reads the
    /// answer; beyond that the connection is closed after the answer.
    static constexpr std::size_t DRAIN_BYTES = 64u * 1024u * 1024u;

    /// Decides the limit and whether the body streams to files from the request's head.
    BodyReader(App& app, const Request& head);
    ~BodyReader();
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    /// True when a body of `length` bytes would be more than is drained.
    bool beyond_drain(std::uint64_t length) const;
    /// Takes the next bytes of the body; false once the body is beyond what is drained.
    bool write(std::string_view data);
    /// A streamed part could not be written to its file (the disk is full, say).
    bool failed_to_store() const { return failed_; }
    /*
    ** Hands what was read to the request: the body, or its file, or its fields and files. A
    ** body over its limit is marked too large and nothing of it is kept.
    */
    void finish(Request& request);

private:
    class UploadFile;
    struct Part {
        std::string name, filename, content_type, content;
        std::unique_ptr<UploadFile> file;
    };
    void store(std::string_view data);
    void remove_files();

    App& app_;
    std::size_t limit_;
    std::uint64_t total_ = 0;
    bool too_large_ = false;
    bool failed_ = false;
    // A streamed form that cannot be split is counted, not kept; the application refuses it.
    bool discard_ = false;
    std::string body_;
    std::unique_ptr<UploadFile> body_file_;
    std::optional<MultipartStream> multipart_;
    std::vector<Part> parts_;
};

}  // namespace quorvanta::web
