// HTTPS/1.1 requests to one origin over kept-alive connections.
//
// TLS always verifies the peer: the chain against the system's trust store (plus a CA file when one is
// named) and the host name against the certificate. The trust store is read once per process and trust
// source (a CA file that changes on disk is read again), not per connection, and a new connection to an
// origin offers the TLS session ticket of an earlier one.
//
// Send blocks the calling thread; Abort may run on any thread and makes a running Send fail at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Platform::https {

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType;  // sent with a body
};

struct Response {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, without the framing ones
    std::string contentType;
    std::string body;
};

class Origin;

// One connection of an origin; handed out by Origin::Acquire, given back with Origin::Release.
class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects when not connected, sends the request and reads the whole answer (at most
    // kMaxBodyBytes of body) within the origin's time-out. False with a text on any failure; a kept
    // connection the server had closed in the meantime is replaced once without the caller seeing it.
    bool Send(const Request& request, Response& response, std::string& error);
    void Abort();
    // The last handshake resumed an earlier TLS session.
    bool Resumed() const { return m_resumed; }

    static constexpr size_t kMaxBodyBytes = 64u * 1024 * 1024;

private:
    friend class Origin;
    struct Impl;
    explicit Connection(const Origin& origin);
    std::unique_ptr<Impl> m_impl;
    bool m_resumed = false;
};

class Origin {
public:
    // host: a name or an IPv4/IPv6 literal; caFile: empty for the system's store alone.
    static std::shared_ptr<Origin> Make(const std::string& host, uint16_t port, const std::string& caFile,
                                        uint32_t timeoutMs);
    // An idle kept connection, or a new one (not connected yet).
    std::shared_ptr<Connection> Acquire();
    // Gives a connection back; it is kept for the next request when it may be used again.
    void Release(const std::shared_ptr<Connection>& connection, bool reusable);

    const std::string& Host() const { return m_host; }
    uint16_t Port() const { return m_port; }
    const std::string& CaFile() const { return m_caFile; }
    uint32_t TimeoutMs() const { return m_timeoutMs; }

private:
    Origin(std::string host, uint16_t port, std::string caFile, uint32_t timeoutMs);
    std::string m_host;
    uint16_t m_port;
    std::string m_caFile;
    uint32_t m_timeoutMs;
    std::mutex m_lock;
    std::vector<std::shared_ptr<Connection>> m_idle;
};

// How many times this process has read a trust store (for tests and the benchmark).
uint64_t TrustStoreLoads();

}  // namespace Platform::https
