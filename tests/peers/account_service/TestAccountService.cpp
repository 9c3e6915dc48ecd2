// The test account service over Boost.Beast: one I/O thread, every session asynchronous on it.
#include "tests/peers/account_service/TestAccountService.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cpprest/json.h>

#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace wsk = beast::websocket;
namespace json = web::json;
using tcp = asio::ip::tcp;

namespace IvraTestPeer {

bool MakeSelfSignedCertificate(const std::string& dir, std::string* certPath, std::string* keyPath,
                               const std::string& commonName) {
    *certPath = dir + "/service-cert.pem";
    *keyPath = dir + "/service-key.pem";
    std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", *keyPath, "-out",
                                     *certPath, "-days", "2", "-subj", "/CN=" + commonName, "-addext",
                                     "subjectAltName=DNS:" + commonName + ",IP:127.0.0.1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {
std::string RandomToken() {
    unsigned char bytes[24];
    RAND_bytes(bytes, sizeof(bytes));
    static const char* digits = "0123456789abcdef";
    std::string out = "tok-";
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The text of hex digits ("" when they are not an even number of hex digits).
std::string HexText(const std::string& hex) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    if (hex.size() % 2) return out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::string();
        out += char(high * 16 + low);
    }
    return out;
}

std::string HexOf(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
}  // namespace

struct WsSession;
struct HttpSession;

struct TestAccountService::State : std::enable_shared_from_this<TestAccountService::State> {
    asio::io_context ioc;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;
    uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string email, passwordHash;
    bool emailVerified = true, locked = false, forbidden = false;
    std::set<std::string> tokens;
    // 44 characters, the size of the stream protocol's token field that a viewer presents it in.
    std::string publicToken = ("public-" + RandomToken()).substr(0, 44);
    std::string v2 = R"({"meta": {}})";
    std::string devices, proxyJoin;
    std::string regionConfig = R"({"base_server":"","region":"us"})";
    std::string clientConfig = "{}";
    int64_t userId = 1001;
    std::map<std::string, uint64_t> deviceIds;  // uuid hex -> id
    uint64_t nextDeviceId = 5000;
    std::map<std::pair<int, uint64_t>, std::pair<std::string, int64_t>> keys;  // (kind, id) -> key, owner
    std::map<std::string, int> prefs;
    std::string cwcCode, cwcLink;
    bool cwcEnabled = false;
    std::map<std::string, std::string> cwcDevices;
    std::set<uint64_t> cwcAllowed;
    std::vector<std::pair<std::string, std::pair<int, std::string>>> forced;
    std::vector<std::string> hangs;
    std::vector<std::string> frames;
    std::vector<RecordedRequest> requests;
    // The PC behind each bearer token as it signed in (a refreshed token keeps its PC), for the device list
    // built from what the signed-in PCs publish.
    struct SignedInDevice {
        std::string uuid, name, type, os;
    };
    std::map<std::string, SignedInDevice> tokenDevices;
    bool listPublished = false;
    size_t accepted = 0;
    // Sessions, for pushes and shut-down (I/O thread only).
    std::vector<std::weak_ptr<WsSession>> sockets;
    std::vector<std::weak_ptr<HttpSession>> https;
    // Requests left unanswered on purpose: held open until the service stops.
    std::vector<std::shared_ptr<HttpSession>> hanging;

    void Accept();
    // The account's device list of the PCs that published themselves on their open sockets; pushed to
    // every socket (I/O thread only).
    void PushPublishedList();
    void Handle(http::request<http::string_body>& req, http::response<http::string_body>& res, bool* hang);
    bool TokenOk(const std::string& authorization) const {
        const std::string prefix = "Bearer ";
        if (authorization.rfind(prefix, 0) != 0) return false;
        return tokens.count(authorization.substr(prefix.size())) != 0;
    }
};

using SslStream = beast::ssl_stream<beast::tcp_stream>;

struct WsSession : std::enable_shared_from_this<WsSession> {
    wsk::stream<SslStream> ws;
    std::shared_ptr<TestAccountService::State> state;
    beast::flat_buffer buffer;
    std::deque<std::pair<std::string, bool>> out;  // frame, binary
    bool writing = false;
    bool closing = false;
    std::string token;       // the bearer token it was opened with
    std::string peerAddress;  // where the PC connects from
    json::value published;   // the device record of its last ONLINE frame (null: not online)

    WsSession(SslStream&& stream, std::shared_ptr<TestAccountService::State> s, std::string bearer)
        : ws(std::move(stream)), state(std::move(s)), token(std::move(bearer)) {
        beast::error_code ec;
        const auto endpoint = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
        if (!ec) peerAddress = endpoint.address().to_string();
    }

    void Start(http::request<http::string_body> req) {
        auto self = shared_from_this();
        ws.async_accept(req, [self](beast::error_code ec) {
            if (ec) return;
            {
                std::lock_guard<std::mutex> lock(self->state->mutex);
                ++self->state->accepted;
                self->state->sockets.push_back(self);
            }
            self->state->changed.notify_all();
            self->Read();
        });
    }
    void Read() {
        auto self = shared_from_this();
        ws.async_read(buffer, [self](beast::error_code ec, size_t) {
            if (ec) return self->Drop();
            const std::string text = beast::buffers_to_string(self->buffer.data());
            self->buffer.consume(self->buffer.size());
            self->OnFrame(text);
            if (!self->closing) self->Read();
        });
    }
    void Drop() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        bool relist;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            bool found = false;
            for (auto it = state->sockets.begin(); it != state->sockets.end();) {
                auto p = it->lock();
                found = found || (p && p.get() == this);
                it = (!p || p.get() == this) ? state->sockets.erase(it) : it + 1;
            }
            relist = found && state->listPublished && !published.is_null();
            published = json::value::null();
        }
        state->changed.notify_all();
        if (relist) state->PushPublishedList();  // the PC has gone from the others' lists
    }
    void OnFrame(const std::string& text) {
        std::string devices, proxyJoin;
        bool listPublished;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->frames.push_back(text);
            devices = state->devices;
            proxyJoin = state->proxyJoin;
            listPublished = state->listPublished;
        }
        state->changed.notify_all();
        const size_t sp = text.find(' ');
        const std::string cmd = text.substr(0, sp);
        std::string arg;
        if (sp != std::string::npos) {
            const size_t sp2 = text.find(' ', sp + 1);
            arg = text.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
        }
        if (cmd == "PING") {
            Send("PONG " + arg);
        } else if (cmd == "STATE") {
            Send("STATEOK " + arg);
        } else if (cmd == "PROXYSTART" && !proxyJoin.empty()) {
            Send("PROXYJOIN 0 " + proxyJoin);
        } else if (listPublished && (cmd == "ONLINE" || cmd == "ONLINECLIENT")) {
            // "ONLINE <time> <record>" puts the PC in the list, "ONLINECLIENT <time>" takes it out.
            json::value record = json::value::null();
            const size_t at = cmd == "ONLINE" && sp != std::string::npos ? text.find(' ', sp + 1) : std::string::npos;
            if (at != std::string::npos) {
                std::error_code ec;
                record = json::value::parse(text.substr(at + 1), ec);
                if (ec || !record.is_object()) record = json::value::null();
            }
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                published = record;
            }
            state->PushPublishedList();
        } else if ((cmd == "ONLINE" || cmd == "ONLINECLIENT") && !devices.empty()) {
            Send("DEVICES 0 " + devices);
        } else if (cmd == "CLOSE") {
            Send("CLOSE 0");
            closing = true;
        }
    }
    void Send(std::string frame, bool binary = false) {
        out.push_back({std::move(frame), binary});
        if (!writing) Write();
    }
    void Write() {
        if (out.empty()) {
            writing = false;
            if (closing) {
                auto self = shared_from_this();
                ws.async_close(wsk::close_code::normal, [self](beast::error_code) { self->Drop(); });
            }
            return;
        }
        writing = true;
        auto self = shared_from_this();
        ws.text(!out.front().second);
        ws.async_write(asio::buffer(out.front().first), [self](beast::error_code ec, size_t) {
            self->out.pop_front();
            if (ec) return self->Drop();
            self->Write();
        });
    }
};

struct HttpSession : std::enable_shared_from_this<HttpSession> {
    SslStream stream;
    std::shared_ptr<TestAccountService::State> state;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;

    HttpSession(tcp::socket&& socket, asio::ssl::context& ctx, std::shared_ptr<TestAccountService::State> s)
        : stream(std::move(socket), ctx), state(std::move(s)) {}

    void Start() {
        auto self = shared_from_this();
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
        stream.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
            if (ec) return;
            self->Read();
        });
    }
    void Read() {
        auto self = shared_from_this();
        req = {};
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
        http::async_read(stream, buffer, req, [self](beast::error_code ec, size_t) {
            if (ec) return;
            beast::get_lowest_layer(self->stream).expires_never();
            if (wsk::is_upgrade(self->req)) {
                const std::string auth(self->req[http::field::authorization]);
                bool ok;
                {
                    std::lock_guard<std::mutex> lock(self->state->mutex);
                    ok = self->state->TokenOk(auth);
                    self->state->requests.push_back({std::string(self->req.method_string()), std::string(self->req.target()),
                                                     auth, std::string(self->req[http::field::user_agent]), "", ""});
                }
                if (ok) {
                    const std::string bearer = auth.size() > 7 ? auth.substr(7) : std::string();
                    auto session = std::make_shared<WsSession>(std::move(self->stream), self->state, bearer);
                    session->Start(std::move(self->req));
                    return;
                }
                self->res = {http::status::unauthorized, self->req.version()};
                self->res.set(http::field::content_type, "application/json");
                self->res.body() = "{}";
                self->res.keep_alive(false);
                self->res.prepare_payload();
                http::async_write(self->stream, self->res, [self](beast::error_code, size_t) {});
                return;
            }
            bool hang = false;
            self->res = {};
            self->state->Handle(self->req, self->res, &hang);
            if (hang) {
                std::lock_guard<std::mutex> lock(self->state->mutex);
                self->state->hanging.push_back(self);  // kept until the service stops
                return;
            }
            http::async_write(self->stream, self->res, [self](beast::error_code ec, size_t) {
                if (ec || !self->res.keep_alive()) {
                    beast::error_code ignored;
                    beast::get_lowest_layer(self->stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
                    return;
                }
                self->Read();
            });
        });
    }
};

void TestAccountService::State::Accept() {
    auto self = shared_from_this();
    acceptor->async_accept([self](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // answers go out at once, as a real service's do
        auto session = std::make_shared<HttpSession>(std::move(socket), self->ctx, self);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->https.push_back(session);
            // Forget sessions that are gone.
            for (auto it = self->https.begin(); it != self->https.end();) it = it->expired() ? self->https.erase(it) : it + 1;
        }
        session->Start();
        self->Accept();
    });
}

void TestAccountService::State::PushPublishedList() {
    std::vector<std::shared_ptr<WsSession>> open;
    json::value list = json::value::array();
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& w : sockets)
            if (auto p = w.lock()) open.push_back(p);
        std::set<std::string> listed;
        for (const auto& p : open) {
            const auto who = tokenDevices.find(p->token);
            if (p->published.is_null() || who == tokenDevices.end() || who->second.uuid.empty()) continue;
            const SignedInDevice& pc = who->second;
            if (!listed.insert(pc.uuid).second) continue;  // one entry per PC, however many sockets it holds
            const json::value& record = p->published;
            auto it = deviceIds.find(HexOf(pc.uuid));
            if (it == deviceIds.end()) it = deviceIds.emplace(HexOf(pc.uuid), nextDeviceId++).first;
            json::value d = json::value::object();
            d["device_name"] = json::value::string(pc.name.empty() ? "PC " + std::to_string(it->second) : pc.name);
            d["device_id"] = json::value::number(int64_t(it->second));
            d["device_uuid"] = json::value::string(pc.uuid);
            d["public_token"] = json::value::string(publicToken);
            d["device_type"] = json::value::string(pc.type);
            d["device_os"] = json::value::string(pc.os);
            json::value info = json::value::object();
            const int internal = record.has_integer_field("internal_port") ? record.at("internal_port").as_integer() : 0;
            info["internal_port"] = json::value::number(internal);
            // The service listens on the loopback address only: every PC is seen from this machine, with no
            // router between, and is reached there on the port it listens on.
            info["public_port"] = json::value::number(internal);
            info["public_ip"] = json::value::string(p->peerAddress);
            info["supports_proxies"] =
                json::value::boolean(record.has_boolean_field("supports_proxies") && record.at("supports_proxies").as_bool());
            for (const char* key : {"ipv4", "ipv6"})
                if (record.has_string_field(key)) info[key] = record.at(key);
            if (record.has_array_field("addresses")) info["addresses"] = record.at("addresses");
            // Published as {"extend": true, ...}; listed as the names of the features that are on.
            json::value features = json::value::array();
            if (record.has_object_field("features"))
                for (const auto& f : record.at("features").as_object())
                    if (f.second.is_boolean() && f.second.as_bool()) features[features.size()] = json::value::string(f.first);
            info["features"] = features;
            d["server_info"] = info;
            list[list.size()] = d;
        }
        devices = list.serialize();
    }
    const std::string frame = "DEVICES 0 " + list.serialize();
    for (auto& p : open) p->Send(frame);
}

void TestAccountService::State::Handle(http::request<http::string_body>& req, http::response<http::string_body>& res,
                                       bool* hang) {
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    const std::string method(req.method_string());
    const std::string auth(req[http::field::authorization]);
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    auto reply = [&](int status, const std::string& body) {
        res.result(status);
        res.body() = body;
        res.prepare_payload();
    };
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back({method, target, auth, std::string(req[http::field::user_agent]),
                        std::string(req[http::field::content_type]), req.body()});
    changed.notify_all();
    for (const auto& h : hangs) {
        if (path.rfind(h, 0) == 0) {
            *hang = true;
            return;
        }
    }
    for (const auto& f : forced) {
        if (path.rfind(f.first, 0) == 0) {
            const std::string& body = f.second.second;
            if (body.empty() || (body[0] != '{' && body[0] != '[')) res.set(http::field::content_type, "text/plain");
            return reply(f.second.first, body);
        }
    }
    auto tokensBody = [&](const std::string& token) {
        json::value o = json::value::object();
        o["auth_token"] = json::value::string(token);
        o["public_token"] = json::value::string(publicToken);
        o["email_verified"] = json::value::boolean(emailVerified);
        return o.serialize();
    };
    if (path == "/v1/users/auth" && method == "POST") {
        if (!auth.empty()) return reply(400, R"({"error":"authorization on sign-in"})");
        std::error_code ec;
        json::value body = json::value::parse(req.body(), ec);
        if (ec || !body.is_object()) return reply(400, "{}");
        auto text = [&](const char* key) -> std::string {
            return body.has_string_field(key) ? body.at(key).as_string() : std::string();
        };
        if (forbidden) return reply(403, "{}");
        if (locked) return reply(423, "{}");
        if (text("email") != email || text("password") != passwordHash || text("device_type") != "Windows") {
            return reply(401, "{}");
        }
        const std::string token = RandomToken();
        tokens.insert(token);
        tokenDevices[token] = {text("device_uuid"), text("device_name"), text("device_type"), text("device_os")};
        return reply(200, tokensBody(token));
    }
    if (path == "/v1/users/info" && method == "GET") {
        if (!TokenOk(auth)) return reply(401, "{}");
        if (locked) return reply(423, "{}");
        const std::string token = RandomToken();  // a refreshed token; the old one stays valid
        tokens.insert(token);
        if (auto it = tokenDevices.find(auth.substr(7)); it != tokenDevices.end()) tokenDevices[token] = it->second;
        return reply(200, tokensBody(token));
    }
    if (path == "/v1/users/auth" && method == "DELETE") {
        if (!TokenOk(auth)) return reply(401, "{}");
        tokens.erase(auth.substr(7));
        return reply(200, "{}");
    }
    if (path == "/v1/users/create" || path == "/v1/users/forgotPassword") return reply(200, "{}");
    if (path == "/v2/windows" && method == "GET") {
        std::error_code ec;
        json::value v = json::value::parse(v2, ec);
        if (!ec && v.is_object() && !v.has_field("websocket")) {
            v["websocket"] = json::value::string("https://localhost:" + std::to_string(port) + "/ws");
        }
        return reply(200, ec ? v2 : v.serialize());
    }
    if (path.rfind("/v1/config/current/", 0) == 0 && method == "GET") return reply(200, regionConfig);
    if (path == "/client/windows" && method == "GET") return reply(200, clientConfig);
    // Everything below belongs to the signed-in account.
    if (!TokenOk(auth)) return reply(401, "{}");
    if (locked) return reply(423, "{}");
    std::error_code jec;
    const json::value in = req.body().empty() ? json::value::null() : json::value::parse(req.body(), jec);
    auto query = [&](const std::string& key) -> std::string {
        const size_t q = target.find('?');
        if (q == std::string::npos) return "";
        const std::string qs = target.substr(q + 1);
        const std::string k = key + "=";
        size_t at = qs.rfind(k, 0) == 0 ? 0 : qs.find("&" + k);
        if (at == std::string::npos) return "";
        if (at != 0) ++at;
        const size_t end = qs.find('&', at);
        return qs.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
    };
    if (path == "/v1/stun/create" && method == "PUT") {
        if (jec || !in.is_object() || !in.has_string_field("target_uuid")) return reply(400, "{}");
        return reply(200, R"({"host":"relay.example","data_port":40000,"qos_port":40000})");
    }
    if (path == "/v1/stun/active" && method == "PUT") return reply(jec || !in.is_object() ? 400 : 200, "{}");
    if (path == "/v2/device/" && method == "GET") {
        const std::string hex = query("uuidhex");
        if (hex.empty()) return reply(400, "{}");
        // A PC signed in through the browser names its uuid here first.
        SignedInDevice& signedIn = tokenDevices[auth.substr(7)];
        if (signedIn.uuid.empty()) signedIn.uuid = HexText(hex);
        auto it = deviceIds.find(hex);
        if (it == deviceIds.end()) it = deviceIds.emplace(hex, nextDeviceId++).first;
        json::value o = json::value::object();
        o["ID"] = json::value::number(it->second);
        o["UserID"] = json::value::number(userId);
        return reply(200, o.serialize());
    }
    if (path == "/v2/cert/device/" || path == "/v2/cert/session/") {
        const int kind = path == "/v2/cert/device/" ? 1 : 2;
        const std::string idText = query("device_id");
        const uint64_t id = idText.empty() ? 0 : std::stoull(idText);
        const auto k = std::make_pair(kind, id);
        if (method == "GET") {
            auto it = keys.find(k);
            if (it == keys.end()) return reply(404, "{}");
            json::value o = json::value::object();
            o["public_key"] = json::value::string(it->second.first);
            o["user_id"] = json::value::number(it->second.second);
            return reply(200, o.serialize());
        }
        if (method == "PUT") {
            if (jec || !in.is_object() || !in.has_string_field("public_key") || !in.has_number_field("device_id") ||
                in.at("device_id").as_number().to_uint64() != id) {
                return reply(400, "{}");
            }
            auto it = keys.find(k);
            if (it != keys.end() && it->second.second != userId) return reply(403, "{}");
            keys[k] = {in.at("public_key").as_string(), userId};
            return reply(200, "{}");
        }
        if (method == "DELETE") {
            auto it = keys.find(k);
            if (it == keys.end()) return reply(404, "{}");
            if (it->second.second != userId) return reply(403, "{}");
            keys.erase(it);
            return reply(200, "{}");
        }
    }
    if (path == "/v1/prefs/all" && method == "GET") {
        json::value values = json::value::object();
        for (const auto& p : prefs) values[p.first] = json::value::number(p.second);
        json::value o = json::value::object();
        o["values"] = values;
        return reply(200, o.serialize());
    }
    if (path == "/v1/prefs/value" && method == "PUT") {
        if (jec || !in.is_object() || !in.has_string_field("name") || !in.has_integer_field("value")) return reply(400, "{}");
        prefs[in.at("name").as_string()] = in.at("value").as_integer();
        return reply(200, "{}");
    }
    if (path == "/v1/users/device/updateStreamInfo" && method == "POST") {
        return reply(jec || !in.is_object() || !in.has_string_field("deviceOS") ? 400 : 200, "{}");
    }
    auto codeBody = [&]() {
        json::value o = json::value::object(true);
        o["sharing_code"] = json::value::string(cwcCode);
        o["sharing_link"] = json::value::string(cwcLink);
        o["enabled"] = json::value::boolean(cwcEnabled);
        return o.serialize();
    };
    if (path == "/v2/cwc/code") {
        if (method == "GET") return cwcCode.empty() ? reply(404, "{}") : reply(200, codeBody());
        if (method == "PUT") {
            cwcCode = RandomToken().substr(4, 8);
            cwcLink = "https://link.example/c/" + cwcCode;
            return reply(200, codeBody());
        }
        if (method == "DELETE") {
            cwcCode.clear();
            cwcLink.clear();
            return reply(200, "{}");
        }
    }
    if (path == "/v2/cwc/enable") {
        if (method == "PUT") cwcEnabled = true;
        if (method == "DELETE") cwcEnabled = false;
        return reply(200, "{}");
    }
    if (path.rfind("/v2/cwc/connect/", 0) == 0 && method == "GET") {
        const auto it = cwcDevices.find(path.substr(16));
        return it == cwcDevices.end() ? reply(404, R"({"error":"no such code"})") : reply(200, it->second);
    }
    if (path == "/v2/cwc/authorize" && method == "POST") {
        if (jec || !in.is_object() || !in.has_number_field("device_id") || !in.has_string_field("email") ||
            !in.has_string_field("ip_address")) {
            return reply(400, "{}");
        }
        return reply(cwcAllowed.count(in.at("device_id").as_number().to_uint64()) ? 200 : 403, "{}");
    }
    return reply(404, R"({"error":"not found"})");
}

TestAccountService::TestAccountService() : m_state(std::make_shared<State>()) {}
TestAccountService::~TestAccountService() { Stop(); }

bool TestAccountService::Start(const std::string& certFile, const std::string& keyFile, uint16_t port) {
    auto s = m_state;
    beast::error_code ec;
    s->ctx.use_certificate_chain_file(certFile, ec);
    if (ec) return false;
    s->ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return false;
    s->acceptor = std::make_unique<tcp::acceptor>(s->ioc);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    s->acceptor->open(ep.protocol(), ec);
    if (!ec) s->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s->acceptor->bind(ep, ec);
    if (!ec) s->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    s->port = s->acceptor->local_endpoint().port();
    s->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(s->ioc.get_executor());
    s->Accept();
    s->thread = std::thread([s] { s->ioc.run(); });
    return true;
}

void TestAccountService::Stop() {
    auto s = m_state;
    if (!s->thread.joinable()) return;
    // The listener and every connection are closed on the I/O thread before it is stopped, so the port
    // is free once Stop returns.
    std::promise<void> closed;
    asio::post(s->ioc, [s, &closed] {
        beast::error_code ignored;
        s->acceptor->close(ignored);
        std::vector<std::shared_ptr<WsSession>> sockets;
        std::vector<std::shared_ptr<HttpSession>> https;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            for (auto& w : s->sockets)
                if (auto p = w.lock()) sockets.push_back(p);
            for (auto& w : s->https)
                if (auto p = w.lock()) https.push_back(p);
            s->https.clear();
            s->hanging.clear();  // (they are in https as well)
        }
        for (auto& p : sockets) beast::get_lowest_layer(p->ws).socket().close(ignored);
        for (auto& p : https) beast::get_lowest_layer(p->stream).socket().close(ignored);
        closed.set_value();
    });
    closed.get_future().wait();
    s->work.reset();
    s->ioc.stop();  // sessions hanging on purpose never finish on their own
    s->thread.join();
}

uint16_t TestAccountService::Port() const { return m_state->port; }
std::string TestAccountService::BaseUrl() const { return "https://localhost:" + std::to_string(Port()); }

void TestAccountService::SetAccount(const std::string& email, const std::string& passwordHash, bool emailVerified) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->email = email;
    m_state->passwordHash = passwordHash;
    m_state->emailVerified = emailVerified;
}
void TestAccountService::SetLocked(bool locked) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->locked = locked;
}
void TestAccountService::SetForbidden(bool forbidden) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->forbidden = forbidden;
}
void TestAccountService::SetV2Configuration(const std::string& json) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->v2 = json;
}
void TestAccountService::SetDevicesJson(const std::string& json) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->devices = json;
}
void TestAccountService::SetListPublished(bool on) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->listPublished = on;
}
void TestAccountService::SetProxyJoinJson(const std::string& json) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->proxyJoin = json;
}
void TestAccountService::ForceStatus(const std::string& pathPrefix, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->forced.push_back({pathPrefix, {status, body}});
}
void TestAccountService::ForceHang(const std::string& pathPrefix) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->hangs.push_back(pathPrefix);
}
void TestAccountService::ClearForced() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->forced.clear();
    m_state->hangs.clear();
}

void TestAccountService::PushToAll(const std::string& frame, bool binary) {
    auto s = m_state;
    asio::post(s->ioc, [s, frame, binary] {
        std::vector<std::shared_ptr<WsSession>> sockets;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            for (auto& w : s->sockets)
                if (auto p = w.lock()) sockets.push_back(p);
        }
        for (auto& p : sockets) p->Send(frame, binary);
    });
}

void TestAccountService::CloseAllSockets() {
    auto s = m_state;
    asio::post(s->ioc, [s] {
        std::vector<std::shared_ptr<WsSession>> sockets;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            for (auto& w : s->sockets)
                if (auto p = w.lock()) sockets.push_back(p);
        }
        for (auto& p : sockets) p->Drop();
    });
}

size_t TestAccountService::OpenSockets() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    size_t n = 0;
    for (auto& w : m_state->sockets) n += w.expired() ? 0 : 1;
    return n;
}
size_t TestAccountService::SocketsAccepted() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->accepted;
}
std::vector<std::string> TestAccountService::ReceivedFrames() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->frames;
}
int TestAccountService::WaitForFrame(const std::string& prefix, std::chrono::milliseconds timeout, size_t from) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    int found = -1;
    m_state->changed.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < m_state->frames.size(); ++i) {
            if (m_state->frames[i].rfind(prefix, 0) == 0) {
                found = int(i);
                return true;
            }
        }
        return false;
    });
    return found;
}
void TestAccountService::SetRegionConfigJson(const std::string& json) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->regionConfig = json;
}
void TestAccountService::SetClientConfigJson(const std::string& json) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->clientConfig = json;
}
std::string TestAccountService::PublicToken() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->publicToken;
}

int64_t TestAccountService::UserId() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->userId;
}
void TestAccountService::AddForeignKey(int kind, uint64_t deviceId, const std::string& key, int64_t ownerUserId) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->keys[{kind, deviceId}] = {key, ownerUserId};
}
std::string TestAccountService::StoredKey(int kind, uint64_t deviceId) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const auto it = m_state->keys.find({kind, deviceId});
    return it == m_state->keys.end() ? std::string() : it->second.first;
}
void TestAccountService::SetCwcDevice(const std::string& code, const std::string& deviceJson) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->cwcDevices[code] = deviceJson;
}
void TestAccountService::AllowCwcRequester(uint64_t deviceId) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->cwcAllowed.insert(deviceId);
}
bool TestAccountService::CwcEnabled() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->cwcEnabled;
}
std::map<std::string, int> TestAccountService::Preferences() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->prefs;
}
size_t TestAccountService::WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    size_t n = 0;
    m_state->changed.wait_for(lock, timeout, [&] {
        n = 0;
        for (const auto& r : m_state->requests) n += r.target.substr(0, r.target.find('?')) == path ? 1 : 0;
        return n >= count;
    });
    return n;
}

std::vector<RecordedRequest> TestAccountService::Requests() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->requests;
}
bool TestAccountService::IsValidToken(const std::string& token) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->tokens.count(token) != 0;
}

}  // namespace IvraTestPeer
