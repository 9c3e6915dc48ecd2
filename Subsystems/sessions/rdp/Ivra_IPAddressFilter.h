// The machine policy's list of client addresses allowed to connect to this PC as remote-desktop viewers
// (the value "IPAllowList" of "HKEY_LOCAL_MACHINE\SOFTWARE\Zaltor\Ivra Display", comma-separated
// elements). The value is re-read at every client, so a change applies to the next one.
#pragma once

#include <QString>

#include <string>
#include <vector>

class Ivra_IPAddressFilter {
public:
    // The registry key the list is read from, in the native settings form.
    static constexpr const char* kPolicyKeyPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zaltor\\Ivra Display";
    static constexpr const char* kValueName = "IPAllowList";

    Ivra_IPAddressFilter() = default;
    virtual ~Ivra_IPAddressFilter() = default;

    // True to accept the client (its address text). Absent value: every client; empty value: none;
    // otherwise the first element that matches (subnets, IPv4 wildcards or literals, else an anchored
    // regular expression; see MatchIPAddressPattern).
    virtual bool IsAllowed(const std::wstring& clientAddress);
    virtual void Reload();

    const std::vector<std::string>& elements() const { return m_elements; }

private:
    std::string m_listText;
    std::vector<std::string> m_elements;
    bool m_allowAll = false;
};
