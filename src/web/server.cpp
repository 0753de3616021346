#include "web/server.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/posix_file.hpp"

namespace quorvanta::web {

namespace {

// Paths beyond this length are refused before any routing.
constexpr std::size_t MAX_PATH_BYTES = 4096;
// How far past its limit an oversized body is drained so that the client still reads the answer.
constexpr std::size_t DRAIN_BYTES = 64u * 1024u * 1024u;

class ThreadPerConnection : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
    void shutdown() override {}
};

Request to_request(const httplib::Request& in) {
    Request out;
    out.method = in.method;
    out.path = in.path;
    const auto q = in.target.find('?');
    if (q != std::string::npos) out.query_string = in.target.substr(q + 1);
    for (const auto& [k, v] : in.headers) {
        // The transport adds these for itself; they are not the client's.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        out.headers.emplace(k, v);
    }
    out.remote_addr = in.remote_addr;
    return out;
}

void send(Response&& from, httplib::Response& to) {
    to.status = from.status;
    for (const auto& [k, v] : from.headers) {
        if (k == "Content-Type") continue;
        to.headers.emplace(k, v);
    }
    to.set_header("Server", "Quorvanta");
    const std::string type = from.header("Content-Type");
    if (from.file) {
        std::ifstream in(*from.file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        to.set_content(std::move(content), type.empty() ? "application/octet-stream" : type);
    } else {
        to.set_content(std::move(from.body), type.empty() ? "text/plain; charset=utf-8" : type);
    }
}

// A new owner-only file for a streamed body; never follows or replaces an existing name.
class UploadFile {
public:
    explicit UploadFile(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        std::error_code error;
        for (int attempt = 0; attempt < 8 && !fd_; ++attempt) {
            path_ = folder / ("quorvanta-upload-" + crypto::random_hex(12));
            fd_ = posix_file::open_file(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600,
                                        error);
        }
        if (!fd_) throw std::runtime_error("could not create an upload file");
    }
    /// False when the bytes could not all be written (a full disk); the body then fails.
    bool write(const char* data, std::size_t n) {
        try {
            posix_file::write_all(fd_, std::string_view(data, n), path_);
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

// Reads a request body within its endpoint's limit. A body over the limit is drained, not
// kept, and the request is marked so that the application answers 413.
void read_body(App& app, const httplib::Request& in, const httplib::ContentReader& reader,
               Request& out) {
    const std::size_t limit = app.body_limit_for(out);
    const bool stream = app.streams_body(out);
    std::size_t total = 0;
    auto count = [&](std::size_t n) {
        total += n;
        if (total > limit) out.body_too_large = true;
        return total <= limit + DRAIN_BYTES;
    };
    if (in.is_multipart_form_data()) {
        out.form_parsed = true;
        struct Part {
            std::string name, filename, content_type, content;
            std::unique_ptr<UploadFile> file;
        };
        std::vector<Part> parts;
        bool failed = false;
        reader(
            [&](const httplib::MultipartFormData& header) {
                Part part{header.name, header.filename, header.content_type, {}, nullptr};
                if (stream && !header.filename.empty()) {
                    part.file = std::make_unique<UploadFile>(app.upload_folder());
                }
                parts.push_back(std::move(part));
                return true;
            },
            [&](const char* data, std::size_t n) {
                if (!count(n)) return false;
                if (out.body_too_large || parts.empty()) return true;
                Part& part = parts.back();
                if (part.file) {
                    failed = failed || !part.file->write(data, n);
                } else {
                    part.content.append(data, n);
                }
                return !failed;
            });
        for (auto& p : parts) {
            std::optional<std::filesystem::path> saved;
            if (p.file) saved = p.file->path();
            if (out.body_too_large || failed) {
                if (saved) std::filesystem::remove(*saved);
                continue;
            }
            if (p.filename.empty() && p.content_type.empty() && !saved) {
                out.form.emplace(p.name, std::move(p.content));
            } else {
                out.files.emplace(p.name, UploadedFile{p.filename, p.content_type, std::move(p.content), saved});
            }
        }
        return;
    }
    std::unique_ptr<UploadFile> file;
    if (stream) file = std::make_unique<UploadFile>(app.upload_folder());
    bool failed = false;
    reader([&](const char* data, std::size_t n) {
        if (!count(n)) return false;
        if (out.body_too_large) return true;
        if (file) {
            failed = failed || !file->write(data, n);
            return !failed;
        }
        out.body.append(data, n);
        return true;
    });
    if (file) {
        if (out.body_too_large || failed) {
            std::filesystem::remove(file->path());
        } else {
            out.body_file = file->path();
        }
    }
    if (out.body_too_large) out.body.clear();
}

void install(httplib::Server& server, App& app) {
    server.set_payload_max_length(static_cast<std::size_t>(-1));
    // Requests without a body are answered here, before the transport's own routing.
    server.set_pre_routing_handler([&app](const httplib::Request& in, httplib::Response& res) {
        if (in.path.size() > MAX_PATH_BYTES) {
            res.status = 414;
            res.set_content("Request-URI Too Long", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool has_body = (in.has_header("Content-Length") &&
                               in.get_header_value("Content-Length") != "0") ||
                              in.has_header("Transfer-Encoding");
        if (has_body) return httplib::Server::HandlerResponse::Unhandled;
        send(app.handle(to_request(in)), res);
        return httplib::Server::HandlerResponse::Handled;
    });
    auto with_body = [&app](const httplib::Request& in, httplib::Response& res,
                            const httplib::ContentReader& reader) {
        Request out = to_request(in);
        read_body(app, in, reader, out);
        send(app.handle(std::move(out)), res);
    };
    server.Post(".*", with_body);
    server.Put(".*", with_body);
    server.Patch(".*", with_body);
    server.Delete(".*", with_body);
}

}  // namespace

void serve(App& app, const ServerOptions& options) {
    httplib::Server server;
    const int threads = options.threads;
    if (threads > 0) {
        server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    } else {
        server.new_task_queue = [] { return new ThreadPerConnection(); };
    }
    install(server, app);
    if (!server.listen(options.host, options.port)) {
        throw std::runtime_error("Quorvanta could not listen on " + options.host + ":" +
                                 std::to_string(options.port) + ".");
    }
}

struct BackgroundServer::Impl {
    httplib::Server server;
    std::thread thread;
};

BackgroundServer::BackgroundServer(App& app, const std::string& host, int threads) : impl_(new Impl) {
    impl_->server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    install(impl_->server, app);
    port_ = impl_->server.bind_to_any_port(host);
    if (port_ <= 0) {
        delete impl_;
        throw std::runtime_error("could not bind a test server");
    }
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::yield();
}

BackgroundServer::~BackgroundServer() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    delete impl_;
}

}  // namespace quorvanta::web
