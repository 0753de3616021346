#include "core/zip_writer.hpp"

#include <zip.h>

#include <cstdio>
#include <stdexcept>

namespace quorvanta::zip_writer {

namespace {

// The end-of-central-directory record alone: what an archive without members is.
constexpr char EMPTY_ARCHIVE[22] = {'P', 'K', 5, 6};

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("zip archive: ") + what);
}

// Owns the in-memory source the archive is written to.
class Buffer {
public:
    Buffer() {
        zip_error_t error;
        zip_error_init(&error);
        source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
        zip_error_fini(&error);
        if (!source_) fail("no buffer");
        zip_source_keep(source_);
    }
    ~Buffer() { zip_source_free(source_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    zip_source_t* source() { return source_; }

    std::string bytes() {
        if (zip_source_open(source_) != 0) fail("cannot reopen");
        std::string out;
        char chunk[65536];
        while (true) {
            const zip_int64_t n = zip_source_read(source_, chunk, sizeof chunk);
            if (n < 0) {
                zip_source_close(source_);
                fail("cannot read back");
            }
            if (n == 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        zip_source_close(source_);
        return out;
    }

private:
    zip_source_t* source_ = nullptr;
};

}  // namespace

std::string deflated_zip(const std::vector<Member>& members) {
    if (members.empty()) return std::string(EMPTY_ARCHIVE, sizeof EMPTY_ARCHIVE);
    Buffer buffer;
    zip_error_t error;
    zip_error_init(&error);
    zip_t* archive = zip_open_from_source(buffer.source(), ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (!archive) fail("cannot open");
    for (const auto& [name, content] : members) {
        // The archive reads the member's bytes in place when it is closed, below.
        zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (!data) {
            zip_discard(archive);
            fail("no member buffer");
        }
        const zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(data);
            zip_discard(archive);
            fail("cannot add a member");
        }
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     0) != 0) {
            zip_discard(archive);
            fail("cannot compress a member");
        }
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        fail("cannot write");
    }
    return buffer.bytes();
}

}  // namespace quorvanta::zip_writer
