#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"

#include "Platform/paths/paths.h"
#include "Subsystems/protocol/Ivra_RDSPorts.h"
#include "Subsystems/protocol/Ivra_RDSTrace.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDPPublicKeyCrypto"};

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

std::string LastOpenSslError() {
    unsigned long code = 0, last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    const char* reason = last ? ERR_reason_error_string(last) : nullptr;
    return reason ? reason : "no OpenSSL error";
}

void Report(const char* form, const char* step) {
    char line[512];
    snprintf(line, sizeof(line), form, step, LastOpenSslError().c_str());
    s_log.Normal("%s", line);
    RdsTrace("%s", line);
}
bool KeyGenError(const char* step) {
    Report("Key generation failure (%s): %s", step);
    return false;
}
bool SigningError(const char* step) {
    Report("Signing failure (%s): %s", step);
    return false;
}
bool DerivationError(const char* step) {
    Report("Shared key derivation failure (%s): %s", step);
    return false;
}
void LogAndTrace(const char* text) {
    s_log.Normal("%s", text);
    RdsTrace("%s", text);
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n < 0 || !data) return {};
    return std::string(data, size_t(n));
}

// Writes the whole text to the path, creating it with the mode (and setting the mode of an existing file).
bool WriteFileWithMode(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    if (close(fd) != 0) ok = false;
    return ok;
}

std::shared_ptr<EVP_PKEY> NewP256Key(const char* ctxStep, const char* initStep, const char* curveStep,
                                     const char* keygenStep) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!ctx) return KeyGenError(ctxStep), nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0) return KeyGenError(initStep), nullptr;
    if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) <= 0)
        return KeyGenError(curveStep), nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0 || !key) return KeyGenError(keygenStep), nullptr;
    return Own(key);
}

}  // namespace

Ivra_RDPPublicKeyCrypto& GetRDPPublicKeyCrypto() {
    static Ivra_RDPPublicKeyCrypto instance;
    return instance;
}

Ivra_RDPPublicKeyCrypto::Ivra_RDPPublicKeyCrypto() = default;

Ivra_RDPPublicKeyCrypto::~Ivra_RDPPublicKeyCrypto() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_devicePrivatePem.empty()) OPENSSL_cleanse(m_devicePrivatePem.data(), m_devicePrivatePem.size());
}

void Ivra_RDPPublicKeyCrypto::ForgetDeviceKeys() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceKey.reset();
    if (!m_devicePrivatePem.empty()) OPENSSL_cleanse(m_devicePrivatePem.data(), m_devicePrivatePem.size());
    m_devicePrivatePem.clear();
    m_devicePublicPem.clear();
}

bool Ivra_RDPPublicKeyCrypto::InitKeyFilePaths(Ivra_RDSPlatformPort& platform) {
    ForgetDeviceKeys();
    const std::string base = platform.IsUserSystem() ? Platform::paths::ProgramData() : Platform::paths::RoamingAppData();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionKey.reset();
    m_SessionPublicKeyStr.clear();
    if (base.empty()) return KeyGenError("pem ConvertFilePath");
    m_keyFolder = base + "/ivra/";
    m_privateKeyPath = m_keyFolder + "ivra.pem";
    m_publicKeyPath = m_keyFolder + "ivra.pub";
    return true;
}

std::string Ivra_RDPPublicKeyCrypto::KeyFolder() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keyFolder;
}
std::string Ivra_RDPPublicKeyCrypto::PrivateKeyPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_privateKeyPath;
}
std::string Ivra_RDPPublicKeyCrypto::PublicKeyPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_publicKeyPath;
}
std::string Ivra_RDPPublicKeyCrypto::DevicePublicKeyPem() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devicePublicPem;
}
std::string Ivra_RDPPublicKeyCrypto::SessionPublicKeyPem() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_SessionPublicKeyStr;
}

bool Ivra_RDPPublicKeyCrypto::LoadOrGenerateDeviceKeyPair() {
    ForgetDeviceKeys();
    const std::string pem = PrivateKeyPath(), pub = PublicKeyPath();
    if (pem.empty()) return KeyGenError("pem ConvertFilePath");
    const bool havePrivate = FileExists(pem);
    const bool havePublic = FileExists(pub);

    if (havePrivate && havePublic) {
        RdsTrace("Using existing RDP key pair");
        if (LoadExistingDeviceKeys()) return true;
        RdsTrace("Either the pem or pub key is corrupted, deleting existing keys and generating a new pair");
        DestroyKeyPair();
    } else if (havePrivate) {
        RdsTrace("Generating pub key file from existing pem");
        if (!WritePublicKeyFromPrivateFile()) return false;
        return LoadExistingDeviceKeys();
    } else if (havePublic) {
        RdsTrace("Public key exists but not private key, deleting existing public key and generating a new key pair");
        DestroyKeyPair();
    }
    if (!GenerateDeviceKeyFiles()) return false;
    RdsTrace("New keypair generated successfully");
    return LoadExistingDeviceKeys();
}

bool Ivra_RDPPublicKeyCrypto::WritePublicKeyFromPrivateFile() {
    const std::string pem = PrivateKeyPath(), pub = PublicKeyPath();
    Bio in(BIO_new_file(pem.c_str(), "rb"));
    if (!in) return KeyGenError("BIO_new_file rb pub");
    auto key = Own(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) return KeyGenError("PEM_read_bio_PrivateKey");
    Bio out(BIO_new(BIO_s_mem()));
    if (!out) return KeyGenError("BIO_new_file w pub");
    if (PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) return KeyGenError("PEM_write_bio_PUBKEY");
    if (!WriteFileWithMode(pub, BioText(out.get()), 0644)) return KeyGenError("BIO_new_file w pub");
    return true;
}

bool Ivra_RDPPublicKeyCrypto::GenerateDeviceKeyFiles() {
    const std::string folder = KeyFolder(), pem = PrivateKeyPath(), pub = PublicKeyPath();
    // The settings folder normally exists already; a first start may come before any setting is written.
    Platform::paths::MakeFolders(folder, 0700);
    auto key = NewP256Key("EVP_PKEY_CTX_new_id", "keygen_init", "set_ec_paramgen_curve_nid", "keygen");
    if (!key) return false;

    Bio privateText(BIO_new(BIO_s_mem()));
    if (!privateText) return KeyGenError("pem BIO_new_file");
    if (PEM_write_bio_PrivateKey(privateText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return KeyGenError("PEM_write_bio_PrivateKey");
    std::string text = BioText(privateText.get());
    // Only the account that runs the program may read the private key.
    const bool written = WriteFileWithMode(pem, text, 0600);
    OPENSSL_cleanse(text.data(), text.size());
    if (!written) return KeyGenError("pem BIO_new_file");

    Bio publicText(BIO_new(BIO_s_mem()));
    if (!publicText) return KeyGenError("pub BIO_new_file");
    if (PEM_write_bio_PUBKEY(publicText.get(), key.get()) != 1) return KeyGenError("PEM_write_bio_PUBKEY");
    if (!WriteFileWithMode(pub, BioText(publicText.get()), 0644)) return KeyGenError("pub BIO_new_file");
    return true;
}

bool Ivra_RDPPublicKeyCrypto::LoadExistingDeviceKey(const std::string& path, std::string& out) {
    out.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        RdsTrace("Unable to open private key file (%s)", path.c_str());
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        text.append(chunk, n);
        if (text.size() > (1u << 20)) break;  // no key file is this large
    }
    const bool failed = ferror(f) != 0 || text.size() > (1u << 20);
    fclose(f);
    if (failed) {
        RdsTrace("Unable to read private key file");
        OPENSSL_cleanse(text.data(), text.size());
        return false;
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    while (!text.empty() && text.back() == '\r') text.pop_back();
    out = std::move(text);
    return true;
}

bool Ivra_RDPPublicKeyCrypto::LoadExistingDeviceKeys() {
    std::string privateText, publicText;
    if (!LoadExistingDeviceKey(PrivateKeyPath(), privateText)) return false;
    if (!LoadExistingDeviceKey(PublicKeyPath(), publicText)) {
        OPENSSL_cleanse(privateText.data(), privateText.size());
        s_log.Normal("Unable to initialize Device Public Key!");
        return false;
    }
    Bio bio(BIO_new_mem_buf(privateText.data(), int(privateText.size())));
    if (!bio) {
        OPENSSL_cleanse(privateText.data(), privateText.size());
        LogAndTrace("Unable to initialize bio in-memory buffer");
        return false;
    }
    auto key = Own(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        OPENSSL_cleanse(privateText.data(), privateText.size());
        ERR_clear_error();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceKey = std::move(key);
    m_devicePrivatePem = std::move(privateText);
    m_devicePublicPem = std::move(publicText);
    return true;
}

bool Ivra_RDPPublicKeyCrypto::DestroyKeyPair() {
    const std::string pem = PrivateKeyPath(), pub = PublicKeyPath();
    if (!pub.empty() && FileExists(pub) && unlink(pub.c_str()) != 0) {
        RdsTrace("Unable to delete public key file (%s)", pub.c_str());
        return false;
    }
    if (!pem.empty() && FileExists(pem) && unlink(pem.c_str()) != 0) {
        RdsTrace("Unable to delete private key file (%s)", pem.c_str());
        return false;
    }
    ForgetDeviceKeys();
    return true;
}

bool Ivra_RDPPublicKeyCrypto::GenerateSessionKeyPair() {
    auto key = NewP256Key("EVP_PKEY_CTX_new", "session keygen_init", "session set_ec_paramgen_curve_nid",
                          "session keygen");
    if (!key) return false;
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) return KeyGenError("session BIO_new");
    if (PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return KeyGenError("session PEM_write_bio_PUBKEY");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    if (n < 0) return KeyGenError("GenerateSessionKeyPair(): numBytes is negative");
    std::string text(data ? data : "", data ? size_t(n) : 0);
    // Key and text change together: a derivation never sees the new key with the old text or back.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionKey = std::move(key);
    m_SessionPublicKeyStr = std::move(text);
    return true;
}

bool Ivra_RDPPublicKeyCrypto::DeriveSharedSecret(const std::string& peerPublicKeyPem,
                                                 std::vector<uint8_t>& secret) const {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
    Bio bio(BIO_new_mem_buf(peerPublicKeyPem.data(), int(peerPublicKeyPem.size())));
    if (!bio) {
        LogAndTrace("Unable to initialize BIO from public key string");
        return false;
    }
    auto peer = Own(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!peer) {
        ERR_clear_error();
        LogAndTrace("Unable to read PEM public key in to BIO");
        return false;
    }
    std::shared_ptr<EVP_PKEY> session;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session = m_sessionKey;
    }
    if (!session) return DerivationError("EVP_PKEY_CTX_new");
    PkeyCtx ctx(EVP_PKEY_CTX_new(session.get(), nullptr));
    if (!ctx) return DerivationError("EVP_PKEY_CTX_new");
    if (EVP_PKEY_derive_init(ctx.get()) <= 0) return DerivationError("EVP_PKEY_derive_init");
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0) return DerivationError("EVP_PKEY_derive_set_peer");
    size_t length = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0 || length == 0) return DerivationError("EVP_PKEY_derive");
    try {
        secret.resize(length);
    } catch (const std::bad_alloc&) {
        s_log.Normal("Unable to allocate memory for [%s]", "m_SharedSecret");
        return false;
    }
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) <= 0) {
        OPENSSL_cleanse(secret.data(), secret.size());
        secret.clear();
        return DerivationError("EVP_PKEY_derive");
    }
    secret.resize(length);
    return true;
}

std::vector<uint8_t> Ivra_RDPPublicKeyCrypto::Sign(const uint8_t* data, size_t length) const {
    std::shared_ptr<EVP_PKEY> device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        device = m_deviceKey;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return SigningError("EVP_MD_CTX_create"), std::vector<uint8_t>{};
    if (!device || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, device.get()) != 1)
        return SigningError("EVP_DigestSignInit"), std::vector<uint8_t>{};
    if (EVP_DigestSignUpdate(ctx.get(), data, length) != 1)
        return SigningError("EVP_DigestSignUpdate"), std::vector<uint8_t>{};
    size_t size = 0;
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &size) != 1 || size == 0)
        return SigningError("EVP_DigestSignFinal"), std::vector<uint8_t>{};
    std::vector<uint8_t> signature(size);
    if (EVP_DigestSignFinal(ctx.get(), signature.data(), &size) != 1)
        return SigningError("EVP_DigestSignFinal"), std::vector<uint8_t>{};
    signature.resize(size);
    return signature;
}

bool Ivra_RDPPublicKeyCrypto::Verify(const uint8_t* signature, size_t signatureLength, const uint8_t* data,
                                     size_t length, const std::string& publicKeyPem) const {
    Bio bio(BIO_new_mem_buf(publicKeyPem.data(), int(publicKeyPem.size())));
    if (!bio) {
        LogAndTrace("Unable to parse public key");
        return false;
    }
    auto key = Own(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        ERR_clear_error();
        LogAndTrace("Unable to parse public key to EVP_PKEY");
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return SigningError("EVP_MD_CTX_create");
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key.get()) != 1)
        return SigningError("EVP_DigestVerifyInit");
    if (EVP_DigestVerifyUpdate(ctx.get(), data, length) != 1) return SigningError("EVP_DigestVerifyUpdate");
    const int result = EVP_DigestVerifyFinal(ctx.get(), signature, signatureLength);
    ERR_clear_error();
    if (result < 0) {
        LogAndTrace("Unable to determine verification status");
        return false;
    }
    if (result == 0) {
        s_log.Normal("No error occurred, but verification failed");
        return false;
    }
    return true;
}

}  // namespace Ivra::Protocol::RDS
