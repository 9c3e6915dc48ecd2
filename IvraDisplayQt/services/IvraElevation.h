// Starting a program with administrative rights: always pkexec with a fixed program and fixed arguments
// chosen by the caller, never a command taken from the environment or a shell.
#pragma once

#include <string>
#include <vector>

class IvraElevation {
public:
    virtual ~IvraElevation() = default;
    // Starts program (an absolute path of an existing file) elevated with the arguments, each passed as
    // one argument; does not wait for it. False when it could not be started.
    virtual bool Start(const std::string& program, const std::vector<std::string>& arguments) = 0;
    // The same, waiting for the program's end; false when it could not be started or failed (or the
    // user refused the elevation).
    virtual bool Run(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

// The machine's elevation: /usr/bin/pkexec (refused when it is missing).
class IvraPkexecElevation : public IvraElevation {
public:
    bool Start(const std::string& program, const std::vector<std::string>& arguments) override;
    bool Run(const std::string& program, const std::vector<std::string>& arguments) override;
    static constexpr const char* kPkexec = "/usr/bin/pkexec";
};
