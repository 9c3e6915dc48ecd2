// The program's own section of the diagnostics report a user attaches to a bug: whether an account is
// signed in (or stored) and at which service, the settings that change what the program does, and the
// log's last lines. Never a token, a password or a sealed credential: credentials are named, not shown,
// and the log lines pass the secret mask.
#pragma once

#include <optional>
#include <string>

class IvraSettingsStore;

namespace IvraDiagnosticsState {

// signedIn: the running program's sign-in state; none when the report is written by another process.
std::wstring ProgramStateReport(IvraSettingsStore& settings, std::optional<bool> signedIn, const std::string& logPath,
                                size_t logLines = 60);

}  // namespace IvraDiagnosticsState
