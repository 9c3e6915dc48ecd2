// What the controller's services ask of the main application object: its two ways to ask or tell the
// user, the refresh of the analytics login property that every request handler runs first, and the
// generic analytics report (sent only with the user's consent).
#pragma once

#include <string>

class IvraControllerPort {
public:
    virtual ~IvraControllerPort() = default;
    // Waits for the user's answer; true for Yes.
    virtual bool showYesNoPrompt(const std::wstring& title, const std::wstring& text, bool questionIcon) = 0;
    // Waits until the user has closed the message.
    virtual void showGenericMessage(const std::wstring& title, const std::wstring& text) = 0;
    virtual void refreshAnalyticsLoginProperty() = 0;
    virtual void reportGenericAnalyticEvent(const std::wstring& eventName) = 0;
};
