// The session side of the simulated companion device: answers keep-alives with a device update (its
// screen, version text and orientation, which starts the host's display), decodes the video frames it
// receives (H.264 and JPEG through libavcodec), and once frames arrive plays a script of touches, pencil
// strokes, keys and scrolls, all wrapped in the running key.
#pragma once

#include "companion_device.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace IvraTestPeers {

struct SessionScript {
    int width = 1280, height = 720;  // the device's screen in pixels (sent as its native resolution)
    uint32_t orientation = 1;        // the header word of its updates
    std::string version = "5.2.1";
    int rounds = 3;                  // script rounds (0: none); one round every pauseMs once frames came
    int pauseMs = 300;
    bool replyToKeepAlives = true;
    int probeX = -1, probeY = -1;    // a pixel of the decoded frames to report (none while negative)
};

class CompanionSession {
public:
    CompanionSession(CompanionBehaviour behaviour, SessionScript script = {});
    ~CompanionSession();
    CompanionDevice& device() { return *m_device; }
    void stop();

    uint64_t framesReceived() const { return m_framesReceived.load(); }
    uint64_t framesDecoded() const { return m_framesDecoded.load(); }
    uint64_t decodeErrors() const { return m_decodeErrors.load(); }
    uint64_t keepAlivesAnswered() const { return m_keepAlives.load(); }
    uint64_t touchesSent() const { return m_touches.load(); }
    uint64_t pensSent() const { return m_pens.load(); }
    uint64_t keysSent() const { return m_keys.load(); }
    int decodedWidth() const { return m_width.load(); }
    int decodedHeight() const { return m_height.load(); }
    bool waitForDecoded(uint64_t count, int timeoutMs);
    // The colour (0xRRGGBB, BT.709 video range) of the probe pixel in the latest decoded frame that holds
    // it; -1 before any.
    int64_t probeColour() const { return m_probeColour.load(); }

    // The colours (as probeColour) of these pixels in the latest decoded frame; -1 for each before any.
    std::vector<int64_t> latestColours(const std::vector<std::pair<int, int>>& points);
    // The link the session runs on (-1 before the host's first keep-alive), for packets of a test's own.
    int linkSocket();
    // The device's packets as it sends them (wrapped when the link has a key).
    std::vector<uint8_t> packet(uint32_t version, uint32_t type, uint32_t orientation, const std::vector<uint8_t>& payload);
    static std::vector<uint8_t> touchRecord(double x, double y, double force);

private:
    void onPacket(int socket, const ReceivedPacket& packet);
    void decode(const ReceivedPacket& packet);
    void sampleProbe(const void* frame);  // an AVFrame
    void runScript();

    SessionScript m_script;
    std::unique_ptr<CompanionDevice> m_device;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_socket = -1;  // the link the session runs on
    void* m_h264 = nullptr;  // AVCodecContext*
    void* m_jpeg = nullptr;
    void* m_frame = nullptr;  // AVFrame*
    void* m_avPacket = nullptr;  // AVPacket*
    std::mutex m_latestLock;
    void* m_latest = nullptr;  // AVFrame*: the latest decoded picture
    std::atomic<uint64_t> m_framesReceived{0}, m_framesDecoded{0}, m_decodeErrors{0}, m_keepAlives{0}, m_touches{0},
        m_pens{0}, m_keys{0};
    std::atomic<int> m_width{0}, m_height{0};
    std::atomic<int64_t> m_probeColour{-1};
    std::atomic<bool> m_stopping{false};
    std::thread m_scriptThread;
};

}  // namespace IvraTestPeers
