// The command line and environment switches that main reads before the log starts.
#pragma once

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

// True when the settings file (or, with publicCopy, its public copy "lastivra.ini") counts an interface
// start or a connection; false when the file does not exist. What main prints goes to *printed.
bool HasProgramBeenUsed(bool publicCopy, std::string* printed);

}  // namespace IvraMain
