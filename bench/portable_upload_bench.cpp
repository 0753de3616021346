// The server's resident memory while it takes a 1 GiB portable profile upload from the local
// computer, through the real `app`.
//
// The file is a portable profile whose header passes every check before the key derivation and
// whose authentication tag is wrong, so the server streams the whole body to disk, derives the
// key (scrypt's 64 MiB working memory), decrypts every block of the ciphertext and only then
// refuses it with the wrong-password sentence. The body is generated as it is sent, so the
// benchmark itself holds none of it. Reported: the server's resident memory once the accounts
// page has been served (idle) and its highest resident memory (VmHWM) from the start of the
// upload to the answer, with the time the upload took.
//
// Usage: bash bench/run portable_upload
//        portable_upload_bench [--app PATH] [--mib N]   (N MiB instead of 1024)

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "backup/restore/portable_profile.hpp"
#include "bench_options.hpp"
#include "child_process.hpp"
#include "core/crypto.hpp"
#include "core/regex.hpp"
#include "served_ledger.hpp"

namespace {

using namespace quorvanta;
using namespace quorvanta::bench;
namespace fs = std::filesystem;

constexpr const char* PASSWORD = "correct horse battery staple";
constexpr const char* BOUNDARY = "quorvantaportablebench5e1d";
constexpr std::size_t TAG_BYTES = 16;
constexpr std::size_t BLOCK = 1u << 20;

// The magic, the length field and the header of a portable file of `file_size` bytes in all.
std::string portable_head(std::uint64_t file_size) {
    const auto head_for = [](std::uint64_t plaintext_size) {
        const nlohmann::json header = {{"cipher", "AES-256-GCM"},
                                       {"created_at", "2026-03-05T14:07:09+00:00"},
                                       {"format", "quorvanta-portable"},
                                       {"kdf", "scrypt"},
                                       {"nonce", crypto::base64_encode(crypto::random_bytes(12))},
                                       {"plaintext_sha256", std::string(64, 'a')},
                                       {"plaintext_size", plaintext_size},
                                       {"salt", crypto::base64_encode(crypto::random_bytes(16))},
                                       {"scrypt_n", 65536},
                                       {"scrypt_p", 1},
                                       {"scrypt_r", 8},
                                       {"version", 1}};
        const std::string text = header.dump();
        const auto n = static_cast<std::uint32_t>(text.size());
        std::string head(backup::MAGIC);
        head += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)};
        return head + text;
    };
    // The header's length depends on the size it names: settle both.
    std::uint64_t plaintext = file_size;
    std::string head = head_for(plaintext);
    for (int round = 0; round < 4; ++round) {
        plaintext = file_size - head.size() - TAG_BYTES;
        head = head_for(plaintext);
    }
    if (head.size() + plaintext + TAG_BYTES != file_size) {
        throw std::runtime_error("could not size the portable file");
    }
    return head;
}

std::string csrf_token(const std::string& page) {
    static const Regex token(R"re(name="csrf-token" content="([^"]+)")re");
    const auto m = token.search(page);
    if (!m) throw std::runtime_error("the accounts page has no form token");
    return m->str(1);
}

std::string flashed(const std::string& page) {
    static const Regex flash(R"re(<p class="flash flash-\w+">([^<]*)</p>)re");
    const auto m = flash.search(page);
    return m ? m->str(1) : std::string("(no message)");
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void run_benchmark(const fs::path& app, std::uint64_t file_size) {
    const TempFolder work(fs::temp_directory_path(), "quorvanta-portable-bench");
    const int port = free_port();
    ServerProcess server(app, work.path(), port);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::minutes(10));
    client.set_write_timeout(std::chrono::minutes(10));
    wait_until_serving(client, server.pid());

    const auto page = client.Get("/accounts");
    if (!page || page->status != 200) throw std::runtime_error("GET /accounts failed");
    const std::string cookie = page->get_header_value("Set-Cookie");
    const httplib::Headers headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    const std::string head = portable_head(file_size);
    const std::string dash = std::string("--") + BOUNDARY;
    const std::string opening =
        dash + "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
        csrf_token(page->body) + "\r\n" + dash +
        "\r\nContent-Disposition: form-data; name=\"migration_password\"\r\n\r\n" + PASSWORD +
        "\r\n" + dash +
        "\r\nContent-Disposition: form-data; name=\"portable_profile\"; "
        "filename=\"household.quorvanta\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
        head;
    const std::string closing = "\r\n" + dash + "--\r\n";
    const std::uint64_t ciphertext_and_tag = file_size - head.size();
    const std::uint64_t body_size = opening.size() + ciphertext_and_tag + closing.size();
    const std::string filler(BLOCK, '\x5a');

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idle_kib = status_kib(server.pid(), "VmRSS");
    reset_peak_memory(server.pid());
    const auto started = std::chrono::steady_clock::now();
    const auto answer = client.Post(
        "/settings/recovery/portable/import", headers, static_cast<std::size_t>(body_size),
        [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Every byte from `offset` on, a block at most at a time.
            std::uint64_t at = offset;
            const std::uint64_t end = std::min<std::uint64_t>(at + length, body_size);
            while (at < end) {
                std::string_view piece;
                if (at < opening.size()) {
                    piece = std::string_view(opening).substr(at);
                } else if (at < opening.size() + ciphertext_and_tag) {
                    const std::uint64_t left = opening.size() + ciphertext_and_tag - at;
                    piece =
                        std::string_view(filler).substr(0, std::min<std::uint64_t>(left, BLOCK));
                } else {
                    piece =
                        std::string_view(closing).substr(at - opening.size() - ciphertext_and_tag);
                }
                piece = piece.substr(0, std::min<std::uint64_t>(piece.size(), end - at));
                if (!sink.write(piece.data(), piece.size())) return false;
                at += piece.size();
            }
            return true;
        },
        std::string("multipart/form-data; boundary=") + BOUNDARY);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak_kib = status_kib(server.pid(), "VmHWM");
    if (!answer) throw std::runtime_error("the upload got no answer");
    // The flash travels in the session cookie the answer set.
    const std::string after = answer->get_header_value("Set-Cookie");
    const httplib::Headers next = {
        {"Cookie", after.empty() ? headers.begin()->second : after.substr(0, after.find(';'))}};
    const auto shown = client.Get("/accounts", next);
    const std::string said = shown ? flashed(shown->body) : "(no page)";

    std::printf("portable upload: %.0f MiB file, %.0f MiB body, answered %d in %.1f s\n",
                static_cast<double>(file_size) / BLOCK, static_cast<double>(body_size) / BLOCK,
                answer->status, seconds);
    std::printf("  server resident memory: idle %.0f MB, peak %.0f MB (+%.0f over idle)\n",
                mib(idle_kib), mib(peak_kib), mib(peak_kib - idle_kib));
    std::printf("  answer: %s\n", said.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const BenchOptions options(argc, argv);
        const std::uint64_t file_size = static_cast<std::uint64_t>(options.number("--mib", 1024))
                                        << 20;
        run_benchmark(options.app(), file_size);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "portable_upload_bench: %s\n", e.what());
        return 1;
    }
}
