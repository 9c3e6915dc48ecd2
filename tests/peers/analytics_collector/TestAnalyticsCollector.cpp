// The collector over Boost.Beast, synchronous: an accept thread and one thread per connection.
#include "tests/peers/analytics_collector/TestAnalyticsCollector.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace IvraTestPeer {

struct TestAnalyticsCollector::State {
    asio::io_context ioc;
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread acceptThread;
    uint16_t port = 0;
    bool stopping = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int status = 200;
    std::deque<int> queued;
    bool stalled = false;
    std::vector<CollectedRequest> requests;
    std::vector<int> sockets;  // native handles of open connections
    std::vector<std::thread> connections;

    void AcceptLoop();
    void Serve(tcp::socket socket);
};

void TestAnalyticsCollector::State::AcceptLoop() {
    const int fd = acceptor->native_handle();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        boost::system::error_code ec;
        tcp::socket socket(ioc);
        acceptor->accept(socket, ec);
        if (ec) continue;
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        sockets.push_back(socket.native_handle());
        connections.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
}

void TestAnalyticsCollector::State::Serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    beast::ssl_stream<tcp::socket&> stream(socket, ctx);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    beast::flat_buffer buffer;
    while (!ec) {
        http::request<http::string_body> req;
        http::read(stream, buffer, req, ec);
        if (ec) break;
        int answer;
        {
            std::unique_lock<std::mutex> lock(mutex);
            CollectedRequest r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            r.contentType = std::string(req[http::field::content_type]);
            r.accept = std::string(req[http::field::accept]);
            r.body = req.body();
            requests.push_back(std::move(r));
            changed.notify_all();
            changed.wait(lock, [this] { return !stalled || stopping; });
            if (stopping) break;
            if (!queued.empty()) {
                answer = queued.front();
                queued.pop_front();
            } else {
                answer = status;
            }
        }
        http::response<http::string_body> res{static_cast<http::status>(answer), req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = answer == 200 ? "1" : "{\"error\":\"forced\"}";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(stream, res, ec);
        if (!req.keep_alive()) break;
    }
    stream.shutdown(ec);
    std::lock_guard<std::mutex> lock(mutex);
    for (int& s : sockets)
        if (s == fd) s = -1;
}

TestAnalyticsCollector::TestAnalyticsCollector() : m_state(std::make_shared<State>()) {}

TestAnalyticsCollector::~TestAnalyticsCollector() { Stop(); }

bool TestAnalyticsCollector::Start(const std::string& certFile, const std::string& keyFile, uint16_t port) {
    Stop();
    auto s = std::make_shared<State>();
    boost::system::error_code ec;
    s->ctx.use_certificate_chain_file(certFile, ec);
    if (ec) return false;
    s->ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return false;
    {
        // Keep the answers chosen before a restart.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        s->status = m_state->status;
        s->requests = m_state->requests;
    }
    s->acceptor = std::make_unique<tcp::acceptor>(s->ioc);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    s->acceptor->open(endpoint.protocol(), ec);
    if (!ec) s->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s->acceptor->bind(endpoint, ec);
    if (!ec) s->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    s->port = s->acceptor->local_endpoint().port();
    s->acceptThread = std::thread([s] { s->AcceptLoop(); });
    m_state = s;
    return true;
}

void TestAnalyticsCollector::Stop() {
    std::shared_ptr<State> s = m_state;
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->stopping || !s->acceptor) return;
        s->stopping = true;
        for (int fd : s->sockets)
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
        s->changed.notify_all();
    }
    if (s->acceptThread.joinable()) s->acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        connections.swap(s->connections);
    }
    for (auto& t : connections) t.join();
    boost::system::error_code ec;
    s->acceptor->close(ec);
}

uint16_t TestAnalyticsCollector::Port() const { return m_state->port; }

std::string TestAnalyticsCollector::BaseUrl() const { return "https://localhost:" + std::to_string(m_state->port); }

void TestAnalyticsCollector::SetStatus(int status) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->status = status;
}

void TestAnalyticsCollector::QueueStatuses(const std::vector<int>& statuses) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->queued.insert(m_state->queued.end(), statuses.begin(), statuses.end());
}

void TestAnalyticsCollector::SetStalled(bool stalled) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stalled = stalled;
    m_state->changed.notify_all();
}

std::vector<CollectedRequest> TestAnalyticsCollector::Requests() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->requests;
}

size_t TestAnalyticsCollector::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::shared_ptr<State> s = m_state;
    std::unique_lock<std::mutex> lock(s->mutex);
    s->changed.wait_for(lock, timeout, [&] { return s->requests.size() >= count; });
    return s->requests.size();
}

}  // namespace IvraTestPeer
