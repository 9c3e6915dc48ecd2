// A blocking client of one web socket (RFC 6455) over TCP, with TLS when asked: connect with extra
// request headers, send one text message, read a message piece by piece, close from any thread.
//
// TLS always verifies the peer: the certificate chain against the system's trust store (or a CA file
// given for the connection) and the host name against the certificate. Time-outs bound the connect,
// the TLS and upgrade handshakes and each send; a read waits until data, a close or an error arrives.
//
// One send and one read may run at the same time on two threads; Close may run on any thread while
// they do, and makes them fail at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Platform::websocket {

// Where to connect: "https://host[:port]" is secure on port 443 by default; any other text is taken
// whole as a host name (with an optional ":port") on port 80 without TLS. No path is read.
struct Endpoint {
    std::string host;
    uint16_t port = 80;
    bool secure = false;
};
Endpoint ParseBaseUrl(const std::string& baseUrl);

// What one read delivered.
enum class PieceType { TextMessageEnd, TextFragment, BinaryMessageEnd, BinaryFragment, Close };

// An error: a number (an errno value, or one of the codes below) and its text.
struct Error {
    uint32_t code = 0;
    std::string text;
};
inline constexpr uint32_t kErrorTimedOut = 110;       // ETIMEDOUT
inline constexpr uint32_t kErrorUpgradeRefused = 12152; // the server did not switch protocols

struct ConnectOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
    std::string userAgent;
    std::string caFile;  // empty: the system's trust store
    uint32_t connectTimeoutMs = 10000;
    uint32_t sendTimeoutMs = 5000;
};

class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Resolves, connects, runs the TLS handshake when secure and the upgrade. httpStatus receives the
    // status of the upgrade answer (0 when none came). False with the error on any failure.
    bool Connect(const Endpoint& endpoint, const std::string& path, const ConnectOptions& options, int* httpStatus,
                 Error* error);
    // Sends the bytes as one text message; false on failure or time-out (the connection is then closed).
    bool SendText(const std::string& message, Error* error);
    // Reads at most size bytes of the current message. A close frame from the peer gives PieceType::Close
    // and true; any failure gives false.
    bool ReadSome(char* buffer, size_t size, size_t* received, PieceType* type, Error* error);
    // Shuts the connection down without a close frame; pending operations fail. Safe to repeat.
    void Close();
    bool IsOpen() const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace Platform::websocket
