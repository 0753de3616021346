/*
 * Collects a request body piece by piece while holding it to the route's limit. The constructor
 * picks the destination from the head: memory, one file for the raw body, or a multipart splitter
 * that sends named files to disk and other parts to memory. Each `write` counts its bytes before
 * storing them, and `finish` then moves the result into the Request, which takes over the files.
 * Files not handed over by then are deleted by the destructor.
 */
#include "web/body_reader.hpp"

#include <fcntl.h>

#include <iostream>

#include "core/crypto.hpp"
#include "core/posix_file.hpp"

namespace quorvanta::web {

// A new owner-only file for a streamed body; never follows or replaces an existing name.
class BodyReader::UploadFile {
public:
    explicit UploadFile(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        std::error_code error;
        // O_EXCL makes an existing name fail instead of being opened, so each retry draws a new
        // random name. After eight failures the constructor throws, and BodyReader's callers of it
        // turn that into `failed_`.
        for (int attempt = 0; attempt < 8 && !fd_; ++attempt) {
            path_ = folder / ("quorvanta-upload-" + crypto::random_hex(12));
            fd_ =
                posix_file::open_file(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, error);
        }
        if (!fd_) throw std::runtime_error("could not create an upload file");
    }

    /// False when the bytes could not all be written (a full disk); the body then fails.
    bool write(std::string_view data) {
        try {
            posix_file::write_all(fd_, data, path_);
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    posix_file::Fd fd_;
};

BodyReader::BodyReader(App& app, const Request& head)
    : app_(app), limit_(app.body_limit_for(head)) {
    // Returning here leaves both `multipart_` and `body_file_` empty, which makes `store` append
    // to `body_`.
    if (!app.streams_body(head)) return;
    // A plain form is read whole by the application, so it stays in memory under the limit.
    if (head.content_type().rfind("application/x-www-form-urlencoded", 0) == 0) return;
    if (head.content_type().rfind("multipart/form-data", 0) == 0) {
        multipart_ = MultipartStream::for_content_type(head.content_type());
        // Without a boundary nothing can be split; the application refuses the form.
        discard_ = !multipart_;
        return;
    }
    try {
        body_file_ = std::make_unique<UploadFile>(app_.upload_folder());
    } catch (const std::exception& e) {
        std::cerr << "A streamed body could not be stored: " << e.what() << std::endl;
        failed_ = true;
    }
}

BodyReader::~BodyReader() { remove_files(); }

bool BodyReader::beyond_drain(std::uint64_t length) const {
    return length > static_cast<std::uint64_t>(limit_) + DRAIN_BYTES;
}

// Returns false only once the total passes the limit plus DRAIN_BYTES. With a limit of 100 and two
// pieces of 60, the second brings the total to 120: the first 60 are dropped too, and later pieces
// are counted but not stored.
bool BodyReader::write(std::string_view data) {
    total_ += data.size();
    if (total_ > limit_) {
        if (!too_large_) {
            too_large_ = true;
            body_.clear();
            body_.shrink_to_fit();
            remove_files();
        }
        return !beyond_drain(total_);
    }
    if (!failed_ && !discard_) store(data);
    return true;
}

void BodyReader::store(std::string_view data) {
    if (!multipart_) {
        if (body_file_) {
            // `write` calls `store` only while `failed_` is false, so this assignment cannot clear
            // an earlier failure.
            failed_ = !body_file_->write(data);
        } else {
            body_.append(data);
        }
        return;
    }
    const bool well_formed = multipart_->feed(
        data,
        [this](const MultipartPart& head) {
            Part part{head.name, head.filename, head.content_type, {}, nullptr};
            if (!head.filename.empty()) {
                try {
                    part.file = std::make_unique<UploadFile>(app_.upload_folder());
                } catch (const std::exception& e) {
                    std::cerr << "A streamed file could not be stored: " << e.what() << std::endl;
                    failed_ = true;
                }
            }
            parts_.push_back(std::move(part));
        },
        [this](std::string_view content) {
            // Content belongs to the part whose head came last. After a failure the rest is parsed
            // but dropped.
            if (failed_ || parts_.empty()) return;
            Part& part = parts_.back();
            if (part.file) {
                failed_ = !part.file->write(content);
            } else {
                part.content.append(content);
            }
        });
    if (!well_formed) {
        // The application refuses a form it cannot read; nothing of it is kept.
        remove_files();
        // The files must go first, since `remove_files` finds them through `parts_`. Setting
        // `discard_` matters as well: with `multipart_` gone, later bytes would otherwise be
        // appended to `body_`.
        parts_.clear();
        multipart_.reset();
        discard_ = true;
    }
}

void BodyReader::remove_files() {
    std::error_code ignored;
    if (body_file_) std::filesystem::remove(body_file_->path(), ignored);
    body_file_.reset();
    for (auto& part : parts_) {
        if (part.file) std::filesystem::remove(part.file->path(), ignored);
        part.file.reset();
    }
}

void BodyReader::finish(Request& request) {
    if (too_large_) {
        request.body_too_large = true;
        return;
    }
    // The request gets no body, form or files here; partial files stay with the reader for its
    // destructor to delete.
    if (failed_ || discard_) return;
    if (multipart_) {
        if (!multipart_->complete()) {
            remove_files();
            return;  // an unfinished form: the application cannot read it and says so
        }
        request.form_parsed = true;
        for (auto& part : parts_) {
            std::optional<std::filesystem::path> saved;
            if (part.file) saved = part.file->path();
            // A part with neither filename nor content type is a form field. One with a content
            // type but no filename goes to `files`, its content in memory and no saved path.
            if (part.filename.empty() && part.content_type.empty() && !saved) {
                request.form.emplace(part.name, std::move(part.content));
            } else {
                request.files.emplace(part.name, UploadedFile{part.filename, part.content_type,
                                                              std::move(part.content), saved});
            }
            part.file.reset();  // the request owns the file now
        }
        parts_.clear();
        return;
    }
    if (body_file_) {
        request.body_file = body_file_->path();
        // Dropping the handle keeps the destructor from deleting the file that the request now
        // refers to.
        body_file_.reset();
        return;
    }
    request.body = std::move(body_);
}

}  // namespace quorvanta::web
