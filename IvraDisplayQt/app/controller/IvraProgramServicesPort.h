// The program-wide services behind some of the settings page's switches: the analytics consent (with the
// crash reports that follow it), the updater's automatic updates and the privacy screen. The main object
// hands them in; the controller's settings reach them through its services.
#pragma once

namespace IvraController {

class ProgramServicesPort {
public:
    virtual ~ProgramServicesPort() = default;
    // The user turned "send diagnostics data" on or off (the new value is stored already).
    virtual void setAnalyticsAllowed(bool on) = 0;
    // The updater's automatic updates; its policy (0 off; 1 when never set) and the policy's switch-off.
    virtual void setAutoUpdate(bool on) = 0;
    virtual int readAutoUpdatePolicy() = 0;
    virtual void writeAutoUpdatePolicyOff() = 0;
};

}  // namespace IvraController
