// Recording implementations of the video room's ports, shared by the video, sessions, fuzz and bench
// programs: a session whose answers are fields and whose deliveries are kept, and a program that keeps
// what it is told. Both are thread-safe where the pipeline calls them from its encoder threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"

namespace ivra_video_test {

class RecordingVideoSession : public Ivra::Video::Ivra_VideoSession {
public:
    // Answers.
    std::atomic<bool> active{true}, direct{false}, rdp{true}, paused{false}, landscape{true}, captureOption{false};
    std::atomic<int32_t> originLeft{0}, originTop{0}, displayHeight{0};
    std::wstring id;
    // False: deliveries are counted, not kept (for long runs).
    bool keepPackets = true;
    // Set when the session was removed from its pipeline: a later delivery fails the test that checks it.
    std::atomic<bool> removed{false};
    std::atomic<int> deliveriesAfterRemoval{0};
    // Called with each delivery when set (under no lock of the session).
    std::function<void(const uint8_t* data, int32_t length, VideoCodec codec, uint64_t captureMs)> onVideoData;
    std::function<int32_t(uint8_t* packet, int32_t length)> onDirectFrame;

    // Deliveries.
    std::mutex lock;
    std::atomic<int> frames{0};
    std::vector<std::vector<uint8_t>> packets;
    std::vector<VideoCodec> codecs;
    std::vector<std::pair<int32_t, int32_t>> sizes;  // each frame's width and height
    std::atomic<int32_t> hidden{-1};
    std::pair<int32_t, int32_t> encodedSize{0, 0};
    std::atomic<int> mapDisplays{0};
    int images = 0;
    Ivra::Video::CursorImage image;
    int32_t hotX = 0, hotY = 0;
    int positions = 0;
    int32_t x = 0, y = 0;
    bool visible = false;

    // The device session this port stands for: a tag unique to this object, never dereferenced.
    IvraInstance* instance() override { return reinterpret_cast<IvraInstance*>(this); }
    bool isActiveWithDisplay() override { return active.load(); }
    bool isActiveDirectSession() override { return direct.load(); }
    bool isActiveRDPSession() override { return rdp.load(); }
    bool isPaused() override { return paused.load(); }
    bool isLandscape() override { return landscape.load(); }
    bool driverCaptureOption() override { return captureOption.load(); }
    int32_t sendDirectFrame(uint8_t* packet, int32_t length) override {
        Delivered();
        if (onDirectFrame) return onDirectFrame(packet, length);
        std::lock_guard<std::mutex> l(lock);
        if (keepPackets) packets.emplace_back(packet, packet + length);
        ++frames;
        return length;
    }
    void sendVideoData(const uint8_t* data, int32_t length, VideoCodec codec, uint64_t captureMs, int32_t width,
                       int32_t height) override {
        Delivered();
        if (onVideoData) onVideoData(data, length, codec, captureMs);
        std::lock_guard<std::mutex> l(lock);
        if (keepPackets) {
            packets.emplace_back(data, data + length);
            codecs.push_back(codec);
            sizes.emplace_back(width, height);
        }
        ++frames;
    }
    void setCursorHidden(int32_t h) override { hidden = h; }
    void mapDisplay() override { ++mapDisplays; }
    void setEncodedSize(int32_t width, int32_t height) override {
        std::lock_guard<std::mutex> l(lock);
        encodedSize = {width, height};
    }
    std::wstring connectionId() override {
        std::lock_guard<std::mutex> l(lock);
        return id;
    }
    void outputOrigin(int32_t& left, int32_t& top) override {
        left = originLeft.load();
        top = originTop.load();
    }
    int32_t virtualDisplayHeight() override { return displayHeight.load(); }
    bool sendCursorImageUpdate(const Ivra::Video::CursorImage& img, int32_t hx, int32_t hy) override {
        std::lock_guard<std::mutex> l(lock);
        ++images;
        image = img;
        hotX = hx;
        hotY = hy;
        return true;
    }
    bool updateCursorScale(int32_t px, int32_t py, bool v) override {
        std::lock_guard<std::mutex> l(lock);
        ++positions;
        x = px;
        y = py;
        visible = v;
        return true;
    }

private:
    void Delivered() {
        if (removed.load()) ++deliveriesAfterRemoval;
    }
};

class RecordingVideoProgram : public Ivra::Video::Ivra_VideoProgram {
public:
    std::atomic<bool> rdpConnected{false}, mirrored{false}, mainObject{true};
    std::atomic<int> restarts{0};

    std::mutex lock;
    std::vector<std::wstring> events, dialogs, streaming;
    std::vector<std::pair<std::wstring, std::wstring>> messages;
    std::map<std::string, std::string> settings;
    std::vector<std::pair<std::string, std::string>> streamInfo;

    bool rdpIsConnected() override { return rdpConnected.load(); }
    void rdpRestartStream() override { ++restarts; }
    bool isConfigurationMirrored() override { return mirrored.load(); }
    bool mainObjectExists() override { return mainObject.load(); }
    void reportGenericAnalyticEvent(const std::wstring& text) override {
        std::lock_guard<std::mutex> l(lock);
        events.push_back(text);
    }
    void showGPUDriverOutdatedDialog(const std::wstring& message) override {
        std::lock_guard<std::mutex> l(lock);
        dialogs.push_back(message);
    }
    void postErrorMessage(const std::wstring& caption, const std::wstring& text) override {
        std::lock_guard<std::mutex> l(lock);
        messages.emplace_back(caption, text);
    }
    void reportConnectionStreaming(const std::wstring& connectionId) override {
        std::lock_guard<std::mutex> l(lock);
        streaming.push_back(connectionId);
    }
    void setMainSetting(const char* key, const std::string& value) override {
        std::lock_guard<std::mutex> l(lock);
        settings[key] = value;
    }
    void updateStreamInfo(const std::string& country, const std::string& encoder) override {
        std::lock_guard<std::mutex> l(lock);
        streamInfo.emplace_back(country, encoder);
    }
    std::vector<std::wstring> Events() {
        std::lock_guard<std::mutex> l(lock);
        return events;
    }
};

}  // namespace ivra_video_test
