// The dispatch of the device's packets: any type with any payload (as the receive thread hands it over,
// the header's length matching the bytes) is handled or ignored without reading outside the payload.
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class NullSink final : public Ivra::Input::InputSink {
public:
    uint32_t sendInput(uint32_t count, const Ivra::Input::INPUT*) override { return count; }
    bool sendTouchInput(uint32_t, const Ivra::Input::POINTER_TOUCH_INFO*) override { return true; }
    bool injectPen(const Ivra::Input::PenFrame&) override { return true; }
    bool penAvailable() override { return true; }
    bool desktopSize(int& w, int& h) override {
        w = 1920;
        h = 1080;
        return true;
    }
};

class Display final : public IvraSessionDisplay {
public:
    bool isMirrored() override { return mirrored; }
    void changeBitrate(int32_t) override {}
    void setNativeResolution(int32_t, int32_t, double) override {}
    bool setDisplayOrientation(int32_t) override { return true; }
    void setStreamingEnabled(bool) override {}
    void setHardwareCursorEnabled(bool) override {}
    void startDisplay(bool) override {}
    void stopDisplay() override {}
    void forceMirror() override { mirrored = true; }
    void forceUnmirror() override { mirrored = false; }
    void restartEncoder() override {}
    void setPrimaryMonitorResolutionToNative(bool) override {}
    Ivra::Input::DirectDisplayView directDisplayView() override {
        Ivra::Input::DirectDisplayView v;
        v.encodedWidth = v.maxWidth = v.width = 1920;
        v.encodedHeight = v.maxHeight = v.height = 1080;
        return v;
    }
    Ivra::Input::VirtualScreenRect virtualScreenRect() override { return {0, 0, 1920, 1080}; }
    bool mirrored = false;
};

// Sleeps of the handlers pass at once.
class Clock final : public IvraManagerClock {
public:
    uint64_t nowMs() override { return m_now; }
    void sleepMs(uint32_t ms) override { m_now += ms; }

private:
    std::atomic<uint64_t> m_now{1'000'000};
};

IvraDirect* link() {
    static NullSink sink;
    static Clock clock;
    static IvraInstance* instance = [] {
        IvraInstanceServices s;
        s.createDisplay = [](IvraInstance*) -> IvraSessionDisplay* { return new Display; };
        s.inputSink = &sink;
        s.clock = &clock;
        s.orientationSettleMs = 0;
        IvraSetInstanceServices(s);
        return new IvraInstance(7);  // no socket slot is open: the link's threads end at once
    }();
    return instance->link();
}

const uint32_t kTypes[] = {103, 108, 109, 110, 111, 112, 113, 115, 133, 134, 135, 136, 137, 138, 142,
                           143, 144, 146, 148, 151, 156, 157, 158, 195, 196, 201, 999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    IvraDirectHeader header;
    header.type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    header.version = data[1] % 5;
    header.parameter = data[1] >> 4;
    // The payload in a buffer of its own size, so that a read past it is caught.
    std::vector<uint8_t> payload(data + 2, data + size);
    header.length = static_cast<uint32_t>(payload.size());
    link()->processPacket(header, payload.empty() ? nullptr : payload.data());
    return 0;
}
