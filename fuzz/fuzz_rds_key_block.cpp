// The unwrapping of a peer's key block after its first 80 bytes: the envelope of the key text, read by the
// packet reader, the text's "key" value (escapes dropped), its Base64, and the inner envelope that must
// hold exactly the 32-byte session key. The wrapping key is derived once from a fixed password hash and
// salt (the 150000-round derivation is far too slow to repeat per input), and the harness seals what the
// fuzzer writes under it, so the checks behind each envelope are reached.
//
// Input: a mode byte, then
//   mode 0: the key text, sealed with honest lengths;
//   mode 1: the length block's two words C and L as given, then the key text;
//   mode 2: a byte of Base64 options, the inner envelope's C and L, and its plaintext (the harness builds
//           the key text around it).
#include "fuzz/rds_fuzz_support.h"

#include "Platform/random/random.h"
#include "Platform/random/tests/random_test_access.h"
#include "Subsystems/protocol/Ivra_RDPCrypto.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/Ivra_RDPTCPReader.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

using namespace rds_fuzz;

namespace {

constexpr size_t kMaxInput = 8192;

struct Unwrapping {
    Ivra_RDPCrypto receiver;  // state 1: the first 80 bytes of a key block taken
    uint8_t wrapKey[32];
    Ivra_RDPPublicKeyCrypto keys;
    Ivra_RDPTCPReader reader;
    Unwrapping() {
        auto next = std::make_shared<std::atomic<uint32_t>>(0);
        Platform::random::RandomTestAccess::SetSource([next](void* buffer, size_t size) {
            auto* p = static_cast<uint8_t*>(buffer);
            for (size_t i = 0; i < size; ++i) p[i] = uint8_t(next->fetch_add(1) * 89u + 5u);
            return true;
        });
        uint8_t hash[64] = {};
        memset(hash, 0x42, 32);
        Ivra_RDPCrypto sender;
        sender.SetPasswordHash(hash, 32);
        receiver.SetPasswordHash(hash, 32);
        std::array<uint8_t, kRDPKeyBlockSize> block{};
        RDS_FUZZ_CHECK(sender.GenerateAESEncryptKey(block));
        RDS_FUZZ_CHECK(receiver.DecryptAESKeyHeader(block.data(), 80));
        RDS_FUZZ_CHECK(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hash), 64, block.data(), 32,
                                         int(kRDPKeyDerivationIterations), EVP_sha512(), 32, wrapKey) == 1);
        reader.SetName("fuzz key block");
    }
};

std::string Base64(const std::vector<uint8_t>& bytes) {
    std::string out(((bytes.size() + 2) / 3) * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()), bytes.data(), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    static Unwrapping* u = new Unwrapping();

    // The Base64 decoder alone, over the raw bytes.
    const std::vector<uint8_t> raw = Exact(data, size);
    const std::vector<uint8_t> decoded =
        Ivra_RDPCrypto::FromBase64String(reinterpret_cast<const char*>(raw.data()), raw.size());
    RDS_FUZZ_CHECK(decoded.size() <= size / 4 * 3);

    Input in(data, size);
    const uint8_t mode = in.U8() % 3;
    std::vector<uint8_t> wire;
    if (mode == 0) {
        const std::vector<uint8_t> text = in.Rest();
        wire = SealedEnvelope(u->wrapKey, RDPCipherLength(uint32_t(text.size())), uint32_t(text.size()), text);
    } else if (mode == 1) {
        const uint32_t c = in.U32(), l = in.U32();
        wire = SealedEnvelope(u->wrapKey, c, l, in.Rest());
    } else {
        const uint8_t options = in.U8();
        const uint32_t c = in.U32(), l = in.U32();
        const std::vector<uint8_t> inner = SealedEnvelope(u->wrapKey, c, l, in.Rest());
        std::string value = Base64(inner);
        if (options & 1) {  // escape every '/' the way some peers do
            std::string escaped;
            for (char ch : value) {
                if (ch == '/') escaped.push_back('\\');
                escaped.push_back(ch);
            }
            value = escaped;
        }
        if (options & 2) value.pop_back();  // a cut value
        const std::string text = (options & 4 ? std::string("{\"key\":\"") : std::string("{\"magic\":\"ivra\",\"key\":\"")) +
                                 value + (options & 8 ? "" : "\"}");
        const std::vector<uint8_t> t(text.begin(), text.end());
        wire = SealedEnvelope(u->wrapKey, RDPCipherLength(uint32_t(t.size())), uint32_t(t.size()), t);
    }

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    WriteAll(fds[1], wire);
    close(fds[1]);
    Ivra_RDPCrypto receiver(u->receiver);
    RDS_FUZZ_CHECK(receiver.KeyExchangeState() == 1);
    u->reader.Initialize(fds[0], &receiver, &u->keys, nullptr, false, "", "");
    IvraRDPPacket packet;
    const bool ok = u->reader.ReadPacket(packet);
    close(fds[0]);
    if (ok) {
        RDS_FUZZ_CHECK(receiver.KeyExchangeState() == 2);
        RDS_FUZZ_CHECK(packet.complete && packet.messageLength == 0 && packet.bytes.empty());
    } else {
        RDS_FUZZ_CHECK(receiver.KeyExchangeState() == 1);
    }
    return 0;
}
