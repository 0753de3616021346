/*
 * Builds throwaway certificates with OpenSSL and serves scripted answers over TLS on loopback. An
 * authority signs a server certificate, both travel as PEM text, and the server loads its own
 * while the client gets the authority's as a file. Each request that reaches dispatch is recorded,
 * then answered by the handler for its method and path, by the fallback, or with 404. Tests and
 * server threads share the handlers, the record and the stopping flag under mutex_. transport()
 * gives the client settings that lead the host names here.
 */
#include "support/fake_https.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace quorvanta {

namespace {

// OpenSSL objects have C free functions; these deleters let unique_ptr release them also when
// require throws halfway through.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    // The context tells OpenSSL which certificates to derive values from, as the "hash" key
    // identifier does from the subject's public key. So the key must be set on cert before this is
    // called.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "extension");
    // X509_add_ext stores a copy, at the end for position -1, so the local extension still has to
    // be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `subject_key`, signed by `issuer_key` (self-signed when `issuer` is null).
CertPtr make_cert(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                  EVP_PKEY* issuer_key, bool authority, const std::string& alt_names) {
    CertPtr cert(X509_new());
    require(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    long serial_number = 0;
    for (const unsigned char byte : serial) serial_number = (serial_number << 8) | byte;
    // The mask clears the top bit, so the random serial is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial_number & 0x7fffffffffffffff);
    // Starts an hour in the past, so a small clock difference does not make the certificate not
    // yet valid; it ends two days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // With no issuer the certificate names itself as issuer, and signer below is the certificate
    // itself. The subject name must therefore be filled in first.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (authority) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    // Must come last: the signature covers the names, dates, key and extensions, so a later change
    // would invalidate it. X509_sign returns the signature's size, or 0 on failure.
    require(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
    return cert;
}

std::string pem_of(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    // data points into memory the BIO owns, so the text is copied into a string before bio is
    // freed on return.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

CertPtr cert_of(const std::string& pem) {
    // The BIO reads pem in place without copying it, so pem must outlive the parse.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    require(cert != nullptr, "PEM read");
    return cert;
}

KeyPtr key_of(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    require(key != nullptr, "PEM read");
    return key;
}

std::string alt_names(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) {
    std::string out;
    for (const auto& name : dns_names) out += (out.empty() ? "" : ",") + std::string("DNS:") + name;
    for (const auto& ip : ip_addresses) out += (out.empty() ? "" : ",") + std::string("IP:") + ip;
    return out;
}

TestCredential new_authority(const std::string& name) {
    KeyPtr key = new_key();
    CertPtr cert = make_cert(key.get(), name, nullptr, key.get(), true, "");
    return {pem_of(key.get()), pem_of(cert.get())};
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority()
    : ca_(new_authority("Quorvanta test authority")) {}

TestCredential TestCertificateAuthority::issue(const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses) const {
    KeyPtr ca_key = key_of(ca_.key_pem);
    CertPtr ca_cert = cert_of(ca_.cert_pem);
    KeyPtr key = new_key();
    // At least one of the two lists must hold an entry, since front() on an empty vector is
    // undefined.
    const std::string common_name = dns_names.empty() ? ip_addresses.front() : dns_names.front();
    CertPtr cert = make_cert(key.get(), common_name, ca_cert.get(), ca_key.get(), false,
                             alt_names(dns_names, ip_addresses));
    return {pem_of(key.get()), pem_of(cert.get())};
}

TestCredential TestCertificateAuthority::self_signed(const std::vector<std::string>& dns_names) {
    // The temporary authority is gone after this call and its certificate is handed to nobody, so
    // a client has nothing to verify the result against.
    return TestCertificateAuthority().issue(dns_names, {"127.0.0.1"});
}

std::string RecordedRequest::header(const std::string& name) const {
    // A missing header and one with an empty value give the same result. httplib's header map
    // ignores case in names.
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

FakeHttpsServer::FakeHttpsServer(std::vector<std::string> host_names, bool trusted)
    : host_names_(std::move(host_names)) {
    const TestCertificateAuthority authority;
    const TestCredential credential = trusted ? authority.issue(host_names_, {"127.0.0.1"})
                                              : TestCertificateAuthority::self_signed(host_names_);
    ca_file_ = dir_.path() / "test-ca.pem";
    // This is always the certificate of the local authority. With trusted false the server's
    // credential comes from a different one, so verification against this file fails.
    std::ofstream(ca_file_) << authority.cert_pem();

    // The lambda holds its own copy of the credential. SSL_CTX takes its own references to the
    // certificate and key, so both smart pointers may release theirs on return.
    server_ = std::make_unique<httplib::SSLServer>([credential](SSL_CTX& context) {
        KeyPtr key = key_of(credential.key_pem);
        CertPtr cert = cert_of(credential.cert_pem);
        return SSL_CTX_use_certificate(&context, cert.get()) == 1 &&
               SSL_CTX_use_PrivateKey(&context, key.get()) == 1;
    });
    require(server_->is_valid(), "server context");
    // One request per connection, so an idle kept-alive connection does not delay shutdown.
    server_->set_keep_alive_max_count(1);
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    };
    // Only these methods reach dispatch; a PATCH, for example, is neither recorded nor passed to
    // otherwise_.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    require(port_ > 0, "bind");
    // The port is already bound, so port_ is known before the thread starts. The loop below
    // returns control only once the server runs, so that stop() has a running server to end.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpsServer::~FakeHttpsServer() {
    {
        // The flag is set under the mutex so that a handler in hold() cannot miss it between
        // testing the flag and going to sleep. Held handlers must be released before the join,
        // which waits for the server to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_signal_.notify_all();
    server_->stop();
    thread_.join();
}

http::Transport FakeHttpsServer::transport(int port) const {
    http::Transport transport;
    for (const auto& name : host_names_) {
        transport.connect_to.push_back(name + ":" + std::to_string(port) +
                                       ":127.0.0.1:" + std::to_string(port_));
    }
    transport.ca_file = ca_file_.string();
    return transport;
}

nlohmann::json FakeHttpsServer::overrides(int port) const {
    const http::Transport settings = transport(port);
    return {{http::HTTP_CONNECT_TO_KEY, settings.connect_to},
            {http::HTTP_CA_FILE_KEY, settings.ca_file}};
}

void FakeHttpsServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[{method, path}] = std::move(handler);
}

void FakeHttpsServer::otherwise(Handler handler) {
    std::lock_guard lock(mutex_);
    otherwise_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHttpsServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void FakeHttpsServer::hold(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex_);
    // The wait releases mutex_ while it sleeps, so other requests go on. If the server is already
    // stopping, it returns at once.
    stopping_signal_.wait_for(lock, at_most, [this] { return stopping_; });
}

void FakeHttpsServer::dispatch(const httplib::Request& request, httplib::Response& response) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        RecordedRequest record{request.method, request.path, "", request.headers, request.body};
        const auto question = request.target.find('?');
        // For the target "/a?x=1" this keeps "x=1", still percent-encoded as it was sent.
        if (question != std::string::npos) record.query = request.target.substr(question + 1);
        requests_.push_back(std::move(record));
        const auto found = handlers_.find({request.method, request.path});
        // The handler is copied under the lock and run after it is released. Run under the lock, a
        // handler that calls hold() or requests() would lock mutex_ twice.
        handler = found != handlers_.end() ? found->second : otherwise_;
    }
    if (handler) {
        handler(request, response);
    } else {
        response.status = 404;
        response.set_content("not found", "text/plain");
    }
}

}  // namespace quorvanta
