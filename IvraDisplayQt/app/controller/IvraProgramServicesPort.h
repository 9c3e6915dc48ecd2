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
};

}  // namespace IvraController
