#include "Platform/paths/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::paths {

namespace {
std::string Env(const char* name) {
    const char* v = getenv(name);
    return v && *v ? std::string(v) : std::string();
}

std::string Home() {
    std::string h = Env("HOME");
    if (!h.empty()) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

std::string StripSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// A private folder: ours, and nobody else may enter it.
bool PrivateFolder(const std::string& path) {
    if (!MakeFolders(path, 0700)) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}
}  // namespace

bool MakeFolders(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Root() {
    std::string r = Env("IVRA_ROOT");
    if (!r.empty()) return StripSlash(r);
    std::string cfg = Env("XDG_CONFIG_HOME");
    if (cfg.empty()) cfg = Home() + "/.config";
    return StripSlash(cfg) + "/ivra-root";
}

std::string RuntimeDir() {
    std::string dir = Env("IVRA_RUNTIME_DIR");
    if (dir.empty()) {
        const std::string xdg = Env("XDG_RUNTIME_DIR");
        dir = xdg.empty() ? "/tmp/ivra-" + std::to_string(geteuid()) : StripSlash(xdg) + "/ivra";
    }
    dir = StripSlash(dir);
    if (PrivateFolder(dir)) return dir;
    // The folder is someone else's or cannot be made: never share objects through it.
    char tmpl[] = "/tmp/ivra-rt-XXXXXX";
    static std::string fallback = mkdtemp(tmpl) ? std::string(tmpl) : std::string("/tmp");
    return fallback;
}

std::string SystemRuntimeDir() {
    const std::string dir = StripSlash(Env("IVRA_SYSTEM_RUNTIME_DIR"));
    return dir.empty() ? std::string("/run/ivra") : dir;
}

bool MakeSystemRuntimeDir() {
    const std::string dir = SystemRuntimeDir();
    if (geteuid() != 0 || !MakeFolders(dir, 0755)) return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    if ((st.st_mode & 022) != 0 && chmod(dir.c_str(), st.st_mode & 0755) != 0) return false;
    return true;
}

std::string TempFolder() {
    std::string t = Env("TMPDIR");
    if (t.empty()) t = "/tmp";
    t = StripSlash(t);
    return t == "/" ? t : t + "/";
}

std::string RoamingAppData() { return Root() + "/AppData/Roaming"; }
std::string LocalAppData() { return Root() + "/AppData/Local"; }
std::string ProgramData() { return Root() + "/ProgramData"; }
std::string PublicDocuments() { return Root() + "/Public/Documents"; }

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool IsProtectedPath(const std::string& path, std::string* reason) {
    auto fail = [reason](const std::string& why) {
        if (reason) *reason = why;
        return false;
    };
    if (path.empty() || path.front() != '/') return fail("'" + path + "' is not an absolute path");
    std::string p = RealPath(path);
    if (p.empty()) return fail("'" + path + "' does not exist");
    const uid_t self = geteuid();
    for (bool first = true;; first = false) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) return fail("'" + p + "' cannot be read");
        if (st.st_uid != 0 && st.st_uid != self) return fail("'" + p + "' belongs to another user");
        const bool openToOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (openToOthers) {
            const bool stickyRootFolder = !first && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0;
            if (!stickyRootFolder) return fail("'" + p + "' can be changed by other users");
        }
        if (p == "/") return true;
        const size_t slash = p.rfind('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
}

std::string ExecutablePath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, size_t(n));
}

std::string ExecutableFolder() {
    const std::string p = ExecutablePath();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

bool ReadWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

}  // namespace Platform::paths
