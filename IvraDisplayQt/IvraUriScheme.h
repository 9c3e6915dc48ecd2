// The "ivra" URI scheme registered the freedesktop way: a desktop entry under the user's XDG data folder
// that handles x-scheme-handler/<prefix>, made the default handler with xdg-mime.
#pragma once

#include <string>

namespace IvraMain {

// The desktop entry's file name for a prefix ("ivra" -> "ivra-uri-handler.desktop").
std::string UriHandlerEntryName(const std::string& prefix);
// Its text: the program in double quotes (with the desktop entry's escapes) and "%u".
std::string UriHandlerEntry(const std::string& prefix, const std::string& description, const std::string& program,
                            const std::string& icon);

// Writes the entry ($XDG_DATA_HOME, else ~/.local/share, "/applications/") and makes it the default handler
// of the scheme through /usr/bin/xdg-mime (never through the shell). The log lines say what failed.
bool RegisterURI(bool useRoot, const std::string& prefix, const std::string& description, const std::string& program,
                 const std::string& icon);

}  // namespace IvraMain
