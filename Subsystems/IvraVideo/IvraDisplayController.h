// The virtual monitor of one device session: starts and stops the display-driver thread that runs the
// image source, finds the monitor in the display configuration, sets its resolution and orientation and
// the mirror or extend topology, passes quality and bit-rate changes to the video pipeline and shows the
// orientation cue. Also the resolution choices of the monitor and the stored choice per set of choices.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_DisplayDriverInstance.h"

class IvraInstance;
class IvraDisplayController;
namespace Ivra::Utility {
class Ivra_MonitorOrientationCueOverlay;
}

// What the controller needs of the layers above it: the session (IvraInstance), the main object
// (IvraDisplayQt) and the settings store. The sessions layer implements it and hands it to each controller
// it makes (it outlives them); tests give a recording one. Every call returns at once. It is also the
// driver listener of the controller's image source: an incompatible driver is told to the main object.
class IvraDisplayControllerServices : public Ivra::Video::Ivra_DisplayDriverListener {
public:
    virtual ~IvraDisplayControllerServices() = default;
    // The session.
    virtual bool isStopping(IvraInstance* session) = 0;
    virtual int32_t deviceModelCode(IvraInstance* session) = 0;  // -1 when not known
    virtual int32_t deviceAppVersion(IvraInstance*) { return 0; }
    virtual bool isRemoteDesktopSession(IvraInstance*) { return false; }
    virtual bool isDirectSession(IvraInstance*) { return true; }
    virtual bool supportsIntelH264(IvraInstance*) { return false; }
    virtual bool hasHardwareEncoder(IvraInstance*) { return false; }
    virtual void sendAdjustingTrigger(IvraInstance* session) = 0;
    virtual std::wstring connectionId(IvraInstance*) { return std::wstring(); }
    virtual void setResetLatency(IvraInstance*) {}
    virtual void setFrameRate(IvraInstance*, int32_t) {}
    virtual void sendSettingsChange(IvraInstance*) {}
    virtual bool isConfigurationMirrored() = 0;
    // The video ports the image loop of the session's virtual monitor streams through (they outlive the
    // controller); without them the loop does not start, and says which one is missing.
    virtual Ivra::Video::Ivra_VideoSession* videoSession(IvraInstance*) { return nullptr; }
    virtual Ivra::Video::Ivra_VideoProgram* videoProgram() { return nullptr; }
    // The main object.
    virtual Ivra::Video::Ivra_DisplayDriverHandlePtr displayDriverHandle() = 0;  // null while none is open
    virtual void reportDisplayDriverStatus(bool found) = 0;
    virtual void showDisplayDriverNotFoundDialog() = 0;
    virtual void reportGenericAnalyticEvent(const std::wstring& text) = 0;
    virtual void updateConnectedControls(const std::wstring&) {}
    virtual void updateDPISelectionForConnection(const std::wstring&) {}
    virtual void sendDeviceDisconnected(const std::wstring& connectionId) = 0;
    virtual bool orientationCueEnabled() { return false; }
    virtual bool mainObjectExists() { return true; }
    // The main settings store (integers only here).
    virtual int32_t readSetting(const std::string& key, int32_t defaultValue) = 0;
    virtual void writeSetting(const std::string& key, int32_t value) = 0;

    // The controller these services started last (a driver thread that ends abnormally restarts its display
    // only while its controller is still that one). The services' own: one per engine, not per process.
    std::atomic<IvraDisplayController*> lastStarted{nullptr};
};

// Encoder quality in percent of a quality index: 0 -> 67, 1 -> 33, 2 -> 100, else 0.
uint32_t IvraQualityToEncoderQuality(int32_t qualityIndex);

class IvraDisplayController {
public:
    IvraDisplayController(IvraInstance* session, IvraDisplayControllerServices& services);
    ~IvraDisplayController();
    IvraDisplayController(const IvraDisplayController&) = delete;
    IvraDisplayController& operator=(const IvraDisplayController&) = delete;

    bool startDisplay(bool useNativeResolution);
    bool stopDisplay();
    bool isDisplayStarted() const { return m_started.load(); }
    bool isMirrored() const { return m_mirrored.load(); }

    void forceMirror();
    void forceUnmirror();
    void forceExtend();
    void setDisplayResolution();
    void setMainScreenResolution(uint32_t width, uint32_t height);
    bool setPrimaryMonitorResolutionToNative(bool toNative);
    bool setDisplayOrientation();
    // A remote-desktop viewer's orientation (31 landscape, 32 portrait), which it has in place of a device
    // model code; taken by the next setDisplayOrientation (0: the model code decides).
    void setRequestedOrientation(int32_t code) { m_requestedOrientation.store(code); }
    void updateForResolutionChange();
    void mapDisplay();
    int32_t findVirtualMonitor();

    void setQuality(int32_t index);
    void changeBitrate(int32_t bitRate);
    void restartEncoder();
    void setStreamingEnabled(bool enabled) { m_imageSource.SetStreamingEnabled(enabled); }
    void setHardwareCursorEnabled(bool enabled) { m_imageSource.SetHardwareCursor(enabled); }
    bool showOrientationCue();
    void setEncodedSize(int32_t width, int32_t height) {
        m_encodedWidth.store(width);
        m_encodedHeight.store(height);
    }
    std::pair<int32_t, int32_t> getEncodedSize() const { return {m_encodedWidth.load(), m_encodedHeight.load()}; }
    int32_t getEncodedWidth() const { return m_encodedWidth.load(); }
    int32_t getEncodedHeight() const { return m_encodedHeight.load(); }
    std::pair<int32_t, int32_t> getVirtualDisplayPosition() const { return {m_positionX, m_positionY}; }
    bool canDecodeH264();
    void setInitialBitRate(int32_t bitRate) { m_initialBitRate = bitRate; }

    // Resolution choices.
    std::vector<std::wstring> getResolutionOptions(std::string* key);
    void getStoredResolution(int32_t* width, int32_t* height);
    void setStoredResolutionIndex(int32_t index);
    void getMaxResolution(int32_t* width, int32_t* height);
    void setNativeResolution(int32_t width, int32_t height, double scale);
    void buildFallbackList();

    // For the session and tests.
    Ivra::Video::Ivra_DisplayDriverInstance& imageSource() { return m_imageSource; }
    bool isDisplayFound() const { return m_displayFound.load(); }
    // The last start ended because the driver refused to plug the virtual monitor in.
    bool wasPlugInRefused() const { return m_plugInRefused.load(); }
    int32_t targetPathIndex() const { return m_targetPathIndex.load(); }
    uint32_t targetRotation() const { return m_targetRotation; }
    std::wstring gdiDeviceName() const;
    const std::vector<std::pair<int32_t, int32_t>>& fallbackList() const { return m_fallback; }

private:
    friend struct IvraDisplayControllerTestAccess;
    // Attaches a virtual monitor that exists but is not on the desktop.
    void checkAndEnableIvraDisplayMonitor();
    void DisplayDriverThread();
    void startDisplayDriverThread();
    void readPrimaryScreenSize();
    bool findWithRetries(int retries, uint32_t pauseMs, bool countdown);
    void Pause(uint32_t ms);
    std::string resolutionKey() const;
    std::vector<std::pair<int32_t, int32_t>> candidateSizes();
    bool applyRotation(uint32_t rotation);

    // The controller's pauses (2000, 1000, 500 and 100 ms) scaled by this factor in percent.
    static std::atomic<uint32_t> s_pauseScale;

    IvraDisplayControllerServices& m_services;
    int32_t m_nativeWidth = -1, m_nativeHeight = -1;
    double m_nativeScale = 1.0;
    int32_t m_left = 0, m_top = 0, m_right = 0, m_bottom = 0, m_width = 0, m_height = 0;
    bool m_mirrorSizeMismatch = false;
    int32_t m_vLeft = 0, m_vTop = 0, m_vRight = 0, m_vBottom = 0;
    uint32_t m_targetRotation = 1, m_primaryRotation = 1, m_partnerRotation = 1;
    std::atomic<int32_t> m_requestedOrientation{0};
    int32_t m_qualityIndex = 0;
    int32_t m_initialBitRate = -1;
    std::mutex m_mutex;
    uint64_t m_creationMs = 0;
    std::atomic<int32_t> m_targetPathIndex{0};
    std::atomic<bool> m_displayFound{false};
    mutable std::mutex m_nameLock;
    std::wstring m_gdiDeviceName;
    uint32_t m_primaryWidth = 0, m_primaryHeight = 0;
    bool m_primaryResolutionChanged = false;
    std::atomic<bool> m_useNativeResolution{false};
    std::atomic<bool> m_mirrored{false};
    std::atomic<bool> m_started{false};
    std::mutex m_threadLock;
    std::thread m_driverThread;
    std::atomic<bool> m_driverThreadDone{true};
    std::atomic<bool> m_plugInRefused{false};
    std::vector<std::thread> m_oldThreads;  // restarted threads, joined at destruction
    std::atomic<int32_t> m_encodedWidth{0}, m_encodedHeight{0};
    int32_t m_positionX = 0, m_positionY = 0;
    IvraInstance* m_session;
    std::mutex m_initLock;
    std::condition_variable m_initChanged;
    bool m_driverInitialized = false;  // this controller's own driver-initialised event
    std::unique_ptr<Ivra::Utility::Ivra_MonitorOrientationCueOverlay> m_overlay;
    Ivra::Video::Ivra_DisplayDriverInstance m_imageSource;
    std::wstring m_devicePath;
    std::vector<std::wstring> m_labels;
    std::vector<std::pair<int32_t, int32_t>> m_fallback;
};
