/*
 * One thread loops in run over epoll and moves each connection through its phases: bytes read
 * become a request in advance and read_body, and dispatch or refuse gives it to the pool. A pool
 * thread makes the answer and passes it to hand, which queues it under a mutex and wakes the loop
 * through an eventfd. The loop sends it with flush, after which answer_sent starts the next
 * request or winds the connection down. While the server runs, connections are touched by the loop
 * thread alone; the answer queue and the stream channels are what the two sides share.
 */
#include "web/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "web/body_reader.hpp"
#include "web/http_wire.hpp"
#include "web/kept_connection.hpp"
#include "web/listener.hpp"
#include "web/stream_channel.hpp"
#include "web/worker_pool.hpp"

namespace quorvanta::web {

namespace {

using Clock = std::chrono::steady_clock;

// With 16 reads a turn, one connection can take at most 1 MiB before the loop moves on.
constexpr std::size_t READ_CHUNK = 64u * 1024u;
// Chunks read from one connection before the others get their turn.
constexpr int READS_PER_TURN = 16;
// The longest wait between two sweeps when nothing happens, so a deadline is noticed up to about
// 100 ms late.
constexpr int WAIT_MS = 100;
constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto LINGER = std::chrono::seconds(2);

// Reads the whole file into memory. Binary mode and stream-buffer iterators keep every byte as it
// is, line ends and white space included.
std::string file_content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Pool threads run run_job, stream_answer and hand; the other private methods belong to the thread
// inside run and use the connection map without a lock. A pool thread therefore names a connection
// by its id and never holds a reference to one.
class HttpServer {
public:
    HttpServer(App& app, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    /// Serves until `stop`.
    void run();
    void stop();

private:
    // `closing`: the answer is sent and the sending side shut; what the client still sends is
    // read and dropped for a moment, so that closing does not reset the answer away.
    enum class Phase { idle, head, body, handling, writing, closing };
    // A request takes its connection from idle through head, body, handling and writing, then back
    // to idle or on to closing. Without a body to read it skips the body phase, and a refusal
    // jumps straight to handling. Each change of phase that has a deadline also resets
    // phase_started.
    struct Connection {
        std::uint64_t id = 0;
        int fd = -1;
        std::string remote_addr;
        // Bytes received but not yet consumed; after a request is cut off the front, the rest is
        // the start of the next one.
        std::string in;
        std::string out;
        Phase phase = Phase::idle;
        Clock::time_point phase_started;
        std::uint64_t progress = 0;  // body bytes read, or answer bytes sent, in this phase
        std::uint64_t remaining = 0;
        std::size_t scanned = 0;  // bytes of `in` already searched for the end of a head
        // Set from the moment a head is parsed until dispatch or refuse takes the request out of
        // it.
        std::optional<RequestHead> head;
        std::unique_ptr<BodyReader> body;
        std::optional<ChunkedDecoder> chunked;
        bool keep_alive = true;
        // The client has shut its sending side. It may still be reading, so an answer under way is
        // sent all the same.
        bool read_closed = false;
        // The mask last given to epoll, kept so that watch can skip a system call that would
        // change nothing.
        std::uint32_t events = 0;
        // The streamed answer being sent, and whether its maker has more to hand on.
        std::shared_ptr<StreamChannel> stream;
        bool streaming = false;
    };
    // A whole answer, or a piece of a streamed one: its head (`first`, which brings the
    // channel), its body in pieces, then `last`; `broken` when its maker failed part way.
    enum class Part { whole, first, piece, last, broken };
    // Carries an id instead of a pointer because the connection may be closed while its answer is
    // being made.
    struct Answer {
        std::uint64_t id;
        std::string bytes;
        bool keep_alive;
        Part part = Part::whole;
        std::shared_ptr<StreamChannel> stream;
    };

    void accept_clients();
    void read_from(Connection& c);
    void advance(Connection& c);
    void read_body(Connection& c);
    void dispatch(Connection& c, bool body_read);
    void refuse(Connection& c, int status, Request request, bool headers_read);
    void run_job(std::uint64_t id, Request request, std::optional<int> refusal, bool headers_read,
                 bool keep_alive, bool http_1_0);
    void stream_answer(std::uint64_t id, Response& response, bool keep_alive, bool http_1_0,
                       bool head_only);
    void hand(Answer answer);
    void take_answer(Answer& answer);
    void take_answers();
    void flush(Connection& c);
    void answer_sent(Connection& c);
    void sweep(Clock::time_point now);
    void watch(Connection& c);
    void close(std::uint64_t id);
    bool transfer_too_slow(const Connection& c, Clock::time_point now) const;

    App& app_;
    ServerOptions options_;
    int listen_fd_ = -1;
    int port_ = 0;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    bool accepting_ = true;
    // Atomic because stop may be called from a thread other than the one in run.
    std::atomic<bool> stopping_{false};
    std::uint64_t next_id_ = 2;  // 0 and 1 name the listening socket and the wake-up
    // A map keeps references to its other entries valid when one is added or erased, which the
    // methods taking a Connection& rely on.
    std::map<std::uint64_t, Connection> connections_;
    std::mutex answers_mutex_;
    // Guarded by answers_mutex_, as is discarding_.
    std::vector<Answer> answers_;
    bool discarding_ = false;  ///< the server stops: answers are dropped as they come
    // Declared before the pool, so that it outlives every request thread.
    KeptConnections connections_kept_;
    std::unique_ptr<WorkerPool> pool_;
};

HttpServer::HttpServer(App& app, ServerOptions options) : app_(app), options_(std::move(options)) {
    // The socket listens from here on, before run is called, and port_ receives the port in use,
    // which matters when the options ask for port 0.
    listen_fd_ = listen_on(options_.host, options_.port, port_);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
        ::close(listen_fd_);
        throw std::runtime_error(std::string("Quorvanta could not start its server: ") +
                                 std::strerror(errno) + ".");
    }
    epoll_event listen_event{EPOLLIN, {.u64 = 0}};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listen_event);
    epoll_event wake_event{EPOLLIN, {.u64 = 1}};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_event);
}

HttpServer::~HttpServer() {
    // The pool goes first: its threads still use the answer queue and the wake-up descriptor,
    // which must outlive them even when run ended by an exception.
    pool_.reset();
    for (auto& [id, c] : connections_) ::close(c.fd);
    ::close(listen_fd_);
    ::close(epoll_fd_);
    ::close(wake_fd_);
}

// The flag is set before the wake-up is written, so the loop finds it when epoll_wait returns. A
// stop that comes before run starts is kept too, as the loop tests the flag first.
void HttpServer::stop() {
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wake_fd_, &one, sizeof one);
}

void HttpServer::run() {
    // The pool is made here and not in the constructor, so a server that never runs starts no
    // request threads.
    pool_ = std::make_unique<WorkerPool>(options_.threads);
    epoll_event events[64];
    while (!stopping_) {
        const int n = ::epoll_wait(epoll_fd_, events, 64, WAIT_MS);
        if (n < 0 && errno != EINTR) throw std::runtime_error("the server stopped waiting");
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == 0) {
                accept_clients();
                continue;
            }
            if (id == 1) {
                std::uint64_t count = 0;
                // Reading resets the eventfd to zero, and it must come before the queue is taken.
                // An answer queued after the swap then raises a new wake-up; in the other order
                // its wake-up could be swallowed and the answer left waiting.
                [[maybe_unused]] const auto ignored = ::read(wake_fd_, &count, sizeof count);
                take_answers();
                continue;
            }
            const auto found = connections_.find(id);
            // An earlier event of the same batch may have closed this connection.
            if (found == connections_.end()) continue;
            Connection& c = found->second;
            // Epoll reports errors and hang-ups even when no events are asked for, so a client
            // lost during handling is noticed here.
            if ((events[i].events & (EPOLLERR | EPOLLHUP)) && c.phase == Phase::handling) {
                close(id);  // nobody is left to read the answer
                continue;
            }
            if (events[i].events & EPOLLOUT) flush(c);
            // flush may have closed the connection and left c dangling, so it is looked up again
            // by id.
            if (connections_.count(id) && (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
                read_from(connections_.at(id));
            }
        }
        sweep(Clock::now());
    }
    // Requests already with the pool finish before the pool is gone; their answers are dropped,
    // and a stream still being made gives up.
    for (auto& [id, c] : connections_) {
        if (c.stream) c.stream->abandon();
    }
    {
        std::lock_guard lock(answers_mutex_);
        // Three places cover every stream: the loop above those already on a connection, the loop
        // below those still queued, and hand those that begin after this flag is set. A maker
        // missed here could wait for room forever and block the pool's end.
        discarding_ = true;
        for (auto& answer : answers_) {
            if (answer.stream) answer.stream->abandon();
        }
    }
    pool_.reset();
}

void HttpServer::accept_clients() {
    // Accepts until no client is waiting, so one event can bring in many connections.
    while (connections_.size() < options_.max_connections) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The client gave up before it was accepted, or a signal interrupted the call; the
            // next one may still succeed.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors, the waiting client would keep the listening socket ready and the
            // loop spinning. Breaking out stops listening for events until sweep or close turns it
            // on again.
            if (errno == EMFILE || errno == ENFILE) break;  // retried after the next sweep
            return;
        }
        // Small answers leave at once instead of waiting for the client's acknowledgement.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Ids count up and are not reused, so a late answer cannot reach a newer connection that
        // got the same descriptor.
        const std::uint64_t id = next_id_++;
        Connection& c = connections_[id];
        c.id = id;
        c.fd = fd;
        c.remote_addr = peer_address(peer);
        c.phase_started = Clock::now();
        // Registered with no events, which matches the initial value of c.events; watch then asks
        // for input.
        epoll_event event{0, {.u64 = id}};
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
        watch(c);
    }
    // Full: the listen queue holds further clients until a connection ends.
    accepting_ = false;
    epoll_event event{0, {.u64 = 0}};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event);
}

// Brings the epoll mask in line with the connection's state, so it must run after a change to
// phase, out or read_closed. Input is not watched during handling and writing: what the client
// sends meanwhile stays in the socket, and TCP slows it down.
void HttpServer::watch(Connection& c) {
    const bool reading = !c.read_closed && c.phase != Phase::handling && c.phase != Phase::writing;
    const std::uint32_t events = (reading ? EPOLLIN : 0u) | (c.out.empty() ? 0u : EPOLLOUT);
    if (events == c.events) return;
    c.events = events;
    epoll_event event{events, {.u64 = c.id}};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &event);
}

// Any reference to the connection is dead after this call. Callers that go on must hold a copy of
// the id and check that it is still in the map.
void HttpServer::close(std::uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    // Wakes a maker that waits for room, which would otherwise never come.
    if (found->second.stream) found->second.stream->abandon();
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, found->second.fd, nullptr);
    ::close(found->second.fd);
    connections_.erase(found);
    if (!accepting_ && connections_.size() < options_.max_connections) {
        accepting_ = true;
        epoll_event event{EPOLLIN, {.u64 = 0}};
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event);
    }
}

void HttpServer::read_from(Connection& c) {
    const std::uint64_t id = c.id;
    char buffer[READ_CHUNK];
    if (c.phase == Phase::closing) {
        // One read per event is enough: epoll reports the socket again while bytes are left. The
        // connection ends at the client's own close, on an error, or when sweep finds the linger
        // time over.
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            close(id);
        }
        return;
    }
    for (int turn = 0; turn < READS_PER_TURN; ++turn) {
        if (c.read_closed ||
            !(c.phase == Phase::idle || c.phase == Phase::head || c.phase == Phase::body)) {
            break;
        }
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            close(id);
            return;
        }
        if (n == 0) {
            // advance still runs after the end of input.
            c.read_closed = true;
        } else {
            c.in.append(buffer, static_cast<std::size_t>(n));
        }
        advance(c);
        // advance can end in a failed send that closes the connection.
        if (!connections_.count(id)) return;
    }
    // A client that stopped sending mid-request is gone; one between requests is done.
    if (c.read_closed &&
        (c.phase == Phase::idle || c.phase == Phase::head || c.phase == Phase::body)) {
        close(id);
        return;
    }
    watch(c);
}

// Cuts one request off the front of the input and returns once it is handed to the pool or more
// bytes are needed. Later requests stay in the buffer until the answer is sent, which keeps
// answers in the order of their requests.
void HttpServer::advance(Connection& c) {
    while (c.phase == Phase::idle || c.phase == Phase::head) {
        if (c.in.empty()) return;
        if (c.phase == Phase::idle) {
            c.phase = Phase::head;
            c.phase_started = Clock::now();
            c.scanned = 0;
        }
        // A head is read only once a blank line may have ended it, so one that arrives a byte
        // at a time is not read again with every byte.
        const std::size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
        const bool may_be_whole = c.in.find("\n\r\n", from) != std::string::npos ||
                                  c.in.find("\n\n", from) != std::string::npos;
        c.scanned = c.in.size();
        HeadParse parsed;
        if (may_be_whole) parsed = parse_request_head(c.in);
        // The limit applies while the head is incomplete; a finished head may share the buffer
        // with any amount of body.
        if (parsed.state == HeadParse::State::incomplete && c.in.size() > MAX_HEAD_BYTES) {
            c.in.clear();
            refuse(c, 431, Request{}, false);
            return;
        }
        if (parsed.state == HeadParse::State::incomplete) return;
        if (parsed.state == HeadParse::State::refused) {
            c.in.clear();
            refuse(c, parsed.status, std::move(parsed.head.request), parsed.headers_read);
            return;
        }
        // What remains is the body, or the next request when there is none.
        c.in.erase(0, parsed.consumed);
        c.head = std::move(parsed.head);
        c.head->request.remote_addr = c.remote_addr;
        c.keep_alive = c.head->keep_alive;
        try {
            c.body = std::make_unique<BodyReader>(app_, c.head->request);
        } catch (const std::exception& e) {
            std::cerr << "A request body could not be prepared: " << e.what() << std::endl;
            refuse(c, 500, std::move(c.head->request), true);
            return;
        }
        if (c.head->framing == BodyFraming::none) {
            dispatch(c, true);
            return;
        }
        if (c.head->framing == BodyFraming::length &&
            c.body->beyond_drain(c.head->content_length)) {
            // Too large to drain: answered at once, and the connection ends with the answer.
            c.head->request.body_too_large = true;
            // The body stays unread, so its bytes would otherwise be taken for the next request.
            c.keep_alive = false;
            dispatch(c, false);
            return;
        }
        c.phase = Phase::body;
        c.phase_started = Clock::now();
        c.progress = 0;
        c.remaining = c.head->content_length;
        if (c.head->framing == BodyFraming::chunked) c.chunked.emplace();
        if (c.head->expect_continue) {
            c.out += CONTINUE;
            flush(c);
            if (!connections_.count(c.id)) return;
        }
    }
    // Body bytes that arrived together with the head are used at once, without waiting for another
    // event.
    if (c.phase == Phase::body) read_body(c);
}

void HttpServer::read_body(Connection& c) {
    if (c.in.empty()) return;
    bool more = true;  // false once the body is beyond what is drained
    bool done = false;
    std::size_t used = 0;
    if (c.head->framing == BodyFraming::length) {
        // Takes no more than this body's share. With 100 bytes remaining and 150 in the buffer,
        // 100 are used, the body is done and 50 stay for the next request.
        used = static_cast<std::size_t>(std::min<std::uint64_t>(c.remaining, c.in.size()));
        more = c.body->write(std::string_view(c.in).substr(0, used));
        c.remaining -= used;
        done = c.remaining == 0;
    } else {
        const auto result = c.chunked->feed(c.in, used, [&](std::string_view data) {
            // Once the reader wants no more, further data from the same feed is dropped.
            if (more) more = c.body->write(data);
        });
        if (result == ChunkedDecoder::Result::malformed) {
            c.in.clear();
            // After broken framing nobody can tell where the next request starts; refuse also ends
            // the connection.
            refuse(c, 400, std::move(c.head->request), true);
            return;
        }
        done = result == ChunkedDecoder::Result::done;
    }
    c.progress += used;
    c.in.erase(0, used);
    if (c.body->failed_to_store()) {
        c.in.clear();
        refuse(c, 500, std::move(c.head->request), true);
    } else if (!more) {
        // The rest of the body is left unread, so the connection cannot carry another request.
        c.keep_alive = false;
        dispatch(c, true);
    } else if (done) {
        dispatch(c, true);
    }
}

// The request is moved out and completed by the body reader before the reader and the head are
// reset. body_read is false when the body was never read, and finish is then skipped.
void HttpServer::dispatch(Connection& c, bool body_read) {
    Request request = std::move(c.head->request);
    if (body_read) c.body->finish(request);
    c.body.reset();
    c.chunked.reset();
    const bool http_1_0 = c.head->http_1_0;
    c.head.reset();
    c.phase = Phase::handling;
    watch(c);
    // The job takes copies and the id, nothing that points into the connection, which may be gone
    // before the job runs.
    pool_->submit([this, id = c.id, request = std::move(request), keep_alive = c.keep_alive,
                   http_1_0]() mutable {
        run_job(id, std::move(request), std::nullopt, true, keep_alive, http_1_0);
    });
}

// Answers with an error status in place of the request. It runs through the pool because the
// application makes the error answer too, and keep-alive is turned off since the input can no
// longer be trusted to start at a request.
void HttpServer::refuse(Connection& c, int status, Request request, bool headers_read) {
    // The request may be an empty one, made before any head was parsed, so the address is filled
    // in here.
    request.remote_addr = c.remote_addr;
    c.body.reset();
    c.chunked.reset();
    c.head.reset();
    c.keep_alive = false;
    c.phase = Phase::handling;
    watch(c);
    pool_->submit([this, id = c.id, request = std::move(request), status, headers_read]() mutable {
        run_job(id, std::move(request), status, headers_read, false, false);
    });
}

// On a request thread: the application's answer, written out for the connection.
void HttpServer::run_job(std::uint64_t id, Request request, std::optional<int> refusal,
                         bool headers_read, bool keep_alive, bool http_1_0) {
    std::string bytes;
    try {
        // Noted now because the request is moved away below.
        const bool head_only = request.method == "HEAD";
        KeptConnection& kept = connections_kept_.for_this_thread();
        Response response = refusal ? app_.refuse(std::move(request), *refusal, headers_read, &kept)
                                    : app_.handle_streamed(std::move(request), &kept);
        if (response.stream) {
            stream_answer(id, response, keep_alive, http_1_0, head_only);
            return;
        }
        const std::string body = response.file ? file_content(*response.file) : response.body;
        bytes = serialize_response(response, body, keep_alive, http_1_0, head_only);
    } catch (const std::exception& e) {
        std::cerr << "A request could not be answered: " << e.what() << std::endl;
        // The bytes are still empty here, and take_answer closes the connection on an empty whole
        // answer.
        keep_alive = false;  // the connection closes without an answer
    }
    hand({id, std::move(bytes), keep_alive, Part::whole, nullptr});
}

/*
** On a request thread: runs a streamed body, handing it on in chunks as it is made while the
** request (its connection and lease) stays open. A maker that fails part way leaves the answer
** without its last chunk and the connection is ended, so the client never takes the part for
** the whole.
*/
void HttpServer::stream_answer(std::uint64_t id, Response& response, bool keep_alive, bool http_1_0,
                               bool head_only) {
    if (http_1_0) keep_alive = false;  // without chunks, the end of the body is the close
    auto channel = std::make_shared<StreamChannel>();
    std::string head = serialize_stream_head(response, keep_alive, http_1_0);
    // The head is counted like body bytes because flush reports everything it sends to the
    // channel. A new channel is empty, so this does not wait.
    channel->reserve(head.size(), ChunkedWriter::MAX_UNSENT);
    hand({id, std::move(head), keep_alive, Part::first, channel});
    // A HEAD request gets the head alone: the stream is not run and the answer counts as whole.
    const bool whole =
        head_only || write_stream(response.stream, *channel, !http_1_0, [&](std::string bytes) {
            hand({id, std::move(bytes), keep_alive, Part::piece, nullptr});
        });
    // The request ends here, on its own thread, before the answer is marked complete.
    response.stream = nullptr;
    // The last part carries no bytes. It lets the loop see that an empty output buffer now means
    // the end, and not a maker that is still working.
    hand({id, std::string(), keep_alive, whole ? Part::last : Part::broken, nullptr});
}

// Callable from any request thread. The lock is released before the wake-up is written, so the
// loop does not wake just to wait for it.
void HttpServer::hand(Answer answer) {
    {
        std::lock_guard lock(answers_mutex_);
        if (discarding_) {
            if (answer.stream) answer.stream->abandon();
            return;
        }
        answers_.push_back(std::move(answer));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wake_fd_, &one, sizeof one);
}

void HttpServer::take_answers() {
    std::vector<Answer> ready;
    {
        std::lock_guard lock(answers_mutex_);
        // The swap keeps the lock short: sending happens on the local list, while request threads
        // can queue more.
        ready.swap(answers_);
    }
    for (auto& answer : ready) take_answer(answer);
}

void HttpServer::take_answer(Answer& answer) {
    const auto found = connections_.find(answer.id);
    if (found == connections_.end()) {
        if (answer.stream) answer.stream->abandon();
        return;
    }
    Connection& c = found->second;
    // Closing without the last chunk tells a client with chunked framing that the body is
    // incomplete.
    if (answer.part == Part::broken || (answer.part == Part::whole && answer.bytes.empty())) {
        close(answer.id);
        return;
    }
    if (answer.part == Part::whole || answer.part == Part::first) {
        // Either side can end keep-alive: the reading of the request, or the making of the answer.
        c.keep_alive = c.keep_alive && answer.keep_alive;
        c.phase = Phase::writing;
        c.phase_started = Clock::now();
        c.progress = 0;
        c.stream = std::move(answer.stream);
        // While this is set, flush does not take an empty output buffer for the end of the answer.
        c.streaming = answer.part == Part::first;
    }
    if (answer.part == Part::last) c.streaming = false;
    c.out += answer.bytes;
    flush(c);
}

// Sends until the buffer is empty or the socket is full; in the latter case watch asks for
// EPOLLOUT and the loop comes back. It may close the connection or start its next request, so
// callers must not count on the phase they had.
void HttpServer::flush(Connection& c) {
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
        // would end the process.
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            close(c.id);
            return;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
        if (c.phase == Phase::writing) c.progress += static_cast<std::uint64_t>(n);
        // Gives the maker room for as many bytes as have left.
        if (c.stream) c.stream->sent(static_cast<std::size_t>(n));
    }
    if (c.out.empty() && c.phase == Phase::writing && !c.streaming) {
        c.stream.reset();
        answer_sent(c);
        return;
    }
    watch(c);
}

void HttpServer::answer_sent(Connection& c) {
    // The client has already finished sending, so there is nothing to drain and no reason to
    // linger.
    if (!c.keep_alive && c.read_closed) {
        close(c.id);
        return;
    }
    if (!c.keep_alive) {
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Phase::closing;
        c.phase_started = Clock::now();
        c.in.clear();
        watch(c);
        return;
    }
    // The next request may already be waiting in what was read (pipelining).
    c.phase = Phase::idle;
    c.phase_started = Clock::now();
    const std::uint64_t id = c.id;
    advance(c);
    if (!connections_.count(id)) return;
    // Nothing is buffered and nothing more can come.
    if (c.read_closed && c.phase == Phase::idle) {
        close(id);
        return;
    }
    watch(c);
}

// The time allowed grows with the bytes moved. With the default options, 51200 bytes at 1024 a
// second earn 50 s on top of the 10 s grace, so the transfer expires after 60 s. The divisor is at
// least 1, which keeps a configured rate of 0 from dividing by zero.
bool HttpServer::transfer_too_slow(const Connection& c, Clock::time_point now) const {
    const auto allowed =
        options_.transfer_grace +
        std::chrono::milliseconds(c.progress * 1000 /
                                  std::max<std::size_t>(1, options_.min_bytes_per_second));
    return now - c.phase_started > allowed;
}

void HttpServer::sweep(Clock::time_point now) {
    // Collected first, because closing erases from the map that the loop is walking. A refusal
    // only changes the connection in place and can happen at once.
    std::vector<std::uint64_t> expired;
    for (auto& [id, c] : connections_) {
        const auto elapsed = now - c.phase_started;
        if (c.phase == Phase::idle && elapsed > options_.idle_timeout) {
            expired.push_back(id);
        } else if (c.phase == Phase::head && elapsed > options_.head_timeout) {
            c.in.clear();
            // No complete head exists yet, so the refusal carries an empty request.
            refuse(c, 408, Request{}, false);
        } else if (c.phase == Phase::body && transfer_too_slow(c, now)) {
            c.in.clear();
            refuse(c, 408, std::move(c.head->request), true);
        } else if (c.phase == Phase::writing && transfer_too_slow(c, now)) {
            expired.push_back(id);
        } else if (c.phase == Phase::closing && elapsed > LINGER) {
            expired.push_back(id);
        }
    }
    for (const auto id : expired) close(id);
    // Also the retry after accept ran out of descriptors, when no connection had to close.
    if (!accepting_ && connections_.size() < options_.max_connections) {
        accepting_ = true;
        epoll_event event{EPOLLIN, {.u64 = 0}};
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event);
    }
}

void serve(App& app, const ServerOptions& options) {
    HttpServer server(app, options);
    server.run();
}

// Keeps the server and its thread out of the header.
struct BackgroundServer::Impl {
    Impl(App& app, ServerOptions options) : server(app, std::move(options)) {}
    HttpServer server;
    std::thread thread;
};

BackgroundServer::BackgroundServer(App& app, const std::string& host, int threads)
    : BackgroundServer(app, ServerOptions{.host = host, .port = 0, .threads = threads}) {}

BackgroundServer::BackgroundServer(App& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {
    port_ = impl_->server.port();
    // The port is already listening, so clients may connect as soon as the constructor returns,
    // even before the thread reaches its loop.
    impl_->thread = std::thread([this] { impl_->server.run(); });
}

BackgroundServer::~BackgroundServer() {
    // Stop comes before join, which would otherwise wait for a loop that does not end. The server
    // is destroyed only after its thread has finished.
    impl_->server.stop();
    impl_->thread.join();
}

}  // namespace quorvanta::web
