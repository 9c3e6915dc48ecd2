// The host's first read of a connection: the 20-byte pre-header a public-key peer sends ("ivra", version,
// total size and device id, little-endian), the mode decision for the device id it names, and in the
// public-key mode the start of the peer's message read by the reader (signature length, signature, the
// first 80 bytes of the key block, then the signature check that no fuzzed block passes).
//
// The account service is a fake in memory. For a device id ending in 0xF the peer's device certificate is
// not found (the password mode); for one ending in 0xE its session certificate is not found (a failure).
// Any other id gives the public-key mode with a session certificate that does not parse, so the reader
// takes the signature length and the signature and then stops at the key agreement: a fuzzed key block
// could never pass the signature check, and the 150000-round derivation behind the agreement would cost
// close to a second per input.
#include "fuzz/rds_fuzz_support.h"

#include "Subsystems/protocol/Ivra_PKIServiceDelegate.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

using namespace rds_fuzz;

namespace {

constexpr size_t kMaxInput = 4096;
constexpr uint64_t kHostId = 7;

class FakeService : public Ivra_PKIServiceDelegate {
public:
    std::string peerDevicePem;
    bool FetchDeviceID() override { return true; }
    uint64_t GetDeviceID() override { return kHostId; }
    uint64_t GetUserID() override { return 77; }
    bool PublishDeviceCertificate(uint64_t, const std::string& pem) override { return !pem.empty(); }
    bool PublishSessionCertificate(uint64_t, const std::string& pem) override { return !pem.empty(); }
    bool FetchDeviceCertificate(uint64_t id, std::string& pem, uint64_t& user) override {
        if ((id & 0xF) == 0xF) return false;
        pem = peerDevicePem;
        user = 77;
        return true;
    }
    bool FetchSessionCertificate(uint64_t id, std::string& pem, uint64_t& user) override {
        if ((id & 0xF) == 0xE) return false;
        pem = "-----BEGIN PUBLIC KEY-----\nbroken\n-----END PUBLIC KEY-----\n";
        user = 77;
        return true;
    }
    bool DeleteCertificates(uint64_t) override { return true; }
    bool IsPkiEnabled() override { return true; }
    bool GetRDPPassword(std::string& password, std::vector<uint8_t>& hash) override {
        password.clear();
        hash.assign(64, 0x5C);
        return true;
    }
};

std::string g_folder;

void RemoveFolder() {
    std::error_code ignored;
    if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ignored);
}

// This host's keys (the process's key object) and a peer's, each in its own folder of a fresh root.
FakeService* Setup() {
    char tmpl[] = "/tmp/ivra-fuzz-pki-XXXXXX";
    RDS_FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    g_folder = tmpl;
    atexit(RemoveFolder);
    auto* service = new FakeService();
    static Ivra_RDPPublicKeyCrypto peer;
    setenv("IVRA_ROOT", (g_folder + "/peer").c_str(), 1);
    setenv("IVRA_RUNTIME_DIR", (g_folder + "/run").c_str(), 1);
    RDS_FUZZ_CHECK(peer.InitKeyFilePaths(rds_test::SharedPorts().platform) && peer.LoadOrGenerateDeviceKeyPair());
    service->peerDevicePem = peer.DevicePublicKeyPem();
    setenv("IVRA_ROOT", (g_folder + "/host").c_str(), 1);
    RDS_FUZZ_CHECK(Ivra_RDPEncryptionSettings::LoadOrGenerateDeviceKeyPair(service, rds_test::SharedPorts().platform));
    RDS_FUZZ_CHECK(Ivra_RDPEncryptionSettings::PublishPKIKeys());
    return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    static FakeService* service = Setup();
    (void)service;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    WriteAll(fds[1], Exact(data, size));
    close(fds[1]);

    Ivra_RDPEncryptionSettings host{rds_test::SharedPorts().platform};
    const bool ok = host.ReadPKIHeader(fds[0]);
    const bool preHeader = size >= kPKIPreHeaderSize && memcmp(data, "ivra", 4) == 0;
    if (size == 0) RDS_FUZZ_CHECK(!ok);
    if (!preHeader && size > 0) {
        // No pre-header: the password mode, and nothing consumed.
        RDS_FUZZ_CHECK(ok && !host.IsPKIInUse());
        uint8_t first = 0;
        RDS_FUZZ_CHECK(recv(fds[0], &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && first == data[0]);
    }
    if (preHeader) {
        RDS_FUZZ_CHECK(host.RemoteDeviceId() == GetLE64(data + 12));
        // The key agreement cannot succeed on the broken session certificate.
        if (host.IsPKIInUse()) RDS_FUZZ_CHECK(!ok && host.Crypto().KeyExchangeState() == 0);
        const uint64_t id = GetLE64(data + 12);
        if ((id & 0xF) == 0xE && id != 0) RDS_FUZZ_CHECK(!ok);
    }
    close(fds[0]);
    return 0;
}
