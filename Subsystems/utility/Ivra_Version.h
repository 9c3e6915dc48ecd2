// The program version 3.0.9.1 (major, minor, build, revision), as the executable's version block.
#pragma once

#include <string>

inline constexpr int kIvraVersionMajor = 3;
inline constexpr int kIvraVersionMinor = 0;
inline constexpr int kIvraVersionBuild = 9;
inline constexpr int kIvraVersionRevision = 1;

// "3.0.9.1", built once.
const std::wstring& GetVersionString();
// "v3.0.9.1", built once.
const std::string& GetVersionStringA();

// The version as one number, thousands digit first: 3091 for 3.0.9.1.
constexpr int GetApplicationVersionNumber() {
    return kIvraVersionMajor * 1000 + kIvraVersionMinor * 100 + kIvraVersionBuild * 10 + kIvraVersionRevision;
}
static_assert(GetApplicationVersionNumber() == 3091);
