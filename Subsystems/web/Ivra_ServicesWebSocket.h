// A blocking client of one web socket to the account services: connect with the bearer token, send one
// text message, receive one whole text message, close. Only the device web socket uses it.
#pragma once

#include "Platform/websocket/websocket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Ivra::Web {

class Ivra_ServicesWebSocket {
public:
    static constexpr uint32_t kErrorInvalidOperation = 4317;
    static constexpr uint32_t kErrorInvalidParameter = 87;
    static constexpr size_t kReceiveBufferBytes = 1024;

    Ivra_ServicesWebSocket();
    virtual ~Ivra_ServicesWebSocket();
    Ivra_ServicesWebSocket(const Ivra_ServicesWebSocket&) = delete;
    Ivra_ServicesWebSocket& operator=(const Ivra_ServicesWebSocket&) = delete;

    // The base URL is "https://host[:port]" (TLS) or a bare host (no TLS); a bearer token is refused
    // over a connection without TLS.
    virtual bool Connect(const std::wstring& baseUrl, const std::wstring& path, const std::wstring& authToken,
                         const std::wstring& userAgent);
    virtual void CloseConnection();
    virtual bool Send(const std::string& message);
    virtual bool Receive(std::string& message);
    virtual bool IsConnected() const { return m_connected.load(); }
    virtual uint32_t GetLastErrorCode() const;
    virtual std::wstring GetLastErrorText() const;
    virtual int32_t GetConnectTimeout() const { return m_connectTimeoutMs; }
    virtual void SetConnectTimeout(int32_t ms) { m_connectTimeoutMs = ms; }
    virtual int32_t GetSendTimeout() const { return m_sendTimeoutMs; }
    virtual void SetSendTimeout(int32_t ms) { m_sendTimeoutMs = ms; }
    virtual int32_t GetReceiveTimeout() const { return m_receiveTimeoutMs; }
    virtual void SetReceiveTimeout(int32_t ms) { m_receiveTimeoutMs = ms; }

    // The CA file that TLS connections trust instead of the system's store (empty: the system's).
    void SetCaFile(const std::string& caFile) { m_caFile = caFile; }

private:
    void RecordError(uint32_t code, const std::string& text);

    std::atomic<bool> m_connected{false};
    mutable std::mutex m_errorMutex;
    uint32_t m_lastErrorCode = 0;
    std::wstring m_lastErrorText = L"No Error";
    std::unique_ptr<Platform::websocket::Client> m_client;
    int32_t m_connectTimeoutMs = 10000;
    int32_t m_sendTimeoutMs = 5000;
    // Applied to nothing: the channel may stay silent for long; a read waits until data or a close.
    int32_t m_receiveTimeoutMs = 5000;
    std::string m_caFile;
};

// What the log shows of a web-socket frame: its command word and its size ("PING, 12 bytes"); a frame's
// text itself never reaches the log.
std::string FrameSummary(const std::string& frame);

// Copies one log-safe text of the web services: each "public_token" (and "auth_token") value of a
// message is replaced by "(not shown)".
std::string RedactTokens(const std::string& text);

}  // namespace Ivra::Web
