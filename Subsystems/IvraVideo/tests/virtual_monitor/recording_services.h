// A recording stand-in for the layers above the display controller: a session with a device model code,
// the main object's notices and a settings map.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Subsystems/IvraVideo/IvraDisplayController.h"

namespace vm_test {

class RecordingServices : public IvraDisplayControllerServices {
public:
    bool isStopping(IvraInstance*) override { return stopping.load(); }
    int32_t deviceModelCode(IvraInstance*) override { return modelCode; }
    void sendAdjustingTrigger(IvraInstance*) override { ++adjustingTriggers; }
    bool isConfigurationMirrored() override { return false; }
    Ivra::Video::Ivra_DisplayDriverHandlePtr displayDriverHandle() override {
        std::lock_guard<std::mutex> lock(m);
        return handle;
    }
    void reportDisplayDriverStatus(bool found) override {
        std::lock_guard<std::mutex> lock(m);
        driverStatus.push_back(found);
    }
    void showDisplayDriverNotFoundDialog() override { ++notFoundDialogs; }
    void reportGenericAnalyticEvent(const std::wstring& text) override {
        std::lock_guard<std::mutex> lock(m);
        analytics.push_back(text);
    }
    void sendDeviceDisconnected(const std::wstring&) override { ++disconnects; }
    int32_t readSetting(const std::string& key, int32_t d) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = settings.find(key);
        return it == settings.end() ? d : it->second;
    }
    void writeSetting(const std::string& key, int32_t value) override {
        std::lock_guard<std::mutex> lock(m);
        settings[key] = value;
    }
    void OnIncompatibleDisplayDriver(const std::wstring&, const std::wstring& text) override {
        std::lock_guard<std::mutex> lock(m);
        incompatibleNotices.push_back(text);
    }
    void setHandle(Ivra::Video::Ivra_DisplayDriverHandlePtr h) {
        std::lock_guard<std::mutex> lock(m);
        handle = std::move(h);
    }

    std::mutex m;
    std::atomic<bool> stopping{false};
    int32_t modelCode = 8;
    std::atomic<int> adjustingTriggers{0}, notFoundDialogs{0}, disconnects{0};
    std::vector<bool> driverStatus;
    std::vector<std::wstring> analytics;
    std::vector<std::wstring> incompatibleNotices;
    std::map<std::string, int32_t> settings;
    Ivra::Video::Ivra_DisplayDriverHandlePtr handle;
};

// A session pointer the controller only passes on.
inline IvraInstance* FakeSession() {
    static char session;
    return reinterpret_cast<IvraInstance*>(&session);
}

}  // namespace vm_test
