/*
 * Builds ZIP archives through libzip, either in memory by way of Buffer or straight into a new
 * file by way of FileTarget. In both, the loop over the members only registers where their bytes
 * come from; reading, compressing and writing happen inside zip_close. The sources, the member
 * data and the output object must therefore live until the archive is closed or discarded.
 * File-system errors raised while libzip calls back into FileTarget are kept there and thrown
 * again once libzip has returned.
 */
#include "core/zip_writer.hpp"

#include <fcntl.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "core/posix_file.hpp"

namespace quorvanta::zip_writer {

namespace {

// The end-of-central-directory record alone: what an archive without members is.
constexpr char EMPTY_ARCHIVE[22] = {'P', 'K', 5, 6};

// Being marked as never returning, it lets callers go on without a check after a failed step.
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
        // The second reference is the Buffer's own. The archive takes over the other one and gives
        // it up when closed, and bytes() still needs the source after that.
        zip_source_keep(source_);
    }
    ~Buffer() { zip_source_free(source_); }
    // A copy would release the same reference a second time.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    zip_source_t* source() { return source_; }

    // Works only after zip_close has succeeded, since that is when the archive's bytes reach the
    // source. They are read in blocks until a read gives 0.
    std::string bytes() {
        if (zip_source_open(source_) != 0) fail("cannot reopen");
        std::string out;
        char chunk[65536];
        while (true) {
            const zip_int64_t n = zip_source_read(source_, chunk, sizeof chunk);
            if (n < 0) {
                // The source is closed before throwing, because fail does not return.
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

/*
** The archive's output as a libzip source: a new file written through posix_file, positioned by
** libzip's own seeks (it goes back to complete each local header), flushed to the disk when the
** archive is committed. It reads as a missing file, so libzip starts a new archive on it.
*/
class FileTarget {
public:
    explicit FileTarget(std::filesystem::path path) : path_(std::move(path)) {
        // Paired with zip_error_fini in the destructor, so the error can be set and read at any
        // time in between.
        zip_error_init(&error_);
    }
    ~FileTarget() { zip_error_fini(&error_); }
    // libzip holds the address of this object, so it must stay where it is.
    FileTarget(const FileTarget&) = delete;
    FileTarget& operator=(const FileTarget&) = delete;

    // libzip is a C library and takes a plain function; `self` is the pointer handed to
    // zip_source_function_create.
    static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
        return static_cast<FileTarget*>(self)->command(data, length, cmd);
    }

    /// The file-system failure that stopped the archive, when that was the cause.
    const std::optional<std::system_error>& failure() const { return failure_; }

private:
    zip_int64_t command(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
        // An exception must not travel through libzip's C frames, so file errors are turned into a
        // return of -1 here. libzip then asks for the details with ZIP_SOURCE_ERROR.
        try {
            switch (cmd) {
                case ZIP_SOURCE_SUPPORTS:
                    // The write commands in this list are what tell libzip that it can write to
                    // the source; -1 ends the list.
                    return zip_source_make_command_bitmap(
                        ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                        ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                        ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                        ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                        ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
                case ZIP_SOURCE_STAT:
                    // No archive exists yet: libzip then makes a new one.
                    zip_error_set(&error_, ZIP_ER_READ, ENOENT);
                    return -1;
                case ZIP_SOURCE_OPEN:
                case ZIP_SOURCE_READ:
                case ZIP_SOURCE_CLOSE:
                case ZIP_SOURCE_SEEK:
                case ZIP_SOURCE_TELL:
                case ZIP_SOURCE_FREE:
                    // There is nothing to read, and a read of 0 bytes means the end. Freeing has
                    // nothing to do either, as the object belongs to write_deflated_zip_file.
                    return 0;
                case ZIP_SOURCE_ERROR:
                    return zip_error_to_data(&error_, data, length);
                case ZIP_SOURCE_BEGIN_WRITE:
                    fd_ = posix_file::open_file(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
                    offset_ = size_ = 0;
                    return 0;
                case ZIP_SOURCE_WRITE:
                    // Each write names its own position, so a seek only has to change offset_.
                    posix_file::write_all_at(
                        fd_, std::string_view(static_cast<const char*>(data), length),
                        static_cast<off_t>(offset_), path_);
                    offset_ += length;
                    // Going back to complete a header must not shrink the size: with 1000 bytes
                    // written, 30 bytes rewritten at 0 leave offset_ at 30 and size_ at 1000.
                    size_ = std::max(size_, offset_);
                    return static_cast<zip_int64_t>(length);
                case ZIP_SOURCE_SEEK_WRITE: {
                    // The size is needed for seeks counted from the end. A result outside the file
                    // gives -1, with error_ already set.
                    const zip_int64_t at =
                        zip_source_seek_compute_offset(offset_, size_, data, length, &error_);
                    if (at < 0) return -1;
                    offset_ = static_cast<zip_uint64_t>(at);
                    return 0;
                }
                case ZIP_SOURCE_TELL_WRITE:
                    return static_cast<zip_int64_t>(offset_);
                case ZIP_SOURCE_COMMIT_WRITE:
                    // Flushing comes before closing because it needs the open descriptor. A
                    // failure in either step makes the commit fail, and with it zip_close.
                    posix_file::flush(fd_, path_);
                    fd_.close(path_);
                    return 0;
                case ZIP_SOURCE_ROLLBACK_WRITE:
                case ZIP_SOURCE_REMOVE:
                    // The descriptor is let go before the name is removed; the result of the
                    // removal is not looked at.
                    fd_.reset();
                    std::remove(path_.c_str());
                    return 0;
                default:
                    zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
                    return -1;
            }
        } catch (const std::system_error& e) {
            // libzip's error holds only numbers, so the exception is kept whole for its message
            // and thrown again by give_up.
            failure_ = e;
            zip_error_set(&error_, ZIP_ER_WRITE, e.code().value());
            return -1;
        }
    }

    std::filesystem::path path_;
    posix_file::Fd fd_;
    zip_uint64_t offset_ = 0;
    zip_uint64_t size_ = 0;
    zip_error_t error_;
    std::optional<std::system_error> failure_;
};

}  // namespace

void write_deflated_zip_file(const std::filesystem::path& target,
                             const std::vector<FileMember>& members, std::uint32_t level) {
    // Declared before the archive is opened and destroyed when the function ends, so it outlasts
    // every callback libzip makes.
    FileTarget output(target);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&FileTarget::callback, &output, &error);
    if (!source) {
        zip_error_fini(&error);
        fail("no output");
    }
    zip_t* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (!archive) {
        // An archive that opens takes over the source; when opening fails it is still ours to
        // free.
        zip_source_free(source);
        fail("cannot open");
    }
    // Does not return: it throws the kept file error if there is one, otherwise the general
    // message. The archive is discarded first, which releases the sources it has taken over.
    const auto give_up = [&](const char* what) {
        zip_discard(archive);
        std::remove(target.c_str());
        if (output.failure()) throw *output.failure();
        fail(what);
    };
    for (const FileMember& member : members) {
        // The two zeros ask for the whole file, from its start to its end.
        zip_source_t* data = zip_source_file(archive, member.source.c_str(), 0, 0);
        if (!data) {
            // The code is read before zip_discard, which frees the archive that holds it. ENOENT
            // stands in when libzip reports no system error.
            const int code = zip_error_code_system(zip_get_error(archive));
            zip_discard(archive);
            throw std::system_error(code ? code : ENOENT, std::generic_category(),
                                    "read " + member.source.string());
        }
        const zip_int64_t index =
            zip_file_add(archive, member.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A source that was not added still belongs to the caller; once added, the archive
            // frees it, so the later failures leave it alone.
            zip_source_free(data);
            give_up("cannot add a member");
        }
        // The index returned by zip_file_add names the entry whose method and level are set here.
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     level) != 0) {
            give_up("cannot compress a member");
        }
    }
    // The real work is done in this call. On success it also frees the archive; on failure the
    // archive stays open, so give_up has to discard it.
    if (zip_close(archive) != 0) give_up("cannot write");
}

std::string deflated_zip(const std::vector<Member>& members) {
    // libzip writes no archive when there are no entries, so the fixed record is returned. Its
    // size is given because it holds zero bytes, at which a C string would end.
    if (members.empty()) return std::string(EMPTY_ARCHIVE, sizeof EMPTY_ARCHIVE);
    Buffer buffer;
    zip_error_t error;
    zip_error_init(&error);
    zip_t* archive = zip_open_from_source(buffer.source(), ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (!archive) fail("cannot open");
    // Bound by reference: a copy of the pair would be gone by the time zip_close reads the bytes.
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
        // Level 0 asks libzip for its default deflate level.
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     0) != 0) {
            zip_discard(archive);
            fail("cannot compress a member");
        }
    }
    if (zip_close(archive) != 0) {
        // A failed close leaves the archive allocated, so it is discarded before the exception
        // leaves.
        zip_discard(archive);
        fail("cannot write");
    }
    return buffer.bytes();
}

}  // namespace quorvanta::zip_writer
