// A small account service for tests: HTTPS REST paths, the client configuration and the device web
// socket on one loopback port, with a certificate that the tests make with the openssl command line.
//
// It keeps one account (e-mail and password hash), hands out random bearer tokens, answers the device
// web socket's frames (PING, STATE, PROXYSTART, CLOSE) and pushes the account's device list after each
// presence frame: a list the test sets, or the one built from what the signed-in PCs publish. Tests can force a status or a hang for a path, push frames and close sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace IvraTestPeer {

// Writes a self-signed certificate for "localhost" and 127.0.0.1 (and its key) into dir.
bool MakeSelfSignedCertificate(const std::string& dir, std::string* certPath, std::string* keyPath,
                               const std::string& commonName = "localhost");

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query
    std::string authorization;
    std::string userAgent;
    std::string contentType;
    std::string body;
};

class TestAccountService {
public:
    TestAccountService();
    ~TestAccountService();

    // Listens on 127.0.0.1 (port 0: any free one); false when the certificate cannot be loaded or the
    // port bound.
    bool Start(const std::string& certFile, const std::string& keyFile, uint16_t port = 0);
    void Stop();
    uint16_t Port() const;
    std::string BaseUrl() const;  // "https://localhost:PORT"

    // The account.
    void SetAccount(const std::string& email, const std::string& passwordHash, bool emailVerified = true);
    void SetLocked(bool locked);
    void SetForbidden(bool forbidden);  // sign-in answers 403
    // The JSON text of the "/v2/windows" answer ("websocket" is added when the text has none).
    void SetV2Configuration(const std::string& json);
    // The device list pushed after a presence frame (a JSON array text; empty: nothing is pushed).
    void SetDevicesJson(const std::string& json);
    // On: the device list is the PCs that are online, built from what each publishes on its web socket
    // (its "ONLINE" record) and how it signed in (uuid, name, type, OS), each reached on the address it
    // connects from; pushed to every open socket whenever a PC comes online, goes offline or drops.
    void SetListPublished(bool on);
    void SetProxyJoinJson(const std::string& json);

    // Answers every request whose path begins with the prefix with this status (and body), or never
    // (hang) until the service stops.
    void ForceStatus(const std::string& pathPrefix, int status, const std::string& body = "{}");
    void ForceHang(const std::string& pathPrefix);
    void ClearForced();

    // The web socket.
    void PushToAll(const std::string& frame, bool binary = false);
    void CloseAllSockets();  // drops the connections without a close frame
    size_t OpenSockets() const;
    size_t SocketsAccepted() const;
    std::vector<std::string> ReceivedFrames() const;
    // Waits until a received frame begins with the prefix (counting from index `from`); its index or -1.
    int WaitForFrame(const std::string& prefix, std::chrono::milliseconds timeout, size_t from = 0) const;

    // The region answer of "/v1/config/current/<region>" and the client configuration of
    // "/client/windows" (JSON texts).
    void SetRegionConfigJson(const std::string& json);
    void SetClientConfigJson(const std::string& json);
    // The account's user id; devices get ids from 5000 on as "/v2/device/?uuidhex=" asks for them.
    int64_t UserId() const;
    // The account's public token (the one every sign-in answer carries).
    std::string PublicToken() const;
    // A key that belongs to a device of another account (kind 1 device, 2 session).
    void AddForeignKey(int kind, uint64_t deviceId, const std::string& key, int64_t ownerUserId);
    std::string StoredKey(int kind, uint64_t deviceId) const;
    // Connect-with-code: the device record a code resolves to (a JSON object text) and the requester
    // device ids "/v2/cwc/authorize" admits.
    void SetCwcDevice(const std::string& code, const std::string& deviceJson);
    void AllowCwcRequester(uint64_t deviceId);
    bool CwcEnabled() const;
    // Stored preference values ("/v1/prefs/value" writes them).
    std::map<std::string, int> Preferences() const;

    std::vector<RecordedRequest> Requests() const;
    // Waits until a request for the path (without query) was recorded; the number recorded.
    size_t WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const;
    bool IsValidToken(const std::string& token) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace IvraTestPeer
