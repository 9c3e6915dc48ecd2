// What the account flow and connect-with-code need of the remote-desktop session manager, as a port: the
// program passes IvraRDPAccountSession (over its IvraRDP); a program without a session manager passes none.
#pragma once

#include "Subsystems/web/IvraWebManager.h"

#include <QString>

#include <string>
#include <vector>

class IvraRDP;

class IvraAccountSession {
public:
    virtual ~IvraAccountSession() = default;

    // Account. The calls may wait on the account service (the caller runs them off the GUI thread).
    // A browser sign-in of this program starts: its one answer is taken while it is pending.
    virtual void beginBrowserSignIn() = 0;
    // The checked browser answer; false when the account user refused it.
    virtual bool handleSignInAuthResponse(const QString& answer) = 0;
    // The sign-in from the stored e-mail and password.
    virtual void startSignIn() = 0;
    // The check of the stored token (a sign-in from the stored password without one).
    virtual void checkStoredSignIn() = 0;
    // Ends every session, stops streaming, unpublishes this PC and signs the account out (new device keys).
    virtual void signOut() = 0;
    virtual void setMultipleConnectionsEnabled() = 0;
    virtual std::vector<IvraWebDevice> remoteDevices() = 0;
    // The account's e-mail preferences ("MailOnAuthDevice", "EmailOnAcceptance", "EmailOnAuthenticated");
    // false while the service has not sent them.
    virtual bool accountPreferences(bool values[3]) = 0;

    // Connections.
    virtual bool isConnected() = 0;
    virtual bool isAnySessionActive() = 0;

    // Connect with code: the outgoing connection to a looked-up device, and the answers to a request.
    virtual void startConnectWithCode(const IvraCwcDeviceInfo& device, const std::string& accessCode,
                                      const std::string& requesterIdentifier, bool fileTransferOnly) = 0;
    // False when no session has that connection id.
    virtual bool respondToConnectWithCodeRequest(const QString& connectionID, bool accept, bool viewOnly) = 0;
    virtual bool closeConnection(const QString& connectionID) = 0;
};

// The session manager as the port.
class IvraRDPAccountSession : public IvraAccountSession {
public:
    explicit IvraRDPAccountSession(IvraRDP& rdp) : m_rdp(rdp) {}

    void beginBrowserSignIn() override;
    bool handleSignInAuthResponse(const QString& answer) override;
    void startSignIn() override;
    void checkStoredSignIn() override;
    void signOut() override;
    void setMultipleConnectionsEnabled() override;
    std::vector<IvraWebDevice> remoteDevices() override;
    bool accountPreferences(bool values[3]) override;
    bool isConnected() override;
    bool isAnySessionActive() override;
    void startConnectWithCode(const IvraCwcDeviceInfo& device, const std::string& accessCode,
                              const std::string& requesterIdentifier, bool fileTransferOnly) override;
    bool respondToConnectWithCodeRequest(const QString& connectionID, bool accept, bool viewOnly) override;
    bool closeConnection(const QString& connectionID) override;

private:
    IvraRDP& m_rdp;
};
