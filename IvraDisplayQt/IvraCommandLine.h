// The command line and environment switches that main reads before the log starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace IvraMain {

struct StartOptions {
    int logLevel = 1;
    bool showWindowOnLaunch = false;
    bool showModeGiven = false;
    bool forceOldGui = false;
    std::string launchUri;
    // Set when an option ends the program before the log starts.
    bool exitNow = false;
    int exitCode = 0;
    std::vector<std::string> actions;  // the program-ending actions asked for, in order ("/RUN_UPDATER", ...)
    // /DIAGNOSTICS [FILE]: write the diagnostics report (to FILE when given) and end.
    bool diagnostics = false;
    std::string diagnosticsFile;
    // Steps main runs before the log starts, in this order: wait for the restart mutex, wait 30 s, send
    // standard output to a file.
    bool delayRestart = false;
    bool delayStart = false;
    bool logStdout = false;
    bool forceCrash = false;  // reserved for the crash reporter's test
};

// Reads IVRA_LOG_LEVEL (sets the start level when its first character is neither empty nor '0').
void ApplyEnvironment(StartOptions& options, std::string* printed);

// Walks the arguments (argv[0] is the program path) with the option table; texts that main prints go to
// *printed. The logger's module list is changed by /LOGMODULES=.
void ParseArguments(const std::vector<std::string>& args, StartOptions& options, std::string* printed);

// The /LOGMODULES= value split into module tags (the part after the 12-character prefix).
std::vector<std::string> SplitLogModules(const std::string& value);

// "ivra:" arguments keep only the part before the first '?' in logs: the query carries account tokens.
std::string LoggableArgument(const std::string& arg);

// The launch show mode: with no show mode given, a start within 30 s of the machine's boot keeps the window
// hidden (*bootNote is then set); otherwise the parsed choice.
bool DecideShowOnLaunch(const StartOptions& options, int64_t msSinceBoot, bool* bootNote);
// Milliseconds since the machine booted (64-bit, suspend included).
int64_t MillisecondsSinceBoot();

// True when the settings file (or, with publicCopy, its public copy "lastivra.ini") counts an interface
// start or a connection; false when the file does not exist. What main prints goes to *printed.
bool HasProgramBeenUsed(bool publicCopy, std::string* printed);

}  // namespace IvraMain
