#include "Platform/registry/registry.h"

#include "Platform/identity/identity.h"
#include "Platform/paths/paths.h"
#include "Platform/text/utf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::registry {

namespace {

constexpr char kValuesFile[] = ".values";
constexpr char kLockFile[] = ".lock";
constexpr char kMagic[8] = {'I', 'V', 'R', 'A', 'H', 'I', 'V', '1'};

std::mutex g_seedMutex;
std::string g_machineIdFile = "/etc/machine-id";

std::string FoldUtf8(const std::wstring& w) {
    std::wstring lower = w;
    for (wchar_t& c : lower) {
        if (c >= L'A' && c <= L'Z') c = wchar_t(c + 32);
    }
    return Platform::text::ToUtf8Lenient(lower);
}

std::string ToUtf8(const std::wstring& w) { return Platform::text::ToUtf8Lenient(w); }

// Our own files only ever hold what ToUtf8 wrote.
std::wstring FromUtf8(const std::string& s) { return Platform::text::FromUtf8Lenient(s); }

bool SameName(const std::wstring& a, const std::wstring& b) { return FoldUtf8(a) == FoldUtf8(b); }

// One path segment as a folder name: lower case, and '/', '%', control characters and a leading dot
// escaped, so that no segment can leave its parent or meet the hive's own files.
std::string SegmentFolder(const std::wstring& segment) {
    const std::string folded = FoldUtf8(segment);
    std::string out;
    for (size_t i = 0; i < folded.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(folded[i]);
        if (c == '/' || c == '%' || c < 0x20 || c == 0x7F || (i == 0 && c == '.')) {
            char buf[4];
            snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

bool KeyFolder(Root root, const std::wstring& subKey, std::string* folder) {
    std::string path = HiveFolder(root);
    if (path.empty()) return false;
    size_t start = 0;
    while (start <= subKey.size()) {
        size_t end = subKey.find(L'\\', start);
        if (end == std::wstring::npos) end = subKey.size();
        if (end > start) {
            if (end - start > 255) return false;  // longer than a key name may be
            path += "/" + SegmentFolder(subKey.substr(start, end - start));
        }
        start = end + 1;
    }
    *folder = path;
    return true;
}

long StatusFromErrno(int err, long fallback) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return kFileNotFound;
        case EACCES:
        case EPERM:
        case EROFS: return kAccessDenied;
        case ENOSPC:
        case EDQUOT: return kDiskFull;
        default: return fallback;
    }
}

void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

bool GetU32(const std::string& in, size_t& pos, uint32_t* v) {
    if (in.size() - pos < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= uint32_t(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    pos += 4;
    return true;
}

// Reads the values file of a key folder; a missing file is a key without values.
long ReadValues(const std::string& folder, std::vector<Value>* values) {
    values->clear();
    const std::string path = folder + "/" + kValuesFile;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? kSuccess : StatusFromErrno(errno, kIoFailed);
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            return StatusFromErrno(err, kIoFailed);
        }
        if (n == 0) break;
        bytes.append(buf, size_t(n));
    }
    close(fd);
    if (bytes.size() < sizeof(kMagic) || memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) return kBadDatabase;
    size_t pos = sizeof(kMagic);
    uint32_t count = 0;
    if (!GetU32(bytes, pos, &count)) return kBadDatabase;
    for (uint32_t i = 0; i < count; ++i) {
        Value v;
        uint32_t nameLen = 0, dataLen = 0;
        if (!GetU32(bytes, pos, &v.type) || !GetU32(bytes, pos, &nameLen) || bytes.size() - pos < nameLen) {
            return kBadDatabase;
        }
        v.name = FromUtf8(bytes.substr(pos, nameLen));
        pos += nameLen;
        if (!GetU32(bytes, pos, &dataLen) || bytes.size() - pos < dataLen) return kBadDatabase;
        v.data.assign(bytes.begin() + long(pos), bytes.begin() + long(pos + dataLen));
        pos += dataLen;
        values->push_back(std::move(v));
    }
    return kSuccess;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Replaces the values file atomically: a temporary file beside it, flushed to disk, renamed over it.
long WriteValues(const std::string& folder, const std::vector<Value>& values, mode_t mode) {
    std::string bytes(kMagic, sizeof(kMagic));
    PutU32(bytes, uint32_t(values.size()));
    for (const Value& v : values) {
        const std::string name = ToUtf8(v.name);
        PutU32(bytes, v.type);
        PutU32(bytes, uint32_t(name.size()));
        bytes += name;
        PutU32(bytes, uint32_t(v.data.size()));
        bytes.append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    }
    std::string tmp = folder + "/" + kValuesFile + ".tmp.XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return StatusFromErrno(errno, kCannotWrite);
    const bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && fsync(fd) == 0;
    const int err = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), (folder + "/" + kValuesFile).c_str()) != 0) {
        const int renameErr = ok ? errno : err;
        unlink(tmp.c_str());
        return StatusFromErrno(renameErr, kCannotWrite);
    }
    if (const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return kSuccess;
}

// Serialises writers of one key, across processes too.
class KeyLock {
public:
    explicit KeyLock(const std::string& folder, mode_t mode) {
        m_fd = open((folder + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
        if (m_fd >= 0) {
            while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        } else {
            m_err = errno;
        }
    }
    ~KeyLock() {
        if (m_fd >= 0) close(m_fd);
    }
    long Status() const { return m_fd >= 0 ? kSuccess : StatusFromErrno(m_err, kCannotWrite); }

private:
    int m_fd = -1;
    int m_err = 0;
};

// Changes a key's values under its lock: reads them, lets edit change them and writes them back when it
// says kSuccess; else its status, with nothing written.
template <class Edit>
long EditValues(const std::string& folder, mode_t mode, Edit edit) {
    KeyLock lock(folder, mode);
    if (const long status = lock.Status(); status != kSuccess) return status;
    std::vector<Value> values;
    if (const long status = ReadValues(folder, &values); status != kSuccess) return status;
    if (const long status = edit(values); status != kSuccess) return status;
    return WriteValues(folder, values, mode);
}

bool IsPrivateRoot(Root root) { return root != Root::LocalMachine; }

// The GUID text of a 32-digit machine id, or empty.
std::wstring MachineGuidFromFile(const std::string& path) {
    std::ifstream f(path);
    std::string id;
    if (!(f >> id) || id.size() != 32) return {};
    std::wstring guid;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = char(tolower(static_cast<unsigned char>(id[i])));
        if (!isxdigit(static_cast<unsigned char>(c))) return {};
        if (i == 8 || i == 12 || i == 16 || i == 20) guid += L'-';
        guid += wchar_t(c);
    }
    return guid;
}

// Makes the machine hive: built in a temporary folder with its seed and renamed into place, so that
// concurrent first uses agree on one hive and the seed is written exactly once.
void CreateMachineHive(const std::string& hive) {
    const std::string parent = hive.substr(0, hive.rfind('/'));
    if (!paths::MakeFolders(parent, 0755)) return;
    std::string tmp = parent + "/.HKLM.XXXXXX";
    if (!mkdtemp(tmp.data())) return;
    chmod(tmp.c_str(), 0755);
    std::string folder = tmp;
    for (const char* segment : {"software", "microsoft", "cryptography"}) {
        folder += std::string("/") + segment;
        mkdir(folder.c_str(), 0755);
    }
    const std::wstring guid = MachineGuidFromFile(g_machineIdFile);
    if (!guid.empty()) {
        Value v;
        v.name = L"MachineGuid";
        v.type = kTypeString;
        for (wchar_t c : guid) {
            v.data.push_back(uint8_t(c));
            v.data.push_back(0);
        }
        v.data.push_back(0);
        v.data.push_back(0);
        WriteValues(folder, {v}, 0644);
    }
    if (rename(tmp.c_str(), hive.c_str()) != 0) {
        // Someone else made it first: drop ours.
        std::string cmdFolder = folder;
        unlink((cmdFolder + "/" + kValuesFile).c_str());
        for (int i = 0; i < 3; ++i) {
            rmdir(cmdFolder.c_str());
            cmdFolder = cmdFolder.substr(0, cmdFolder.rfind('/'));
        }
        rmdir(tmp.c_str());
    }
}

}  // namespace

void MachineIdFile::Set(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_seedMutex);
    g_machineIdFile = path.empty() ? "/etc/machine-id" : path;
}

std::string HiveFolder(Root root) {
    const std::string base = paths::Root() + "/registry";
    struct stat st;
    switch (root) {
        case Root::LocalMachine: {
            const std::string hive = base + "/HKLM";
            if (stat(hive.c_str(), &st) != 0) {
                std::lock_guard<std::mutex> lock(g_seedMutex);
                if (stat(hive.c_str(), &st) != 0) CreateMachineHive(hive);
            }
            return hive;
        }
        case Root::CurrentUser: {
            const std::string hive = base + "/HKU/" + SegmentFolder(FromUtf8(identity::CurrentSid()));
            if (stat(hive.c_str(), &st) != 0) {
                paths::MakeFolders(base, 0755);
                paths::MakeFolders(base + "/HKU", 0755);
                paths::MakeFolders(hive, 0700);
            }
            return hive;
        }
        case Root::Users: {
            const std::string hive = base + "/HKU";
            if (stat(hive.c_str(), &st) != 0) {
                paths::MakeFolders(base, 0755);
                paths::MakeFolders(hive, 0755);
            }
            return hive;
        }
    }
    return {};
}

long Key::Open(Root root, const std::wstring& subKey, Access access) {
    Close();
    std::string folder;
    if (!KeyFolder(root, subKey, &folder)) return kInvalidParameter;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return StatusFromErrno(errno, kFileNotFound);
    if (!S_ISDIR(st.st_mode)) return kFileNotFound;
    const int mode = access == Access::Read ? (R_OK | X_OK) : (W_OK | X_OK);
    if (::access(folder.c_str(), mode) != 0) return StatusFromErrno(errno, kAccessDenied);
    m_folder = folder;
    m_access = access;
    m_private = IsPrivateRoot(root);
    return kSuccess;
}

void Key::Close() { m_folder.clear(); }

long Key::Query(const std::wstring& name, uint32_t* type, std::vector<uint8_t>* data, size_t maxSize) const {
    if (!IsOpen()) return kInvalidParameter;
    std::vector<Value> values;
    if (const long status = ReadValues(m_folder, &values); status != kSuccess) return status;
    for (const Value& v : values) {
        if (!SameName(v.name, name)) continue;
        if (type) *type = v.type;
        if (v.data.size() > maxSize) return kMoreData;
        if (data) *data = v.data;
        return kSuccess;
    }
    return kFileNotFound;
}

long Key::Values(std::vector<Value>* out) const {
    if (!IsOpen() || !out) return kInvalidParameter;
    return ReadValues(m_folder, out);
}

long Key::Subkeys(std::vector<std::wstring>* out) const {
    if (!IsOpen() || !out) return kInvalidParameter;
    out->clear();
    DIR* d = opendir(m_folder.c_str());
    if (!d) return StatusFromErrno(errno, kIoFailed);
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;  // the hive's own files; a key name's leading dot is escaped
        struct stat st;
        if (stat((m_folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        // Undo the folder form's %XX escapes.
        std::string raw;
        for (size_t i = 0; i < n.size(); ++i) {
            if (n[i] == '%' && i + 2 < n.size() && isxdigit(static_cast<unsigned char>(n[i + 1])) &&
                isxdigit(static_cast<unsigned char>(n[i + 2]))) {
                raw += static_cast<char>(std::stoi(n.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                raw += n[i];
            }
        }
        out->push_back(FromUtf8(raw));
    }
    return kSuccess;
}

long Key::Set(const std::wstring& name, uint32_t type, const void* data, size_t size) {
    if (!IsOpen() || (size > 0 && !data)) return kInvalidParameter;
    if (m_access != Access::Write) return kAccessDenied;
    const auto* bytes = static_cast<const uint8_t*>(data);
    return EditValues(m_folder, m_private ? 0600 : 0644, [&](std::vector<Value>& values) {
        for (Value& v : values) {
            if (SameName(v.name, name)) {
                v.type = type;
                v.data.assign(bytes, bytes + size);
                return kSuccess;
            }
        }
        values.push_back(Value{name, type, std::vector<uint8_t>(bytes, bytes + size)});
        return kSuccess;
    });
}

long Key::Delete(const std::wstring& name) {
    if (!IsOpen()) return kInvalidParameter;
    if (m_access != Access::Write) return kAccessDenied;
    return EditValues(m_folder, m_private ? 0600 : 0644, [&](std::vector<Value>& values) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (SameName(it->name, name)) {
                values.erase(it);
                return kSuccess;
            }
        }
        return kFileNotFound;
    });
}

std::vector<uint8_t> MultiStringToData(const std::vector<std::wstring>& strings) {
    std::vector<uint8_t> out;
    for (const std::wstring& s : strings) {
        Platform::text::AppendUtf16Le(out, s);
        out.insert(out.end(), {0, 0});
    }
    out.insert(out.end(), {0, 0});
    return out;
}

bool DataToMultiString(const std::vector<uint8_t>& data, std::vector<std::wstring>* strings) {
    strings->clear();
    if (data.size() % 2 != 0) return false;
    std::wstring current;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        uint32_t unit = data[i] | (uint32_t(data[i + 1]) << 8);
        if (unit == 0) {
            if (current.empty()) return true;
            strings->push_back(std::move(current));
            current.clear();
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < data.size()) {
            const uint32_t low = data[i + 2] | (uint32_t(data[i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        current += static_cast<wchar_t>(unit);
    }
    // Data that ends without its zero still counts for the string it holds.
    if (!current.empty()) strings->push_back(std::move(current));
    return true;
}

long CreateKey(Root root, const std::wstring& subKey) {
    std::string folder;
    if (!KeyFolder(root, subKey, &folder)) return kInvalidParameter;
    if (!paths::MakeFolders(folder, IsPrivateRoot(root) ? 0700 : 0755)) return StatusFromErrno(errno, kAccessDenied);
    return kSuccess;
}

}  // namespace Platform::registry
