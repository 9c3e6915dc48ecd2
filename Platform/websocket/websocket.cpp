// The web-socket client over Boost.Beast and Asio, one I/O thread per client. Every blocking call
// posts its operation to that thread and waits for the completion handler.
#include "Platform/websocket/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace Platform::websocket {

Endpoint ParseBaseUrl(const std::string& baseUrl) {
    Endpoint e;
    std::string rest = baseUrl;
    if (baseUrl.rfind("https://", 0) == 0) {
        e.secure = true;
        e.port = 443;
        rest = baseUrl.substr(8);
    }
    // An optional ":port" of digits at the end names another port.
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos && colon + 1 < rest.size() && rest.find(']', colon) == std::string::npos) {
        bool digits = true;
        for (size_t i = colon + 1; i < rest.size(); ++i) digits = digits && std::isdigit((unsigned char)rest[i]);
        if (digits && rest.size() - colon - 1 <= 5) {
            const unsigned long port = std::stoul(rest.substr(colon + 1));
            if (port > 0 && port <= 65535) {
                e.port = uint16_t(port);
                rest = rest.substr(0, colon);
            }
        }
    }
    if (rest.size() > 2 && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
    e.host = rest;
    return e;
}

namespace {

Error FromCode(const beast::error_code& ec) {
    Error e;
    if (ec == beast::error::timeout || ec == asio::error::timed_out) {
        e.code = kErrorTimedOut;
        e.text = "The operation timed out";
        return e;
    }
    e.code = uint32_t(ec.value() > 0 ? ec.value() : 1);
    e.text = ec.message();
    return e;
}

using PlainStream = ws::stream<beast::tcp_stream>;
using SecureStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

struct Client::Impl {
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
    std::unique_ptr<asio::ssl::context> ctx;
    std::shared_ptr<PlainStream> plain;
    std::shared_ptr<SecureStream> secure;
    std::atomic<bool> open{false};
    uint32_t sendTimeoutMs = 5000;  // read and written on the I/O thread only
    // Generation of the connection, so a completion of an old one never touches a new one.
    uint64_t generation = 0;

    std::once_flag started;
    std::atomic<bool> threadStarted{false};

    // The I/O thread starts with the first operation: a client that is made and never used holds none.
    void StartThread() {
        std::call_once(started, [this] {
            thread = std::thread([this] { ioc.run(); });
            threadStarted.store(true);
        });
    }
    ~Impl() {
        work.reset();
        if (!thread.joinable()) return;  // nothing ever ran, so nothing is open
        asio::post(ioc, [this] { CloseOnIo(); });
        thread.join();
    }

    template <class R, class Start>
    R Await(Start start) {
        StartThread();
        auto promise = std::make_shared<std::promise<R>>();
        std::future<R> future = promise->get_future();
        asio::post(ioc, [start = std::move(start), promise]() mutable {
            auto done = std::make_shared<std::atomic<bool>>(false);
            start([promise, done](R r) {
                if (!done->exchange(true)) promise->set_value(std::move(r));
            });
        });
        return future.get();
    }

    beast::tcp_stream& Lowest() {
        return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
    }

    void CloseOnIo() {
        open.store(false);
        if (!plain && !secure) return;
        beast::error_code ignored;
        Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        Lowest().socket().close(ignored);
    }
};

Client::Client() : m_impl(std::make_shared<Impl>()) {}
Client::~Client() { m_impl.reset(); }

bool Client::IsOpen() const { return m_impl->open.load(); }

void Client::Close() {
    Impl* impl = m_impl.get();
    impl->open.store(false);
    if (!impl->threadStarted.load()) return;  // never connected: nothing to close
    // Waits until the socket is closed on the I/O thread, so pending operations have been cancelled.
    impl->Await<int>([impl](auto done) {
        impl->CloseOnIo();
        done(0);
    });
}

bool Client::Connect(const Endpoint& endpoint, const std::string& path, const ConnectOptions& options,
                     int* httpStatus, Error* error) {
    struct Outcome {
        bool ok = false;
        int status = 0;
        Error error;
    };
    Impl* impl = m_impl.get();
    if (httpStatus) *httpStatus = 0;
    if (impl->open.load()) {
        if (error) *error = Error{114, "Already connected"};
        return false;
    }
    const Outcome outcome = impl->Await<Outcome>([impl, endpoint, path, options](auto done) {
        impl->CloseOnIo();
        ++impl->generation;
        impl->sendTimeoutMs = options.sendTimeoutMs;
        impl->plain.reset();
        impl->secure.reset();
        if (endpoint.secure) {
            impl->ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
            beast::error_code ec;
            impl->ctx->set_verify_mode(asio::ssl::verify_peer, ec);
            if (!options.caFile.empty()) {
                impl->ctx->load_verify_file(options.caFile, ec);
            } else {
                impl->ctx->set_default_verify_paths(ec);
            }
            if (ec) return done(Outcome{false, 0, FromCode(ec)});
            impl->secure = std::make_shared<SecureStream>(impl->ioc, *impl->ctx);
            if (!SSL_set_tlsext_host_name(impl->secure->next_layer().native_handle(), endpoint.host.c_str())) {
                return done(Outcome{false, 0, Error{22, "Could not set the TLS server name"}});
            }
            impl->secure->next_layer().set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
        } else {
            impl->plain = std::make_shared<PlainStream>(impl->ioc);
        }
        auto resolver = std::make_shared<tcp::resolver>(impl->ioc);
        const uint64_t gen = impl->generation;
        resolver->async_resolve(
            endpoint.host, std::to_string(endpoint.port),
            [impl, resolver, endpoint, path, options, gen, done](beast::error_code ec,
                                                                 tcp::resolver::results_type results) mutable {
                if (ec || gen != impl->generation) return done(Outcome{false, 0, FromCode(ec)});
                impl->Lowest().expires_after(std::chrono::milliseconds(options.connectTimeoutMs));
                impl->Lowest().async_connect(results, [impl, endpoint, path, options, gen, done](
                                                          beast::error_code ec, tcp::endpoint) mutable {
                    if (ec || gen != impl->generation) return done(Outcome{false, 0, FromCode(ec)});
                    auto upgrade = [impl, endpoint, path, options, gen, done]() mutable {
                        auto decorate = [options](ws::request_type& req) {
                            if (!options.userAgent.empty()) req.set(http::field::user_agent, options.userAgent);
                            for (const auto& h : options.headers) req.set(h.first, h.second);
                        };
                        auto response = std::make_shared<ws::response_type>();
                        auto finish = [impl, response, gen, done](beast::error_code ec) mutable {
                            const int status = int(response->result_int());
                            if (ec || gen != impl->generation) {
                                Error e = FromCode(ec);
                                if (ec == ws::error::upgrade_declined || (status != 0 && status != 101)) {
                                    e = Error{kErrorUpgradeRefused, "The server refused the web-socket upgrade"};
                                }
                                return done(Outcome{false, status, e});
                            }
                            impl->Lowest().expires_never();
                            impl->open.store(true);
                            done(Outcome{true, status, Error{}});
                        };
                        std::string hostHeader = endpoint.host;
                        if ((endpoint.secure && endpoint.port != 443) || (!endpoint.secure && endpoint.port != 80)) {
                            hostHeader += ":" + std::to_string(endpoint.port);
                        }
                        if (impl->secure) {
                            impl->secure->set_option(ws::stream_base::decorator(decorate));
                            impl->secure->async_handshake(*response, hostHeader, path, finish);
                        } else {
                            impl->plain->set_option(ws::stream_base::decorator(decorate));
                            impl->plain->async_handshake(*response, hostHeader, path, finish);
                        }
                    };
                    if (impl->secure) {
                        impl->secure->next_layer().async_handshake(
                            asio::ssl::stream_base::client, [upgrade, done](beast::error_code ec) mutable {
                                if (ec) return done(Outcome{false, 0, FromCode(ec)});
                                upgrade();
                            });
                    } else {
                        upgrade();
                    }
                });
            });
    });
    if (httpStatus) *httpStatus = outcome.status;
    if (!outcome.ok) {
        if (error) *error = outcome.error;
        Close();
        return false;
    }
    return true;
}

bool Client::SendText(const std::string& message, Error* error) {
    Impl* impl = m_impl.get();
    if (!impl->open.load()) {
        if (error) *error = Error{107, "Not connected"};
        return false;
    }
    auto data = std::make_shared<std::string>(message);
    const Error result = impl->Await<Error>([impl, data](auto done) {
        if (!impl->open.load() || (!impl->plain && !impl->secure)) return done(Error{107, "Not connected"});
        auto timer = std::make_shared<asio::steady_timer>(impl->ioc);
        // The send time-out is read when the connection was made; kept on the impl to avoid a lock.
        timer->expires_after(std::chrono::milliseconds(impl->sendTimeoutMs));
        timer->async_wait([impl, done](beast::error_code ec) mutable {
            if (ec) return;  // cancelled: the write finished
            impl->CloseOnIo();
            done(Error{kErrorTimedOut, "The operation timed out"});
        });
        auto onWrite = [timer, data, done](beast::error_code ec, size_t) mutable {
            timer->cancel();
            done(ec ? FromCode(ec) : Error{});
        };
        if (impl->secure) {
            impl->secure->text(true);
            impl->secure->async_write(asio::buffer(*data), onWrite);
        } else {
            impl->plain->text(true);
            impl->plain->async_write(asio::buffer(*data), onWrite);
        }
    });
    if (result.code != 0) {
        if (error) *error = result;
        Close();
        return false;
    }
    return true;
}

bool Client::ReadSome(char* buffer, size_t size, size_t* received, PieceType* type, Error* error) {
    struct Outcome {
        bool ok = false;
        size_t n = 0;
        PieceType type = PieceType::TextMessageEnd;
        Error error;
    };
    Impl* impl = m_impl.get();
    if (received) *received = 0;
    if (!impl->open.load()) {
        if (error) *error = Error{107, "Not connected"};
        return false;
    }
    const Outcome outcome = impl->Await<Outcome>([impl, buffer, size](auto done) {
        if (!impl->plain && !impl->secure) return done(Outcome{false, 0, PieceType::Close, Error{107, "Not connected"}});
        auto handle = [done](auto& stream, beast::error_code ec, size_t n) mutable {
            if (ec == ws::error::closed) return done(Outcome{true, n, PieceType::Close, Error{}});
            if (ec) return done(Outcome{false, n, PieceType::Close, FromCode(ec)});
            const bool end = stream.is_message_done();
            PieceType t;
            if (stream.got_text()) {
                t = end ? PieceType::TextMessageEnd : PieceType::TextFragment;
            } else {
                t = end ? PieceType::BinaryMessageEnd : PieceType::BinaryFragment;
            }
            done(Outcome{true, n, t, Error{}});
        };
        if (impl->secure) {
            auto s = impl->secure;
            s->async_read_some(asio::buffer(buffer, size),
                               [s, handle](beast::error_code ec, size_t n) mutable { handle(*s, ec, n); });
        } else {
            auto s = impl->plain;
            s->async_read_some(asio::buffer(buffer, size),
                               [s, handle](beast::error_code ec, size_t n) mutable { handle(*s, ec, n); });
        }
    });
    if (received) *received = outcome.n;
    if (type) *type = outcome.type;
    if (!outcome.ok) {
        if (error) *error = outcome.error;
        return false;
    }
    if (outcome.type == PieceType::Close) impl->open.store(false);
    return true;
}

}  // namespace Platform::websocket
