#include "companion_device.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace IvraTestPeers {
namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Reads exactly n bytes; false on close, error or stop.
bool readExact(int socket, uint8_t* out, size_t n, const std::atomic<bool>& stopping) {
    size_t done = 0;
    while (done < n) {
        if (stopping.load()) return false;
        pollfd p{socket, POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t got = recv(socket, out + done, n - done, 0);
        if (got == 0) return false;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += size_t(got);
    }
    return true;
}

}  // namespace

std::vector<uint8_t> CompanionDevice::header(uint32_t version, uint32_t type, uint32_t orientation, uint32_t length) {
    std::vector<uint8_t> h(16);
    const uint32_t words[4] = {version, type, orientation, length};
    for (int i = 0; i < 4; ++i) {
        h[4 * i] = uint8_t(words[i] >> 24);
        h[4 * i + 1] = uint8_t(words[i] >> 16);
        h[4 * i + 2] = uint8_t(words[i] >> 8);
        h[4 * i + 3] = uint8_t(words[i]);
    }
    return h;
}

CompanionDevice::CompanionDevice(CompanionBehaviour behaviour) : m_behaviour(std::move(behaviour)) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(m_behaviour.rsaBits));
    m_privateKey = key;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    m_publicPem.assign(data, size_t(length));
    BIO_free(bio);
}

CompanionDevice::~CompanionDevice() {
    stop();
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_privateKey));
}

std::array<uint8_t, 200> CompanionDevice::record() const {
    std::array<uint8_t, 200> r{};
    for (int i = 0; i < 8; ++i) r[size_t(i)] = uint8_t(m_behaviour.kindCode >> (8 * i));
    std::memcpy(r.data() + 8, m_behaviour.address.data(), std::min<size_t>(m_behaviour.address.size(), 31));
    std::memcpy(r.data() + 40, m_behaviour.name.data(), std::min<size_t>(m_behaviour.name.size(), 31));
    std::memcpy(r.data() + 72, m_behaviour.uuid.data(), std::min<size_t>(m_behaviour.uuid.size(), 119));
    return r;
}

int CompanionDevice::connectPair() {
    const uint16_t port = listen();
    if (!port) return -1;
    const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(host, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(host);
        return -1;
    }
    return host;
}

uint16_t CompanionDevice::listen(uint16_t port, const char* bindAddress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_listenSocket == -1) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (inet_pton(AF_INET, bindAddress, &address.sin_addr) != 1) address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 8) != 0) {
            close(s);
            return 0;
        }
        m_listenSocket = s;
        m_threads.emplace_back([this, s] {
            while (!m_stopping.load()) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const int accepted = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) serve(accepted);
            }
        });
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

void CompanionDevice::serve(int socket) {
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping.load()) {
        close(socket);
        return;
    }
    m_sockets.push_back(socket);
    m_threads.emplace_back([this, socket] { run(socket); });
}

void CompanionDevice::stop() {
    m_stopping = true;
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int s : m_sockets) shutdown(s, SHUT_RDWR);
            threads.swap(m_threads);
        }
        if (threads.empty()) break;
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int s : m_sockets) close(s);
    m_sockets.clear();
    if (m_listenSocket != -1) close(m_listenSocket);
    m_listenSocket = -1;
}

bool CompanionDevice::sendBytes(int socket, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (!m_behaviour.dribble) return send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    for (uint8_t b : bytes) {
        if (send(socket, &b, 1, MSG_NOSIGNAL) != 1) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // each byte in a segment of its own
    }
    return true;
}

std::vector<uint8_t> CompanionDevice::wrap(const std::array<uint8_t, 16>& key, const std::vector<uint8_t>& inner) {
    std::vector<uint8_t> plain(16 + inner.size());
    RAND_bytes(plain.data(), 16);
    std::memcpy(plain.data() + 16, inner.data(), inner.size());
    uint8_t iv[16];
    RAND_bytes(iv, 16);
    std::vector<uint8_t> cipher(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, cipher.data(), &n1, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, cipher.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    cipher.resize(size_t(n1 + n2));
    std::vector<uint8_t> out = header(1, 164, 0, uint32_t(cipher.size()));
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

bool CompanionDevice::unwrap(const std::array<uint8_t, 16>& key, const uint8_t* cipher, size_t length,
                             ReceivedPacket& out) {
    if (length < 32 || length % 16) return false;
    std::vector<uint8_t> plain(length);
    const uint8_t zero[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), zero);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const bool ok = EVP_DecryptUpdate(ctx, plain.data(), &n, cipher, int(length)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return false;
    const uint8_t* h = plain.data() + 16;
    out.version = be32(h);
    out.type = be32(h + 4);
    out.orientation = be32(h + 8);
    out.length = be32(h + 12);
    if (out.length > length - 32) return false;
    // The padding must be what the sender's PKCS#7 padding gives.
    const uint8_t pad = plain[length - 1];
    if (pad == 0 || pad > 16 || 32 + out.length + pad != length) return false;
    out.payload.assign(plain.begin() + 32, plain.begin() + 32 + out.length);
    out.wrapped = true;
    return true;
}

void CompanionDevice::answer(int socket, const ReceivedPacket& packet, bool& closeNow) {
    const CompanionBehaviour& b = m_behaviour;
    switch (packet.type) {
    case 167: {
        std::vector<uint8_t> reply = header(1, 167, 0, 200);
        const auto r = record();
        reply.insert(reply.end(), r.begin(), r.end());
        sendBytes(socket, reply);
        if (b.closeAfterRecord) closeNow = true;
        break;
    }
    case 161: {
        if (b.silentToConnect) break;
        std::string text = m_publicPem;
        if (b.oversizeKeyText) text.assign(b.oversizeKeyText, 'A');
        if (b.garbageKeyText) text = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
        if (b.padKeyTextTo > text.size() + 1) {
            std::string pad(b.padKeyTextTo - text.size(), 'x');
            pad.back() = '\n';
            text = pad + text;
        }
        std::vector<uint8_t> reply = header(1, b.keyReplyType, 0x4242, uint32_t(text.size()));
        reply.insert(reply.end(), text.begin(), text.end());
        sendBytes(socket, reply);
        break;
    }
    case 163: {
        if (b.closeOnSessionKey) {
            closeNow = true;
            break;
        }
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(m_privateKey), nullptr);
        uint8_t key[512];
        size_t keyLength = sizeof key;
        const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_decrypt(ctx, key, &keyLength, packet.payload.data(), packet.payload.size()) == 1 &&
                        keyLength == 16;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) {
            closeNow = true;
            break;
        }
        std::array<uint8_t, 16> sessionKey{};
        std::memcpy(sessionKey.data(), key, 16);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_key = sessionKey;
            m_hasKey = true;
        }
        m_changed.notify_all();
        [[fallthrough]];
    }
    case 169: {
        std::array<uint8_t, 16> key;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_hasKey) break;
            key = m_key;
        }
        if (b.wrongKeyForChallenge) key[0] ^= 0x5A;
        std::string text = b.wrongChallenge ? std::string("NotTheRightText!!!") : b.challenge;
        std::vector<uint8_t> inner = header(1, 169, 0, uint32_t(text.size()));
        inner.insert(inner.end(), text.begin(), text.end());
        std::vector<uint8_t> reply = wrap(key, inner);
        if (b.challengeAnswerType != 164) reply[7] = uint8_t(b.challengeAnswerType);
        if (b.withholdChallengeBytes) reply.resize(reply.size() - std::min(reply.size(), b.withholdChallengeBytes));
        sendBytes(socket, reply);
        if (b.speakAfterHandshake) {
            std::vector<uint8_t> hello = header(1, 195, 0, 0);
            sendBytes(socket, wrap(key, hello));
        }
        if (b.closeAfterProof) closeNow = true;
        break;
    }
    case 170: {
        // The host asks where the device is on the network: its address as text, no terminator.
        std::vector<uint8_t> inner = header(1, 171, 0, uint32_t(b.wifiAddress.size()));
        inner.insert(inner.end(), b.wifiAddress.begin(), b.wifiAddress.end());
        std::array<uint8_t, 16> key;
        bool keyed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            keyed = m_hasKey;
            key = m_key;
        }
        sendBytes(socket, keyed ? wrap(key, inner) : inner);
        break;
    }
    default:
        break;
    }
}

void CompanionDevice::run(int socket) {
    for (;;) {
        uint8_t raw[16];
        if (!readExact(socket, raw, 16, m_stopping)) break;
        ReceivedPacket packet;
        packet.version = be32(raw);
        packet.type = be32(raw + 4);
        packet.orientation = be32(raw + 8);
        packet.length = be32(raw + 12);
        if (packet.length > 10'000'000) break;
        packet.payload.resize(packet.length);
        if (!readExact(socket, packet.payload.data(), packet.length, m_stopping)) break;
        packet.raw.assign(raw, raw + 16);
        packet.raw.insert(packet.raw.end(), packet.payload.begin(), packet.payload.end());
        if (packet.type == 164) {
            std::array<uint8_t, 16> key;
            bool keyed;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                keyed = m_hasKey;
                key = m_key;
            }
            ReceivedPacket inner;
            if (keyed && unwrap(key, packet.payload.data(), packet.payload.size(), inner)) {
                inner.raw = packet.raw;
                packet = inner;
            }
        }
        const bool frame = packet.type == 116 || packet.type == 200;
        if (m_behaviour.onPacket) m_behaviour.onPacket(socket, packet);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (frame && !m_behaviour.keepFrames) {
                ReceivedPacket counted;
                counted.version = packet.version;
                counted.type = packet.type;
                counted.orientation = packet.orientation;
                counted.length = packet.length;
                counted.wrapped = packet.wrapped;
                m_packets.push_back(std::move(counted));
            } else {
                m_packets.push_back(packet);
            }
        }
        m_changed.notify_all();
        bool closeNow = false;
        answer(socket, packet, closeNow);
        if (closeNow) {
            shutdown(socket, SHUT_RDWR);
            break;
        }
    }
}

std::vector<ReceivedPacket> CompanionDevice::waitForPackets(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_packets.size() >= count; });
    return m_packets;
}

std::vector<ReceivedPacket> CompanionDevice::packets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
}

bool CompanionDevice::waitForKey(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_hasKey; });
}

bool CompanionDevice::hasKey() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hasKey;
}

std::array<uint8_t, 16> CompanionDevice::sessionKey() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_key;
}

void CompanionDevice::setSessionKey(const std::array<uint8_t, 16>& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_key = key;
    m_hasKey = true;
}

}  // namespace IvraTestPeers
