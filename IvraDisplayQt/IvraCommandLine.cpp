#include "IvraDisplayQt/IvraCommandLine.h"

#include "Platform/paths/paths.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QSettings>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <strings.h>

namespace IvraMain {

namespace {
bool Is(const std::string& arg, const char* option) { return strcasecmp(arg.c_str(), option) == 0; }
bool StartsWithNoCase(const std::string& s, const char* prefix) {
    const size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}
// One of the options of the table (a file named like one is taken as the option).
bool IsOption(const std::string& arg) {
    static const char* const options[] = {"/LOG",         "/DETAILEDLOG",    "/EXTREMELOG",     "/DONTLOG",
                                          "/SHOW",        "/SHOW_MINIMIZED", "/FORCE_OLD_GUI",  "/DONTSTART",
                                          "/RUN_UPDATER", "/ADD_TO_FIREWALL", "/REMOVE_FROM_FIREWALL",
                                          "/REMOVE_ALL_FROM_FIREWALL", "/DIAGNOSTICS", "/DELAYRESTART",
                                          "/DELAYSTART", "/LOGSTDOUT", "/FORCE_CRASH"};
    for (const char* o : options)
        if (Is(arg, o)) return true;
    return StartsWithNoCase(arg, "/LOGMODULES=") || StartsWithNoCase(arg, "ivra:");
}
void Print(std::string* printed, const std::string& text) {
    if (printed) *printed += text;
}
}  // namespace

bool HasProgramBeenUsed(bool publicCopy, std::string* printed) {
    const std::string path = publicCopy ? Platform::paths::PublicDocuments() + "/lastivra.ini"
                                        : Platform::paths::RoamingAppData() + "/ivra/ivra.ini";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        Print(printed, "File does not exist '" + path + "'\n");
        return false;
    }
    Print(printed, "Ivra.ini found '" + path + "'\n");
    QSettings ini(QString::fromStdString(path), QSettings::IniFormat);
    const int initUi = ini.value("General/InitUICount", 0).toInt();
    const int connected = ini.value("General/NumberOfTimesConnectedCount", 0).toInt();
    Print(printed, "initUiCount:" + std::to_string(initUi) + "  numberOfTimesConnectedCount:" + std::to_string(connected) + "\n");
    return initUi > 0 || connected > 0;
}

bool DecideShowOnLaunch(const StartOptions& options, int64_t msSinceBoot, bool* bootNote) {
    if (bootNote) *bootNote = false;
    if (!options.showModeGiven && msSinceBoot < 30000) {
        if (bootNote) *bootNote = true;
        return false;
    }
    return options.showWindowOnLaunch;
}

int64_t MillisecondsSinceBoot() {
    struct timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void ApplyEnvironment(StartOptions& options, std::string* printed) {
    const char* v = getenv("IVRA_LOG_LEVEL");
    if (v && *v && *v != '0') {
        options.logLevel = atoi(v);
        Print(printed, "Log detail level set to " + std::to_string(options.logLevel) + " by environment setting.\n");
    }
}

std::vector<std::string> SplitLogModules(const std::string& value) {
    std::vector<std::string> tags;
    size_t i = 0;
    auto blank = [&](size_t k) { return value[k] == ' ' || value[k] == '\t'; };
    while (i < value.size()) {
        while (i < value.size() && blank(i)) ++i;
        const size_t start = i;
        while (i < value.size() && !blank(i) && value[i] != '+' && value[i] != ',') ++i;
        if (i > start) tags.push_back(value.substr(start, i - start));
        while (i < value.size() && blank(i)) ++i;
        if (i < value.size() && (value[i] == '+' || value[i] == ',')) ++i;
        while (i < value.size() && blank(i)) ++i;
    }
    return tags;
}

std::string LoggableArgument(const std::string& arg) {
    if (!StartsWithNoCase(arg, "ivra:")) return arg;
    return arg.substr(0, arg.find('?'));
}

void ParseArguments(const std::vector<std::string>& args, StartOptions& options, std::string* printed) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (Is(a, "/LOG")) {
            Print(printed, "Log level normal.\n");
            options.logLevel = 1;
        } else if (Is(a, "/DETAILEDLOG")) {
            Print(printed, "Log level detailed.\n");
            options.logLevel = 2;
        } else if (Is(a, "/EXTREMELOG")) {
            Print(printed, "Log level extreme.\n");
            options.logLevel = 3;
        } else if (Is(a, "/DONTLOG")) {
            Print(printed, "Log level none.\n");
            options.logLevel = 0;
        } else if (Is(a, "/SHOW")) {
            Print(printed, "Show window on launch.\n");
            options.showWindowOnLaunch = true;
            options.showModeGiven = true;
        } else if (Is(a, "/SHOW_MINIMIZED")) {
            Print(printed, "Show minimized on launch.\n");
            options.showWindowOnLaunch = false;
            options.showModeGiven = true;
        } else if (Is(a, "/FORCE_OLD_GUI")) {
            options.forceOldGui = true;
        } else if (Is(a, "/FORCE_CRASH")) {
            options.forceCrash = true;
        } else if (Is(a, "/DELAYRESTART")) {
            options.delayRestart = true;
        } else if (Is(a, "/DELAYSTART")) {
            options.delayStart = true;
        } else if (Is(a, "/LOGSTDOUT")) {
            options.logStdout = true;
        } else if (Is(a, "/DONTSTART") || Is(a, "/RUN_UPDATER") || Is(a, "/ADD_TO_FIREWALL") ||
                   Is(a, "/REMOVE_FROM_FIREWALL") || Is(a, "/REMOVE_ALL_FROM_FIREWALL")) {
            options.actions.push_back(a);
            options.exitNow = true;
            options.exitCode = 0;
            return;  // the arguments behind an ending option are not looked at
        } else if (Is(a, "/DIAGNOSTICS")) {
            options.diagnostics = true;
            options.exitNow = true;
            options.exitCode = 0;
            // The argument behind it names the report's file, unless it is one of the options.
            if (i + 1 < args.size() && !IsOption(args[i + 1])) options.diagnosticsFile = args[i + 1];
            return;
        } else if (StartsWithNoCase(a, "ivra:")) {
            Print(printed, "Argument found with 'ivra:' protocol prefix.\n");
            options.launchUri = a.size() > 6 ? a.substr(6) : std::string();
            Print(printed, "  (URI = '" + options.launchUri.substr(0, options.launchUri.find('?')) + "')\n");
            // Only the part before the query is searched ("ivra:showme" has its "show" before the seventh
            // character): a token in a sign-in answer's query never opens the window.
            const std::string head = a.substr(0, a.find('?'));
            if (head.find("SHOW", 5) != std::string::npos || head.find("show", 5) != std::string::npos) {
                Print(printed, "  Show window on launch enabled via URI parameter.\n");
                options.showWindowOnLaunch = true;
            }
        } else if (StartsWithNoCase(a, "/LOGMODULES=")) {
            log_enable_all_modules(false);
            for (const std::string& tag : SplitLogModules(a.substr(12))) {
                Print(printed, "Enabled logging for module ID '" + tag + "'\n");
                const std::wstring wide(tag.begin(), tag.end());  // each byte becomes one wide character
                log_enable_module(wide.c_str(), true);
            }
        }
    }
}

}  // namespace IvraMain
