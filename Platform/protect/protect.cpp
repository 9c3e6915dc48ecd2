#include "Platform/protect/protect.h"

#include "Platform/paths/paths.h"
#include "Platform/random/random.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::protect {

namespace {

constexpr uint8_t kMagic[4] = {'I', 'V', 'P', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;

using Key = std::vector<uint8_t>;

std::mutex g_mutex;
std::map<std::string, Key> g_keys;  // by key file, so that a moved IVRA_ROOT gets its own key

bool ReadExact(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    // Nothing may follow the key.
    uint8_t extra;
    return read(fd, &extra, 1) == 0;
}

bool WriteExact(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Reads the key file; it must be ours and a regular file. Permissions open to others are closed.
bool LoadKey(const std::string& path, Key* key) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (ok && (st.st_mode & 077) != 0) ok = fchmod(fd, 0600) == 0;
    key->assign(kKeySize, 0);
    ok = ok && ReadExact(fd, key->data(), kKeySize);
    close(fd);
    if (!ok) OPENSSL_cleanse(key->data(), key->size());
    return ok;
}

// Makes a new key: written to a private temporary file and linked into place, so two processes that
// start at once end up with one key.
bool CreateKey(const std::string& path, Key* key) {
    key->assign(kKeySize, 0);
    if (!random::Bytes(key->data(), kKeySize)) return false;
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fchmod(fd, 0600) == 0 && WriteExact(fd, key->data(), kKeySize) && fsync(fd) == 0;
    close(fd);
    const bool linked = ok && link(tmp.c_str(), path.c_str()) == 0;
    unlink(tmp.c_str());
    return linked;
}

bool GetKey(Key* key) {
    const std::string path = KeyFilePath();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (auto it = g_keys.find(path); it != g_keys.end()) {
        *key = it->second;
        return true;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!paths::MakeFolders(paths::Root(), 0755) || !paths::MakeFolders(folder, 0700)) return false;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return false;
    if (!LoadKey(path, key)) {
        if (!CreateKey(path, key) && !LoadKey(path, key)) return false;
    }
    g_keys[path] = *key;
    return true;
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string KeyFilePath() { return paths::Root() + "/protect/user-" + std::to_string(geteuid()) + ".key"; }

bool Protect(const std::vector<uint8_t>& plain, std::vector<uint8_t>* sealed) {
    if (!sealed) return false;
    sealed->clear();
    Key key;
    if (!GetKey(&key)) return false;
    std::vector<uint8_t> out(sizeof(kMagic) + kIvSize + plain.size() + kTagSize);
    memcpy(out.data(), kMagic, sizeof(kMagic));
    uint8_t* iv = out.data() + sizeof(kMagic);
    uint8_t* text = iv + kIvSize;
    bool ok = random::Bytes(iv, kIvSize);
    CipherCtx c;
    int len = 0;
    ok = ok && c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kIvSize), nullptr) == 1 &&
         EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), iv) == 1 &&
         EVP_EncryptUpdate(c.ctx, nullptr, &len, kMagic, int(sizeof(kMagic))) == 1;
    if (ok && !plain.empty()) ok = EVP_EncryptUpdate(c.ctx, text, &len, plain.data(), int(plain.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(c.ctx, text + plain.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), text + plain.size()) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return false;
    *sealed = std::move(out);
    return true;
}

bool Unprotect(const std::vector<uint8_t>& sealed, std::vector<uint8_t>* plain) {
    if (!plain) return false;
    plain->clear();
    if (sealed.size() < sizeof(kMagic) + kIvSize + kTagSize || memcmp(sealed.data(), kMagic, sizeof(kMagic)) != 0) {
        return false;
    }
    if (sealed.size() > size_t(INT32_MAX)) return false;
    Key key;
    if (!GetKey(&key)) return false;
    const uint8_t* iv = sealed.data() + sizeof(kMagic);
    const uint8_t* text = iv + kIvSize;
    const size_t textSize = sealed.size() - sizeof(kMagic) - kIvSize - kTagSize;
    std::vector<uint8_t> out(textSize);
    std::vector<uint8_t> tag(text + textSize, text + textSize + kTagSize);
    CipherCtx c;
    int len = 0;
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kIvSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), iv) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, kMagic, int(sizeof(kMagic))) == 1;
    if (ok && textSize > 0) ok = EVP_DecryptUpdate(c.ctx, out.data(), &len, text, int(textSize)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, out.data() + textSize, &len) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    *plain = std::move(out);
    return true;
}

}  // namespace Platform::protect
