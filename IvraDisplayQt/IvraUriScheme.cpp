#include "IvraDisplayQt/IvraUriScheme.h"

#include "Platform/paths/paths.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace IvraMain {

namespace {
const Ivra::Logger::UnitLog s_log{L"main"};
constexpr const char* kXdgMime = "/usr/bin/xdg-mime";

// A value of the Exec key in double quotes: '"', '`', '$' and '\' escaped with a backslash, and every
// backslash doubled again for the string escapes of the entry's values.
std::string QuotedExecArgument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            out += "\\\\\\\\";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Any line break would start another key of the entry.
std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

std::string ConfigHome() {
    const char* v = std::getenv("XDG_CONFIG_HOME");
    if (v && *v == '/') return v;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/root") + "/.config";
}

// Whether the user's mimeapps.list already names the entry as the scheme's default handler.
bool AlreadyDefault(const std::string& prefix, const std::string& entryName) {
    std::string text;
    if (!Platform::paths::ReadWholeFile(ConfigHome() + "/mimeapps.list", &text)) return false;
    bool defaults = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') defaults = line == "[Default Applications]";
        else if (defaults && line == "x-scheme-handler/" + prefix + "=" + entryName) return true;
        start = end + 1;
    }
    return false;
}

std::string DataHome() {
    const char* v = std::getenv("XDG_DATA_HOME");
    if (v && *v == '/') return v;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/root") + "/.local/share";
}
}  // namespace

std::string UriHandlerEntryName(const std::string& prefix) { return prefix + "-uri-handler.desktop"; }

std::string UriHandlerEntry(const std::string& prefix, const std::string& description, const std::string& program,
                            const std::string& icon) {
    std::string e = "[Desktop Entry]\nType=Application\n";
    e += "Name=" + OneLine(description) + "\n";
    e += "Exec=" + QuotedExecArgument(OneLine(program)) + " %u\n";
    if (!icon.empty()) e += "Icon=" + OneLine(icon) + "\n";
    e += "NoDisplay=true\nTerminal=false\n";
    e += "MimeType=x-scheme-handler/" + prefix + ";\n";
    return e;
}

bool RegisterURI(bool useRoot, const std::string& prefix, const std::string& description, const std::string& program,
                 const std::string& icon) {
    s_log.Normal("RegisterURI useRoot=%c prefix='%s' desc='%s' cmd='%s' icon='%s'", useRoot ? 'Y' : 'N', prefix.c_str(),
                 description.c_str(), program.c_str(), icon.c_str());
    for (char c : prefix) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '.') {
            s_log.Normal("  RegCreateKeyExW failed.");
            return false;
        }
    }
    const std::string folder = (useRoot ? std::string("/usr/local/share") : DataHome()) + "/applications";
    if (!Platform::paths::MakeFolders(folder, 0755)) {
        s_log.Normal("  RegCreateKeyExW failed.");
        return false;
    }
    const std::string name = UriHandlerEntryName(prefix);
    const std::string path = folder + "/" + name;
    const std::string temp = path + ".new";
    const std::string text = UriHandlerEntry(prefix, description, program, icon);
    std::string current;
    if (Platform::paths::ReadWholeFile(path, &current) && current == text && AlreadyDefault(prefix, name))
        return true;  // registered as it should be: nothing to write, no helper to run
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()) || fsync(fd) != 0) {
        if (fd >= 0) close(fd);
        unlink(temp.c_str());
        s_log.Normal("  RegSetKeyValueW for shell open command failed.");
        return false;
    }
    close(fd);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        s_log.Normal("  RegSetKeyValueW for shell open command failed.");
        return false;
    }
    if (access(kXdgMime, X_OK) != 0) {
        s_log.Normal("  RegSetKeyValueW for URL protocol failed.");
        return false;
    }
    QProcess mime;
    mime.start(QString::fromLatin1(kXdgMime),
               {QStringLiteral("default"), QString::fromStdString(name), QStringLiteral("x-scheme-handler/") + QString::fromStdString(prefix)});
    if (!mime.waitForFinished(10000) || mime.exitStatus() != QProcess::NormalExit || mime.exitCode() != 0) {
        if (mime.state() != QProcess::NotRunning) {
            mime.kill();
            mime.waitForFinished(1000);
        }
        s_log.Normal("  RegSetKeyValueW for URL protocol failed.");
        return false;
    }
    return true;
}

}  // namespace IvraMain
