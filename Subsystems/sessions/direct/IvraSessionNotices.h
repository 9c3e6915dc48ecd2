// The port through which a device session tells the application controller what happens to it, and the
// statistics record it shows; declared here, implemented by the program.
#pragma once

#include <cstdint>
#include <string>

class IvraRemoteDesktopLink;

// The statistics record shown by the interface (copied by value across threads).
struct IvraConnectionStatistics {
    int32_t connectionType = -1;  // -1 unknown, 0 mirror, 1 extend, 2 file transfer, 3 keyboard-and-mouse sharing
    std::wstring connectionMode, clientType, encoder, encodeTime, currentLatency, averageLatency, encryptionType,
        averageFrameTime, medianFrameTime;
};

// What a session tells the objects around it: the application controller's notices, the description of a
// remote-desktop connection and the pointer's visibility. The program implements it; tests record it.
class IvraSessionNotices {
public:
    virtual ~IvraSessionNotices() = default;
    virtual void sendDeviceConnectionErrorOccured() = 0;
    virtual void displayStarted(int32_t orientation, const std::wstring& connectionId) = 0;
    virtual void displayDisconnected(const std::wstring& connectionId, bool connectionEnding) = 0;
    virtual void updateConnectionStatistics(const IvraConnectionStatistics& statistics,
                                            const std::wstring& connectionId) = 0;
    // How a remote-desktop connection is carried and what the peer is (the controller's texts, such as
    // "TCP Direct" and "Android").
    virtual void describeConnection(IvraRemoteDesktopLink* delegate, std::wstring& connectionMode,
                                    std::wstring& clientType) = 0;
};
