#include "Subsystems/web/Ivra_ServicesWebSocket.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

namespace Ivra::Web {

namespace {
const Ivra::Logger::UnitLog kLog(L"Ivra_ServicesWebSocket");
constexpr const wchar_t* kFnConnect = L"Ivra::Web::Ivra_ServicesWebSocket::Connect";
constexpr const wchar_t* kFnClose = L"Ivra::Web::Ivra_ServicesWebSocket::CloseConnection";
constexpr const wchar_t* kFnSend = L"Ivra::Web::Ivra_ServicesWebSocket::Send";
constexpr const wchar_t* kFnReceive = L"Ivra::Web::Ivra_ServicesWebSocket::Receive";

// The characters that may follow a redacted key before its value.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::string FrameSummary(const std::string& frame) {
    std::string command;
    for (char c : frame) {
        if (c == ' ' || command.size() == 16) break;
        command += (c >= 'A' && c <= 'Z') ? c : '?';
    }
    if (command.empty()) command = "(none)";
    return command + ", " + std::to_string(frame.size()) + " bytes";
}

std::string RedactTokens(const std::string& text) {
    static const char* const kKeys[] = {"\"public_token\"", "\"auth_token\"", "\"publicToken\"", "\"authToken\""};
    std::string out = text;
    for (const char* key : kKeys) {
        const std::string k = key;
        size_t from = 0;
        for (;;) {
            const size_t at = out.find(k, from);
            if (at == std::string::npos) break;
            size_t i = at + k.size();
            while (i < out.size() && IsJsonSpace(out[i])) ++i;
            if (i >= out.size() || out[i] != ':') {
                from = at + k.size();
                continue;
            }
            ++i;
            while (i < out.size() && IsJsonSpace(out[i])) ++i;
            if (i < out.size() && out[i] == '"') {
                size_t end = i + 1;
                while (end < out.size() && out[end] != '"') end += (out[end] == '\\') ? 2 : 1;
                end = std::min(end + 1, out.size());
                out.replace(i, end - i, "\"(not shown)\"");
                from = i + 13;
            } else {
                // Not a string: drop everything up to the next separator.
                size_t end = i;
                while (end < out.size() && out[end] != ',' && out[end] != '}' && out[end] != ']') ++end;
                out.replace(i, end - i, "\"(not shown)\"");
                from = i + 13;
            }
        }
    }
    return out;
}

Ivra_ServicesWebSocket::Ivra_ServicesWebSocket() : m_client(std::make_unique<Platform::websocket::Client>()) {}

Ivra_ServicesWebSocket::~Ivra_ServicesWebSocket() {
    if (m_connected.load()) CloseConnection();
}

void Ivra_ServicesWebSocket::RecordError(uint32_t code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_lastErrorCode = code;
    m_lastErrorText = text.empty() ? L"Unknown" : Utf8ToWide(text);
}

uint32_t Ivra_ServicesWebSocket::GetLastErrorCode() const {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_lastErrorCode;
}

std::wstring Ivra_ServicesWebSocket::GetLastErrorText() const {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_lastErrorText;
}

bool Ivra_ServicesWebSocket::Connect(const std::wstring& baseUrl, const std::wstring& path, const std::wstring& authToken,
                                     const std::wstring& userAgent) {
    kLog.Normal(L"Attempting Web Socket Connection to %ls with end point = %ls", baseUrl.c_str(), path.c_str());
    kLog.Detailed(L"User Agent = [%ls]", userAgent.c_str());
    const Platform::websocket::Endpoint endpoint = Platform::websocket::ParseBaseUrl(WideToUtf8(baseUrl));
    if (!endpoint.secure && !authToken.empty()) {
        RecordError(kErrorInvalidParameter, "A bearer token is never sent without TLS");
        kLog.Normal(L"WinHttpConnect Failed with error %d [%ls]", int(kErrorInvalidParameter),
                    L"A bearer token is never sent without TLS");
        debug_print(kFnConnect, __LINE__, L"Refused a web socket without TLS to %ls\n", baseUrl.c_str());
        CloseConnection();
        return false;
    }
    Platform::websocket::ConnectOptions options;
    if (!authToken.empty()) options.headers.push_back({"authorization", "Bearer " + WideToUtf8(authToken)});
    options.userAgent = WideToUtf8(userAgent);
    options.caFile = m_caFile;
    options.connectTimeoutMs = uint32_t(m_connectTimeoutMs > 0 ? m_connectTimeoutMs : 1);
    options.sendTimeoutMs = uint32_t(m_sendTimeoutMs > 0 ? m_sendTimeoutMs : 1);
    int status = 0;
    Platform::websocket::Error error;
    if (!m_client->Connect(endpoint, WideToUtf8(path), options, &status, &error)) {
        RecordError(error.code, error.text);
        const std::wstring text = GetLastErrorText();
        if (status != 0 && status != 101) {
            kLog.Normal(L"WinHttpQueryHeaders Returned status code %d.  WinHttpWebSocketCompleteUpgrade is expected to "
                        L"fail.  Cannot complete web socket connection.",
                        status);
            kLog.Normal(L"WinHttpWebSocketCompleteUpgrade Failed with error %d [%ls]", int(error.code), text.c_str());
        } else if (status == 0) {
            kLog.Normal(L"WinHttpSendRequest Failed with error %d [%ls]", int(error.code), text.c_str());
        } else {
            kLog.Normal(L"WinHttpWebSocketCompleteUpgrade Failed with error %d [%ls]", int(error.code), text.c_str());
        }
        debug_print(kFnConnect, __LINE__, L"Web socket connection failed with error %d [%ls]\n", int(error.code),
                    text.c_str());
        CloseConnection();
        return false;
    }
    m_connected.exchange(true);
    kLog.Normal(L"Successfully made web socket connection to services");
    return true;
}

void Ivra_ServicesWebSocket::CloseConnection() {
    kLog.Normal(L"Closing Web Socket Connection");
    m_client->Close();
    if (m_connected.exchange(false)) debug_print(kFnClose, __LINE__, L"Web socket closed\n");
}

bool Ivra_ServicesWebSocket::Send(const std::string& message) {
    if (!m_connected.load()) {
        RecordError(kErrorInvalidOperation, "The operation is not allowed while not connected");
        kLog.Normal(L"ERROR: Attempted to call Send without an active connection.");
        debug_print(kFnSend, __LINE__, L"ERROR: Attempted to call Send without an active connection.\n");
        return false;
    }
    if (kLog.Enabled(2)) kLog.Detailed(L"Sending web socket message [%s]", FrameSummary(message).c_str());
    Platform::websocket::Error error;
    if (!m_client->SendText(message, &error)) {
        RecordError(error.code, error.text);
        kLog.Normal(L"WinHttpWebSocketSend Failed with error %d [%ls]", int(error.code), GetLastErrorText().c_str());
        debug_print(kFnSend, __LINE__, L"WinHttpWebSocketSend Failed with error %d\n", int(error.code));
        CloseConnection();
        return false;
    }
    return true;
}

bool Ivra_ServicesWebSocket::Receive(std::string& message) {
    if (!m_connected.load()) {
        RecordError(kErrorInvalidOperation, "The operation is not allowed while not connected");
        kLog.Normal(L"ERROR: Attempted to call Receive without an active connection.");
        debug_print(kFnReceive, __LINE__, L"ERROR: Attempted to call Receive without an active connection.\n");
        return false;
    }
    message.clear();
    char buffer[kReceiveBufferBytes];
    for (;;) {
        size_t received = 0;
        Platform::websocket::PieceType type;
        Platform::websocket::Error error;
        if (!m_client->ReadSome(buffer, sizeof(buffer), &received, &type, &error)) {
            RecordError(error.code, error.text);
            kLog.Normal(L"WinHttpWebSocketReceive Failed with error %d [%ls]", int(error.code), GetLastErrorText().c_str());
            debug_print(kFnReceive, __LINE__, L"WinHttpWebSocketReceive Failed with error %d\n", int(error.code));
            CloseConnection();
            return false;
        }
        using Platform::websocket::PieceType;
        if (type == PieceType::TextFragment || type == PieceType::TextMessageEnd) {
            message.append(buffer, received);
            kLog.Detailed(L"Received %d web socket bytes", int(received));
            if (type == PieceType::TextFragment) continue;
        }
        if (type == PieceType::TextMessageEnd || type == PieceType::Close) {
            if (kLog.Enabled(2)) kLog.Detailed(L"Received web socket message [%s]", FrameSummary(message).c_str());
            return true;
        }
        // A binary message: the rest of it is read and dropped, the connection stays open.
        kLog.Normal(L"Unexpected buffer type received: %d", type == PieceType::BinaryFragment ? 1 : 0);
        while (type == PieceType::BinaryFragment) {
            if (!m_client->ReadSome(buffer, sizeof(buffer), &received, &type, &error)) break;
        }
        RecordError(kErrorInvalidParameter, "The parameter is incorrect.");
        return false;
    }
}

}  // namespace Ivra::Web
