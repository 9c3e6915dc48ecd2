// The HTTPS connections over Boost.Beast and Asio. Each connection has its own I/O context, run by the
// thread that sends on it; the process's TLS contexts and its resumable sessions are shared.
#include "Platform/https/https.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace Platform::https {

namespace {

std::atomic<uint64_t> g_trustStoreLoads{0};

// The resumable session of each origin and trust source; the new-session callback files them.
struct SessionCache {
    std::mutex lock;
    std::map<std::string, SSL_SESSION*> byKey;
    int keyIndex = -1;  // SSL ex-data: the std::string key of a connection's SSL
};
SessionCache& Sessions() {
    static SessionCache* cache = [] {
        auto* c = new SessionCache();
        c->keyIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return c;
    }();
    return *cache;
}

int OnNewSession(SSL* ssl, SSL_SESSION* session) {
    SessionCache& cache = Sessions();
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, cache.keyIndex));
    if (!key || !SSL_SESSION_is_resumable(session)) return 0;
    std::lock_guard<std::mutex> lock(cache.lock);
    SSL_SESSION*& slot = cache.byKey[*key];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
    return 1;  // the cache owns it now
}

SSL_SESSION* TakeSessionRef(const std::string& key) {
    SessionCache& cache = Sessions();
    std::lock_guard<std::mutex> lock(cache.lock);
    auto it = cache.byKey.find(key);
    if (it == cache.byKey.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
}

void ForgetSession(const std::string& key) {
    SessionCache& cache = Sessions();
    std::lock_guard<std::mutex> lock(cache.lock);
    auto it = cache.byKey.find(key);
    if (it == cache.byKey.end()) return;
    SSL_SESSION_free(it->second);
    cache.byKey.erase(it);
}

// A trust source is the CA file's path with its size and time of change, so a rewritten file is read anew.
std::string TrustKey(const std::string& caFile) {
    if (caFile.empty()) return "system";
    struct stat st {};
    if (stat(caFile.c_str(), &st) != 0) return "file:" + caFile + "|missing";
    return "file:" + caFile + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

// The process's client context of a trust source, made (and its store read) on first use.
std::shared_ptr<asio::ssl::context> ClientContext(const std::string& caFile, std::string& trustKey,
                                                  std::string& error) {
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<asio::ssl::context>> contexts;
    trustKey = TrustKey(caFile);
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<asio::ssl::context>& slot = contexts[trustKey];
    if (slot) return slot;
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec) ctx->set_default_verify_paths(ec);
    if (!ec && !caFile.empty()) ctx->load_verify_file(caFile, ec);
    if (ec) {
        contexts.erase(trustKey);
        error = "the trust store could not be read: " + ec.message();
        return nullptr;
    }
    g_trustStoreLoads.fetch_add(1);
    SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx->native_handle(), OnNewSession);
    slot = ctx;
    return slot;
}

bool IsAddressLiteral(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

uint64_t TrustStoreLoads() { return g_trustStoreLoads.load(); }

// ---- Connection -----------------------------------------------------------------------------------------

struct Connection::Impl {
    struct Target {
        std::string host, caFile;
        uint16_t port = 0;
        uint32_t timeoutMs = 0;
        const std::string& Host() const { return host; }
        uint16_t Port() const { return port; }
        const std::string& CaFile() const { return caFile; }
        uint32_t TimeoutMs() const { return timeoutMs; }
    };
    std::unique_ptr<Target> origin;  // a copy: kept connections must not hold their origin alive
    asio::io_context ioc;
    std::shared_ptr<asio::ssl::context> ctx;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;
    std::string sessionKey;  // origin and trust source; the SSL's ex-data points here
    bool connected = false;
    std::atomic<bool> aborted{false};

    void Drop() {
        if (stream) {
            beast::error_code ignored;
            beast::get_lowest_layer(*stream).socket().close(ignored);
        }
        stream.reset();
        buffer.clear();
        connected = false;
    }

    // Runs the I/O context until the operations started on it have ended.
    void RunAll() {
        ioc.restart();
        ioc.run();
    }

    bool Connect(bool& resumed, std::string& error) {
        Drop();
        std::string trustKey;
        ctx = ClientContext(origin->CaFile(), trustKey, error);
        if (!ctx) return false;
        sessionKey = trustKey + "|" + origin->Host() + ":" + std::to_string(origin->Port());
        stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc, *ctx);
        SSL* ssl = stream->native_handle();
        SSL_set_ex_data(ssl, Sessions().keyIndex, &sessionKey);
        if (!IsAddressLiteral(origin->Host()) && !SSL_set_tlsext_host_name(ssl, origin->Host().c_str())) {
            error = "could not set the TLS server name";
            return false;
        }
        stream->set_verify_callback(asio::ssl::host_name_verification(origin->Host()));
        if (SSL_SESSION* session = TakeSessionRef(sessionKey)) {
            SSL_set_session(ssl, session);
            SSL_SESSION_free(session);
        }
        const auto deadline = std::chrono::milliseconds(origin->TimeoutMs());
        beast::get_lowest_layer(*stream).expires_after(deadline);
        beast::error_code result;
        tcp::resolver resolver(ioc);
        resolver.async_resolve(origin->Host(), std::to_string(origin->Port()),
                               [&](beast::error_code ec, tcp::resolver::results_type endpoints) {
                                   if (ec || aborted.load()) {
                                       result = ec ? ec : asio::error::operation_aborted;
                                       return;
                                   }
                                   beast::get_lowest_layer(*stream).async_connect(
                                       endpoints, [&](beast::error_code ec2, const tcp::endpoint&) {
                                           if (ec2 || aborted.load()) {
                                               result = ec2 ? ec2 : asio::error::operation_aborted;
                                               return;
                                           }
                                           beast::get_lowest_layer(*stream).socket().set_option(
                                               tcp::no_delay(true), ec2);
                                           stream->async_handshake(asio::ssl::stream_base::client,
                                                                   [&](beast::error_code ec3) { result = ec3; });
                                       });
                               });
        RunAll();
        if (result) {
            error = result == beast::error::timeout ? std::string("the connection timed out") : result.message();
            // A session the server no longer takes must not spoil the next attempt.
            if (SSL_session_reused(ssl)) ForgetSession(sessionKey);
            Drop();
            return false;
        }
        resumed = SSL_session_reused(ssl) == 1;
        connected = true;
        return true;
    }

    // One exchange on the open connection; answered tells whether any of the answer arrived.
    bool Exchange(const Request& request, Response& response, bool& keepAlive, bool& answered, std::string& error) {
        answered = false;
        http::request<http::string_body> req;
        req.method(http::string_to_verb(request.method));
        if (req.method() == http::verb::unknown) req.method_string(request.method);
        req.target(request.target);
        req.version(11);
        std::string hostHeader = origin->Host().find(':') != std::string::npos ? "[" + origin->Host() + "]" : origin->Host();
        if (origin->Port() != 443) hostHeader += ":" + std::to_string(origin->Port());
        req.set(http::field::host, hostHeader);
        for (const auto& h : request.headers) req.insert(h.first, h.second);
        if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
            if (!request.contentType.empty()) req.set(http::field::content_type, request.contentType);
            req.body() = request.body;
        }
        req.keep_alive(true);
        req.prepare_payload();

        http::response_parser<http::string_body> parser;
        parser.body_limit(kMaxBodyBytes);
        if (request.method == "HEAD") parser.skip(true);
        beast::get_lowest_layer(*stream).expires_after(std::chrono::milliseconds(origin->TimeoutMs()));
        beast::error_code result;
        http::async_write(*stream, req, [&](beast::error_code ec, size_t) {
            if (ec || aborted.load()) {
                result = ec ? ec : asio::error::operation_aborted;
                return;
            }
            http::async_read(*stream, buffer, parser, [&](beast::error_code ec2, size_t) { result = ec2; });
        });
        RunAll();
        answered = parser.got_some();
        if (result) {
            error = result == beast::error::timeout ? std::string("the request timed out") : result.message();
            Drop();
            return false;
        }
        auto& res = parser.get();
        response.status = int(res.result_int());
        response.reason = std::string(res.reason());
        response.headers.clear();
        response.contentType.clear();
        for (const auto& field : res) {
            const std::string name(field.name_string());
            if (field.name() == http::field::content_length || field.name() == http::field::transfer_encoding ||
                field.name() == http::field::connection)
                continue;
            if (field.name() == http::field::content_type) {
                response.contentType = std::string(field.value());
                continue;
            }
            response.headers.emplace_back(name, std::string(field.value()));
        }
        response.body = std::move(res.body());
        keepAlive = res.keep_alive();
        beast::get_lowest_layer(*stream).expires_never();
        return true;
    }
};

Connection::Connection(const Origin& origin) : m_impl(std::make_unique<Impl>()) {
    m_impl->origin = std::make_unique<Impl::Target>(
        Impl::Target{origin.Host(), origin.CaFile(), origin.Port(), origin.TimeoutMs()});
}

Connection::~Connection() { m_impl->Drop(); }

void Connection::Abort() {
    m_impl->aborted.store(true);
    Impl* impl = m_impl.get();
    asio::post(impl->ioc, [impl] {
        if (impl->stream) {
            beast::error_code ignored;
            beast::get_lowest_layer(*impl->stream).socket().close(ignored);
        }
    });
}

bool Connection::Send(const Request& request, Response& response, std::string& error) {
    Impl& impl = *m_impl;
    if (impl.aborted.load()) {
        error = "the request was cancelled";
        return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = impl.connected;
        if (!impl.connected && !impl.Connect(m_resumed, error)) return false;
        bool keepAlive = false, answered = false;
        if (impl.Exchange(request, response, keepAlive, answered, error)) {
            if (!keepAlive) impl.Drop();
            return true;
        }
        if (impl.aborted.load()) {
            error = "the request was cancelled";
            return false;
        }
        // Only a kept connection that failed before any answer is tried again, on a new one.
        if (!reused || answered) return false;
    }
    return false;
}

// ---- Origin ------------------------------------------------------------------------------------------

Origin::Origin(std::string host, uint16_t port, std::string caFile, uint32_t timeoutMs)
    : m_host(std::move(host)), m_port(port), m_caFile(std::move(caFile)), m_timeoutMs(timeoutMs) {}

std::shared_ptr<Origin> Origin::Make(const std::string& host, uint16_t port, const std::string& caFile,
                                     uint32_t timeoutMs) {
    return std::shared_ptr<Origin>(new Origin(host, port, caFile, timeoutMs ? timeoutMs : 30000));
}

std::shared_ptr<Connection> Origin::Acquire() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_idle.empty()) {
            std::shared_ptr<Connection> c = std::move(m_idle.back());
            m_idle.pop_back();
            return c;
        }
    }
    return std::shared_ptr<Connection>(new Connection(*this));
}

void Origin::Release(const std::shared_ptr<Connection>& connection, bool reusable) {
    if (!connection || !reusable || connection->m_impl->aborted.load() || !connection->m_impl->connected) return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_idle.size() < 8) m_idle.push_back(connection);
}

}  // namespace Platform::https
