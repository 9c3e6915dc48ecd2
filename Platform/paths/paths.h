// Known folders of the program, mapped onto XDG folders and the two roots that tests can move:
// IVRA_ROOT (persistent state) and IVRA_RUNTIME_DIR (named objects, sockets).
#pragma once

#include <string>

namespace Platform::paths {

// The persistent root: $IVRA_ROOT, else $XDG_CONFIG_HOME/ivra-root, else ~/.config/ivra-root.
std::string Root();
// The runtime folder: $IVRA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ivra, else /tmp/ivra-<uid>. Created 0700
// on first use; a folder that exists but belongs to another user or is open to others is refused, and
// a private folder under /tmp is used in its place.
std::string RuntimeDir();
// The machine's runtime folder of the service identity: $IVRA_SYSTEM_RUNTIME_DIR, else /run/ivra. Other
// users may enter it (to reach a socket whose server checks who they are), only root may change it.
std::string SystemRuntimeDir();
// Makes that folder (0755) and checks it: a real folder of root that nobody else can write. False when it
// cannot be made or is not so (never through a link); called by root only.
bool MakeSystemRuntimeDir();

// The user's temporary folder ($TMPDIR, else /tmp), always ending in '/'.
std::string TempFolder();
// Roaming and local application data of the user, program data of the machine, public documents.
std::string RoamingAppData();   // <root>/AppData/Roaming
std::string LocalAppData();     // <root>/AppData/Local
std::string ProgramData();      // <root>/ProgramData
std::string PublicDocuments();  // <root>/Public/Documents

// The folder of the running program (no trailing separator) and its full path.
std::string ExecutableFolder();
std::string ExecutablePath();

// Creates the folder and its parents (mode for the new ones); true when it exists afterwards.
bool MakeFolders(const std::string& path, unsigned mode = 0755);
// The whole content of a file, bytes as they are; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* out);

// True when nobody but root and this process's user can change the file at the absolute path or any
// folder on the way to it (links resolved): each belongs to one of the two and is writable by neither
// group nor others; a folder open to everyone counts only when it is root's and sticky (as /tmp is),
// since nobody can then replace an entry in it that is not their own. On false, *reason says which
// entry failed and why.
bool IsProtectedPath(const std::string& path, std::string* reason = nullptr);
// The real path of path with every link resolved; empty when it does not exist.
std::string RealPath(const std::string& path);

}  // namespace Platform::paths
