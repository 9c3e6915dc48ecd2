// The next start's side of the crash kit: records become reports (envelopes of one event and its
// attachments), reports are kept, pruned and sent.
#include "Platform/crash/crash.h"
#include "Platform/crash/record_format.h"
#include "Platform/paths/paths.h"

#include <cpprest/http_client.h>
#include <cpprest/json.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::crash {

namespace json = web::json;

namespace {

// Writes beside the target and renames over it, so a reader never sees half a file.
bool WriteFileAtomically(const std::string& path, const std::string& bytes) {
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) break;
        done += size_t(w);
    }
    const bool ok = done == bytes.size() && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> FilesEndingWith(const std::string& dir, const char* suffix) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    const size_t n = strlen(suffix);
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) out.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string Hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
    }
    return "SIGNAL";
}

const char* SignalText(int sig) {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault";
        case SIGBUS: return "Bus error";
        case SIGILL: return "Illegal instruction";
        case SIGFPE: return "Floating-point exception";
        case SIGABRT: return "Aborted";
    }
    return "Fatal signal";
}

json::value StringMap(const std::map<std::string, std::string>& m) {
    json::value o = json::value::object();
    for (const auto& [k, v] : m) o[k] = json::value::string(v);
    return o;
}

// The scope as stored beside a record, and back.
json::value ScopeToJson(const Scope& s) {
    json::value o = json::value::object();
    o["release"] = json::value::string(s.release);
    o["environment"] = json::value::string(s.environment);
    json::value tags = json::value::object();
    for (const auto& [k, v] : s.tags) tags[k] = v ? json::value::string(*v) : json::value::null();
    o["tags"] = tags;
    json::value contexts = json::value::object();
    for (const auto& [k, v] : s.contexts) contexts[k] = StringMap(v);
    o["contexts"] = contexts;
    if (s.user) {
        json::value u = json::value::object();
        u["id"] = json::value::string(s.user->id);
        u["email"] = json::value::string(s.user->email);
        u["username"] = json::value::string(s.user->username);
        o["user"] = u;
    }
    json::value attachments = json::value::array();
    for (size_t i = 0; i < s.attachments.size(); ++i) attachments[i] = json::value::string(s.attachments[i]);
    o["attachments"] = attachments;
    return o;
}

std::string Basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The log text as breadcrumbs, one per line, oldest first; a first line cut by the ring is dropped.
json::value Breadcrumbs(const std::string& log, int64_t time) {
    json::value values = json::value::array();
    std::istringstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    if (log.size() >= 4096 && !lines.empty()) lines.erase(lines.begin());
    size_t i = 0;
    for (const std::string& line : lines) {
        json::value b = json::value::object();
        b["type"] = json::value::string("default");
        b["category"] = json::value::string("log");
        b["message"] = json::value::string(utility::conversions::to_utf8string(line));
        b["timestamp"] = json::value::number(time);
        values[i++] = b;
    }
    json::value o = json::value::object();
    o["values"] = values;
    return o;
}

// Valid UTF-8 only goes into JSON: anything else becomes '?'.
std::string SafeUtf8(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (ok && (c >= 0x20 || c == '\n' || c == '\t')) out.append(s, i, n);
        else out += '?';
        i += ok ? n : 1;
    }
    return out;
}

json::value EventOf(const std::string& eventId, const ParsedRecord& r, const json::value& scope) {
    json::value e = json::value::object();
    e["event_id"] = json::value::string(eventId);
    e["timestamp"] = json::value::number(r.time);
    e["platform"] = json::value::string("native");
    e["level"] = json::value::string("fatal");
    for (const char* key : {"release", "environment", "tags", "contexts", "user"})
        if (scope.has_field(key)) e[key] = scope.at(key);

    json::value frames = json::value::array();
    const std::vector<Frame> stack = UnwindRecord(r);
    // Outermost first, as collectors expect.
    size_t i = 0;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        json::value f = json::value::object();
        f["instruction_addr"] = json::value::string(Hex(it->address));
        if (!it->module.empty()) f["package"] = json::value::string(SafeUtf8(it->module));
        if (!it->function.empty()) f["function"] = json::value::string(SafeUtf8(it->function));
        if (!it->file.empty()) f["filename"] = json::value::string(SafeUtf8(it->file));
        if (it->line > 0) f["lineno"] = json::value::number(it->line);
        frames[i++] = f;
    }
    json::value stacktrace = json::value::object();
    stacktrace["frames"] = frames;
    if (r.haveRegisters) {
        static const char* names[kRegisterCount] = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8",
                                                    "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
        json::value regs = json::value::object();
        for (int k = 0; k < kRegisterCount; ++k) regs[names[k]] = json::value::string(Hex(r.registers[k]));
        stacktrace["registers"] = regs;
    }
    json::value signal = json::value::object();
    signal["number"] = json::value::number(r.signal);
    signal["code"] = json::value::number(r.code);
    signal["name"] = json::value::string(SignalName(r.signal));
    json::value meta = json::value::object();
    meta["signal"] = signal;
    json::value mechanism = json::value::object();
    mechanism["type"] = json::value::string("signalhandler");
    mechanism["handled"] = json::value::boolean(false);
    mechanism["meta"] = meta;
    json::value exception = json::value::object();
    exception["type"] = json::value::string(SignalName(r.signal));
    std::string text = SignalText(r.signal);
    if (!r.reason.empty()) text += " (" + r.reason + ")";
    exception["value"] = json::value::string(SafeUtf8(text));
    exception["mechanism"] = mechanism;
    exception["stacktrace"] = stacktrace;
    json::value values = json::value::array();
    values[0] = exception;
    json::value exceptions = json::value::object();
    exceptions["values"] = values;
    e["exception"] = exceptions;
    e["breadcrumbs"] = Breadcrumbs(SafeUtf8(r.log), r.time);
    json::value extra = json::value::object();
    extra["crashed_thread"] = json::value::string(SafeUtf8(r.thread));
    extra["fault_address"] = json::value::string(Hex(r.faultAddress));
    extra["record_complete"] = json::value::boolean(r.complete);
    e["extra"] = extra;
    return e;
}

std::string Item(const json::value& header, const std::string& payload) {
    json::value h = header;
    h["length"] = json::value::number(static_cast<uint64_t>(payload.size()));
    return h.serialize() + "\n" + payload + "\n";
}

std::string EnvelopeOf(const std::string& eventId, const ParsedRecord& r, const json::value& scope) {
    json::value header = json::value::object();
    header["event_id"] = json::value::string(eventId);
    std::string out = header.serialize() + "\n";
    json::value eventHeader = json::value::object();
    eventHeader["type"] = json::value::string("event");
    out += Item(eventHeader, EventOf(eventId, r, scope).serialize());
    std::vector<std::string> names;
    if (scope.has_array_field("attachments"))
        for (const json::value& a : scope.at("attachments").as_array()) names.push_back(a.is_string() ? a.as_string() : "");
    for (const auto& [index, bytes] : r.attachments) {
        json::value h = json::value::object();
        h["type"] = json::value::string("attachment");
        const std::string name = index >= 0 && size_t(index) < names.size() ? Basename(names[size_t(index)]) : "";
        h["filename"] = json::value::string(SafeUtf8(name.empty() ? "attachment-" + std::to_string(index) : name));
        out += Item(h, bytes);
    }
    return out;
}

std::string EventIdOfReport(const std::string& envelope) {
    try {
        const json::value h = json::value::parse(envelope.substr(0, envelope.find('\n')));
        return h.at("event_id").as_string();
    } catch (...) {
        return {};
    }
}

}  // namespace

// ---- record parsing --------------------------------------------------------------------------------

bool ParseRecord(const std::string& bytes, ParsedRecord* out) {
    ParsedRecord r;
    size_t at = 0;
    auto nextLine = [&](std::string* line) {
        if (at >= bytes.size()) return false;
        const size_t nl = bytes.find('\n', at);
        const size_t end = nl == std::string::npos ? bytes.size() : nl;
        *line = bytes.substr(at, end - at);
        at = end + 1;
        return true;
    };
    auto block = [&](uint64_t n, std::string* into) {
        if (n > bytes.size() - std::min(at, bytes.size())) return false;
        *into = bytes.substr(at, size_t(n));
        at += size_t(n) + 1;  // and its line break
        return true;
    };
    std::string line;
    if (!nextLine(&line) || line != kRecordMagic) return false;
    while (nextLine(&line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        auto rest = [&] {
            const size_t sp = line.find(' ');
            return sp == std::string::npos ? std::string() : line.substr(sp + 1);
        };
        if (key == kRecordEnd) {
            r.complete = true;
            break;
        } else if (key == "signal") in >> r.signal;
        else if (key == "code") in >> r.code;
        else if (key == "address") in >> std::hex >> r.faultAddress;
        else if (key == "pid") in >> r.pid;
        else if (key == "tid") in >> r.tid;
        else if (key == "thread") r.thread = rest();
        else if (key == "time") in >> r.time;
        else if (key == "reason") r.reason = rest();
        else if (key == "regs") {
            int k = 0;
            for (; k < kRegisterCount && (in >> std::hex >> r.registers[k]); ++k) {}
            r.haveRegisters = k == kRegisterCount;
        } else if (key == "maps" || key == "log") {
            uint64_t n = 0;
            if (!(in >> n) || !block(n, key == "maps" ? &r.maps : &r.log)) return false;
        } else if (key == "stack") {
            uint64_t n = 0;
            if (!(in >> std::hex >> r.stackStart >> std::dec >> n) || !block(n, &r.stack)) return false;
        } else if (key == "attachment") {
            int index = 0;
            uint64_t n = 0;
            std::string bytesOf;
            if (!(in >> index >> n) || !block(n, &bytesOf)) return false;
            r.attachments.emplace_back(index, std::move(bytesOf));
        }
    }
    *out = std::move(r);
    return true;
}

// ---- scope -------------------------------------------------------------------------------------------

bool SaveScope(const Scope& scope) {
    const std::string path = ScopePathOfRun();
    if (path.empty()) return false;
    return WriteFileAtomically(path, ScopeToJson(scope).serialize());
}

// ---- collector address -------------------------------------------------------------------------------

Dsn ParseDsn(const std::string& text) {
    Dsn d;
    const std::string scheme = "https://";
    if (text.compare(0, scheme.size(), scheme) != 0) return d;
    const size_t atSign = text.find('@', scheme.size());
    if (atSign == std::string::npos) return d;
    const std::string key = text.substr(scheme.size(), atSign - scheme.size());
    const size_t slash = text.find('/', atSign + 1);
    if (slash == std::string::npos) return d;
    const std::string host = text.substr(atSign + 1, slash - atSign - 1);
    std::string project = text.substr(slash + 1);
    if (!project.empty() && project.back() == '/') project.pop_back();
    const bool keyOk = key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    const bool projectOk = !project.empty() && std::all_of(project.begin(), project.end(), ::isdigit);
    const bool hostOk = !host.empty() && host.find_first_of("/?#@ ") == std::string::npos;
    if (!keyOk || !projectOk || !hostOk) return d;
    d.valid = true;
    d.publicKey = key;
    d.origin = scheme + host;
    d.projectId = project;
    return d;
}

std::string Dsn::EnvelopeUrl() const { return valid ? origin + "/api/" + projectId + "/envelope/" : std::string(); }

// ---- database ------------------------------------------------------------------------------------------

Database::Database(std::string path) : m_path(std::move(path)) {}

int Database::CollectPendingRecords() {
    const std::string pending = m_path + "/pending";
    const std::string reports = m_path + "/reports";
    int made = 0;
    for (const std::string& recordPath : FilesEndingWith(pending, kRecordSuffix)) {
        const int fd = open(recordPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // The program that wrote it still runs while it holds the lock.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        const std::string base = recordPath.substr(0, recordPath.size() - strlen(kRecordSuffix));
        const std::string scopePath = base + kScopeSuffix;
        std::string bytes, scopeText;
        paths::ReadWholeFile(recordPath, &bytes);
        ParsedRecord record;
        if (!bytes.empty() && ParseRecord(bytes, &record)) {
            json::value scope = json::value::object();
            if (paths::ReadWholeFile(scopePath, &scopeText)) {
                try {
                    scope = json::value::parse(scopeText);
                } catch (...) {
                }
            }
            const std::string eventId = Basename(base);
            mkdir(reports.c_str(), 0700);
            if (WriteFileAtomically(reports + "/" + eventId + kReportSuffix, EnvelopeOf(eventId, record, scope))) ++made;
        }
        unlink(scopePath.c_str());
        unlink(recordPath.c_str());
        close(fd);
    }
    return made;
}

std::vector<std::string> Database::Reports() const {
    std::vector<std::string> files = FilesEndingWith(m_path + "/reports", kReportSuffix);
    auto mtime = [](const std::string& p) {
        struct stat st{};
        stat(p.c_str(), &st);
        return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    };
    std::stable_sort(files.begin(), files.end(),
                     [&](const std::string& a, const std::string& b) { return mtime(a) < mtime(b); });
    return files;
}

void Database::Prune(size_t maxReports, int maxAgeDays) {
    std::vector<std::string> files = Reports();
    const time_t now = time(nullptr);
    size_t left = files.size();
    for (const std::string& f : files) {
        struct stat st{};
        const bool old = stat(f.c_str(), &st) == 0 && now - st.st_mtime > time_t(maxAgeDays) * 86400;
        if (old || left > maxReports) {
            unlink(f.c_str());
            --left;
        }
    }
}

int Database::UploadAll(const UploadOptions& options) {
    const Dsn dsn = ParseDsn(options.dsn);
    if (!dsn.valid) return 0;
    int sent = 0;
    try {
        web::http::client::http_client_config config;
        config.set_timeout(std::chrono::seconds(options.timeoutSeconds));
        config.set_validate_certificates(true);
        if (!options.caFile.empty()) {
            const std::string ca = options.caFile;
            config.set_ssl_context_callback([ca](boost::asio::ssl::context& ctx) { ctx.load_verify_file(ca); });
        }
        web::http::client::http_client client(web::uri(dsn.origin), config);
        for (const std::string& path : Reports()) {
            std::string envelope;
            if (!paths::ReadWholeFile(path, &envelope) || EventIdOfReport(envelope).empty()) {
                unlink(path.c_str());
                continue;
            }
            web::http::http_request request(web::http::methods::POST);
            request.set_request_uri("/api/" + dsn.projectId + "/envelope/");
            request.headers().add("X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=" + dsn.publicKey +
                                                       ", sentry_client=ivra-crash/1.0");
            request.set_body(std::vector<unsigned char>(envelope.begin(), envelope.end()));
            request.headers().set_content_type("application/x-sentry-envelope");
            int status = 0;
            try {
                status = client.request(request).get().status_code();
            } catch (const std::exception&) {
                break;  // the collector cannot be reached: the rest waits for a later start
            }
            // Taken, or refused for good (malformed, too large): either way it is done with.
            if ((status >= 200 && status < 300) || status == 400 || status == 413) unlink(path.c_str());
            if (status >= 200 && status < 300) ++sent;
        }
    } catch (const std::exception&) {
    }
    return sent;
}

}  // namespace Platform::crash
