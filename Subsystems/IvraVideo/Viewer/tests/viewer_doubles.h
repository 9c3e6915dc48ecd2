// Recording doubles of what the viewer asks of the subsystems above it, and a recording viewer.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"

namespace ivra_viewer_test {

using namespace Ivra::Video::Viewer;

struct PointerEvent {
    uint32_t touchType, buttonType;
    double x, y;
    uint32_t pressure, tapCount;
};
struct KeyEvent {
    uint8_t special;
    std::string text;
    uint8_t flags;
};
struct StylusEvent {
    uint32_t phase, buttons;
    double x, y, pressure, azimuth, altitude;
};
struct PenEvent {
    uint32_t action;
    bool barrel;
    double x, y;
    uint32_t pressure;
    int32_t tiltX, tiltY;
    bool hover;
};

class RecordingSession : public Ivra_ViewerSession {
public:
    void sendPointerEvent(uint32_t t, uint32_t b, double x, double y, uint32_t p, uint32_t tap) override {
        std::lock_guard<std::mutex> l(m);
        pointers.push_back({t, b, x, y, p, tap});
        cv.notify_all();
    }
    void sendKeyEvent(uint8_t special, const std::string& text, uint8_t flags) override {
        std::lock_guard<std::mutex> l(m);
        keys.push_back({special, text, flags});
        cv.notify_all();
    }
    void handlePenEvent(uint32_t action, bool barrel, double x, double y, uint32_t pressure, int32_t tx, int32_t ty,
                        bool hover, int32_t) override {
        std::lock_guard<std::mutex> l(m);
        pens.push_back({action, barrel, x, y, pressure, tx, ty, hover});
    }
    void sendStylusEvent(uint32_t phase, uint32_t buttons, double x, double y, double pressure, double azimuth,
                         double altitude) override {
        std::lock_guard<std::mutex> l(m);
        styluses.push_back({phase, buttons, x, y, pressure, azimuth, altitude});
        cv.notify_all();
    }
    void closeConnection() override { ++closes; }
    void sendExtendModifyRequest(int32_t, int32_t) override {}
    bool isViewerConnectedOrConnecting() override { return true; }
    int32_t viewerMode() override { return mode; }
    bool isViewerClosing() override { return false; }
    bool isRelayed() override { return false; }
    bool viewerOrientation(int32_t& o) override {
        o = orientation;
        return true;
    }
    bool remoteSupports(uint32_t f) override { return features.count(f) != 0; }
    uint32_t getRemoteClientType() override { return 0; }
    bool streamSize(int32_t& w, int32_t& h) override {
        w = streamWidth;
        h = streamHeight;
        return streamWidth > 0;
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<PointerEvent> pointers;
    std::vector<StylusEvent> styluses;
    std::vector<KeyEvent> keys;
    std::vector<PenEvent> pens;
    std::set<uint32_t> features;
    int32_t mode = 1;
    int32_t orientation = 0;
    int32_t streamWidth = 0, streamHeight = 0;
    std::atomic<int> closes{0};
};

class RecordingHost : public Ivra_DesktopViewerHost {
public:
    void getDesktopViewerSize(int32_t& w, int32_t& h) override {
        w = viewerWidth;
        h = viewerHeight;
    }
    void presentDesktopViewerFrame(QImage* image) override {
        if (viewer) {
            viewer->PresentImage(image);
        } else {
            delete image;
        }
    }
    bool isFitScreenEnabled() override { return false; }
    void userResizeViewWindowFinished() override {}
    void viewWindowFullscreenChange() override { ++fullscreenChanges; }
    void ReportGenericAnalyticEvent(const std::string& e) override { events.push_back(e); }
    std::string settingValue(const std::string& key) override { return settings[key]; }
    void setSettingValue(const std::string& key, const std::string& value) override { settings[key] = value; }
    bool GetBoolFeatureFlag(const std::string&, bool d) override { return d; }

    int32_t viewerWidth = 1280, viewerHeight = 720;
    Ivra_DesktopViewer* viewer = nullptr;
    std::vector<std::string> events;
    std::map<std::string, std::string> settings;
    std::atomic<int> fullscreenChanges{0};
};

class RecordingUi : public Ivra_ViewerUi {
public:
    void toUI_showProtectedContentDialog(int32_t screenIndex) override { protectedDialogs.push_back(screenIndex); }
    void queryMirroredDisplay() override { ++mirroredQueries; }
    void requestDisplayList() override { ++displayListRequests; }
    void toUI_showMirrorDisplaySelectionDialog() override { ++mirrorDialogs; }

    std::vector<int32_t> protectedDialogs;
    std::atomic<int> mirroredQueries{0}, displayListRequests{0}, mirrorDialogs{0};
};

// A viewer that keeps what it is given.
class RecordingViewer : public Ivra_DesktopViewer {
public:
    ~RecordingViewer() override {
        for (QImage* i : images) delete i;
    }
    void Start() override {}
    void Hide() override {}
    void Close() override {}
    void ResetFrame() override {}
    void PresentImage(QImage* image) override {
        std::lock_guard<std::mutex> l(m);
        images.push_back(image);
        cv.notify_all();
    }
    void SetCursorImage(const QPixmap&, int32_t, int32_t, int32_t, int32_t) override {}
    void SetCursorPosition(float, float, bool) override {}
    int GetWidth() override { return width; }
    int GetHeight() override { return height; }
    void SetDisplayOrientation(int32_t) override {}
    QImage* CreateFrameImage(int32_t w, int32_t h) override { return new QImage(w, h, QImage::Format_RGB32); }
    bool PreservesAspectRatio() override { return true; }
    bool PresentDecodedFrame(void*, uint64_t) override {
        ++decodedFrames;
        return false;
    }
    void ShowSecureDesktopLock() override {}
    void SetPixelFormat(int32_t f) override {
        Ivra_DesktopViewer::SetPixelFormat(f);
        std::lock_guard<std::mutex> l(m);
        formats.push_back(f);
    }

    bool WaitForImages(size_t n, int seconds = 20) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return images.size() >= n; });
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<QImage*> images;
    std::vector<int32_t> formats;
    std::atomic<int> decodedFrames{0};
    int width = 1280, height = 720;
};

// Runs the event loop until f holds (true) or ms have passed (false).
inline bool WaitFor(const std::function<bool()>& f, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace ivra_viewer_test
