// rds-peer: one role of the stream protocol over real TCP with recording delegates, so that the protocol
// can be exercised from outside the test programs.
//
//   rds-peer host   --listen 127.0.0.1:PORT  --password-hash HEX --token TEXT [--frames N --frame-bytes B]
//   rds-peer viewer --connect 127.0.0.1:PORT --password-hash HEX --token TEXT [--frames N]
//
// The host accepts one viewer and, once the stream has started, sends N video frames of B bytes of
// deterministic content; it prints one line per packet it receives. PORT 0 picks a free port; the host
// prints "listening on 127.0.0.1:PORT" first. The viewer connects as client type 1, starts the stream,
// checks each frame's bytes and prints one line per frame. Each exits 0 only when its side of the exchange
// completed as asked.
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/tests/roles_support.h"
#include "Subsystems/protocol/tests/test_support.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>

using namespace Ivra::Protocol::RDS;

namespace {

constexpr int kWaitMs = 30000;

uint8_t FrameByte(uint32_t frame, size_t i) { return uint8_t(frame * 31 + i * 7 + (i >> 8)); }

int Usage() {
    fprintf(stderr,
            "usage: rds-peer host --listen 127.0.0.1:PORT --password-hash HEX --token TEXT [--frames N --frame-bytes B]\n"
            "       rds-peer viewer --connect 127.0.0.1:PORT --password-hash HEX --token TEXT [--frames N]\n");
    return 2;
}

bool ParseAddress(const std::string& text, sockaddr_in& out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
    char* end = nullptr;
    const long port = strtol(text.c_str() + colon + 1, &end, 10);
    if (!end || *end || port < 0 || port > 65535) return false;
    out.sin_port = htons(uint16_t(port));
    return true;
}

class PrintingHost : public rds_test::TestHost {
protected:
    void processPacket(const IvraRDPPacket& packet) override {
        IvraRDSPacketHeader h;
        if (ParsePacketHeader(packet.bytes.data(), packet.bytes.size(), h)) {
            printf("host: received %s parameter %u body %llu\n", FourCCPairText(h.type, h.subtype).c_str(), h.parameter,
                   (unsigned long long)h.bodyLength);
            fflush(stdout);
        }
        rds_test::TestHost::processPacket(packet);
    }
};

int RunHost(const sockaddr_in& address, rds_test::FakePKI& pki, const std::string& token, uint32_t frames,
            size_t frameBytes) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bound = address;
    socklen_t length = sizeof(bound);
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        fprintf(stderr, "host: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text));
    printf("listening on %s:%u\n", text, unsigned(ntohs(bound.sin_port)));
    fflush(stdout);
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) {
        fprintf(stderr, "host: no viewer connected\n");
        return 1;
    }
    sockaddr_in peer{};
    length = sizeof(peer);
    const int socket = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    close(listener);
    if (socket < 0) return 1;

    rds_test::RoleDelegate delegate;
    delegate.publicToken = token;
    PrintingHost host;
    host.Init(false, &pki, &delegate);
    if (!host.StartConnection(socket, &peer, false)) {
        fprintf(stderr, "host: the connection did not start\n");
        return 1;
    }
    if (!delegate.WaitFor("StreamStarted", 1, kWaitMs)) {
        fprintf(stderr, "host: the stream did not start\n");
        return 1;
    }
    std::vector<uint8_t> frame(frameBytes);
    for (uint32_t k = 0; k < frames; ++k) {
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = FrameByte(k, i);
        host.SendVideoData(frame.data(), frame.size(), 1, 1000 + k, 1280, 720);
    }
    printf("host: sent %u frames of %zu bytes\n", frames, frameBytes);
    fflush(stdout);
    // The viewer closes once it has checked every frame.
    if (!delegate.WaitFor("ConnectionEnded", 1, kWaitMs) || !delegate.WaitFor("DesktopConnectionClosed", 1, kWaitMs)) {
        fprintf(stderr, "host: the viewer did not close the connection\n");
        return 1;
    }
    return 0;
}

int RunViewer(const sockaddr_in& address, rds_test::FakePKI& pki, const std::string& token, uint32_t frames) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0 || connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        fprintf(stderr, "viewer: cannot connect: %s\n", strerror(errno));
        return 1;
    }
    rds_test::RoleDelegate delegate;
    rds_test::TestViewer viewer;
    if (!viewer.Init(1, false, 0, token, &pki, &delegate) || !viewer.StartConnection(socket, &address, false)) {
        fprintf(stderr, "viewer: the connection did not start\n");
        return 1;
    }
    if (!delegate.WaitFor("DesktopConnectSuccessful", 1, kWaitMs)) {
        fprintf(stderr, "viewer: the host did not accept the token\n");
        return 1;
    }
    const bool all = frames == 0 || delegate.WaitFor("handleDisplayFramePacket", int(frames), kWaitMs);
    int bad = 0;
    {
        std::lock_guard<std::mutex> l(delegate.Mutex());
        for (size_t k = 0; k < delegate.frames.size(); ++k) {
            const auto& f = delegate.frames[k];
            bool ok = true;
            for (size_t i = 0; i < f.bytes.size() && ok; ++i) ok = f.bytes[i] == FrameByte(uint32_t(k), i);
            printf("viewer: frame %zu number %u %zu bytes %ux%u %s\n", k, f.number, f.bytes.size(), f.width, f.height,
                   ok ? "ok" : "CORRUPT");
            bad += !ok;
        }
        fflush(stdout);
        if (delegate.frames.size() != frames) {
            fprintf(stderr, "viewer: %zu of %u frames received\n", delegate.frames.size(), frames);
            bad += 1;
        }
    }
    viewer.CloseConnection();
    delegate.WaitFor("ConnectionEnded", 1, kWaitMs);
    return all && bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string role = argv[1];
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    if ((argc - 2) % 2 != 0 || (role != "host" && role != "viewer")) return Usage();
    const std::string where = role == "host" ? options["--listen"] : options["--connect"];
    sockaddr_in address;
    if (!ParseAddress(where, address)) {
        fprintf(stderr, "rds-peer: bad address \"%s\"\n", where.c_str());
        return Usage();
    }
    const std::vector<uint8_t> hash = rds_test::Hex(options["--password-hash"]);
    const std::string token = options["--token"];
    if (hash.empty() || token.empty()) return Usage();
    const uint32_t frames = uint32_t(strtoul(options.count("--frames") ? options["--frames"].c_str() : "10", nullptr, 10));
    const size_t frameBytes =
        size_t(strtoull(options.count("--frame-bytes") ? options["--frame-bytes"].c_str() : "10000", nullptr, 10));

    // Key files and the like stay in a folder of this run.
    rds_test::TempRoot root;
    rds_test::FakePKI pki;
    pki.hash = hash;
    pki.deviceId = role == "host" ? 7 : 8;
    return role == "host" ? RunHost(address, pki, token, frames, frameBytes) : RunViewer(address, pki, token, frames);
}
