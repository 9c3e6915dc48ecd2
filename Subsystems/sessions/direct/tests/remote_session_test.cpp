// The remote-desktop form of the device session: bound to a connection delegate, no direct link; its
// statistics follow the delegate's host connection; the file-transfer record; the web manager's back-end
// calls stay off while any session of either kind exists.
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/web/IvraWebManager.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "direct_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

namespace pi = Platform::input;

class NullSink final : public Ivra::Input::InputSink {
public:
    uint32_t sendInput(uint32_t count, const pi::Input*) override { return count; }
    bool sendTouchInput(uint32_t, const pi::TouchContact*) override { return true; }
    bool injectPen(const pi::PenFrame&) override { return true; }
    bool penAvailable() override { return true; }
    bool desktopSize(int& w, int& h) override {
        w = 1920;
        h = 1080;
        return true;
    }
    void showCursor(bool) override {}
};

struct Recorded {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<IvraConnectionStatistics, std::wstring>> records;
    std::vector<std::pair<std::wstring, bool>> disconnected;
};

bool syncCallsOn(IvraWebManager& web) { return web.m_syncBackendCalls; }

class RemoteSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        IvraInstanceServices& s = m_services;
        s.createDisplay = [](IvraInstance*) -> IvraSessionDisplay* { return nullptr; };
        s.notices = &m_notices;
        s.inputSink = &m_sink;
        s.webManager = &m_web;
        s.destroyPauseMs = s.socketsClosedPauseMs = s.linkDestructPauseMs = 0;
        m_notices.describe = [](IvraRemoteDesktopLink*, std::wstring& mode, std::wstring& client) {
            mode = L"TCP Direct";
            client = L"Android";
        };
        m_notices.statistics = [this](const IvraConnectionStatistics& r, const std::wstring& id) {
            std::lock_guard<std::mutex> l(m_rec.m);
            m_rec.records.emplace_back(r, id);
            m_rec.cv.notify_all();
        };
        m_notices.disconnected = [this](const std::wstring& id, bool ending) {
            std::lock_guard<std::mutex> l(m_rec.m);
            m_rec.disconnected.emplace_back(id, ending);
        };
        m_delegate.setConnectionId(L"conn-7");
    }

    NullSink m_sink;
    IvraDirectTest::NoticesDouble m_notices;
    IvraInstanceServices m_services;
    IvraWebManager m_web{false};
    Recorded m_rec;
    Ivra_MainAppConnectionDelegate m_delegate{nullptr, rds_test::SharedPorts().Ports()};
};

TEST_F(RemoteSessionTest, BoundToItsDelegateWithoutALinkAndEndsWithoutTouchingDirectSockets) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    IvraManager::setWiredSocket(pair[0]);  // a direct-mode link that another session would own
    auto* instance = new IvraInstance(m_services, &m_delegate);
    EXPECT_EQ(instance->delegate(), &m_delegate);
    EXPECT_EQ(instance->link(), nullptr);
    EXPECT_TRUE(IvraInstance::isActiveRDPSession(instance));
    EXPECT_FALSE(IvraInstance::isActiveDirectSession(instance));
    EXPECT_FALSE(IvraInstance::isActiveRDPSession(nullptr));

    // The statistics thread sends its first record at once, with the delegate's connection id.
    instance->startUIStatisticsThread(1000);
    {
        std::unique_lock<std::mutex> l(m_rec.m);
        ASSERT_TRUE(m_rec.cv.wait_for(l, std::chrono::seconds(10), [&] { return !m_rec.records.empty(); }));
        const auto& [record, id] = m_rec.records.front();
        EXPECT_EQ(id, L"conn-7");
        EXPECT_EQ(record.connectionMode, L"TCP Direct");
        EXPECT_EQ(record.clientType, L"Android");
        EXPECT_EQ(record.connectionType, -1) << "no host connection yet";
        EXPECT_EQ(record.encryptionType, L"AES256");
        EXPECT_TRUE(record.encoder.empty() && record.currentLatency.empty()) << "no video pipeline: no stream texts";
    }
    instance->resetUIStatisticsThreadFlag();

    instance->destroyInstance(true);
    EXPECT_FALSE(IvraInstance::isActiveRDPSession(instance));
    instance->destroyInstance(true);  // once only
    {
        std::lock_guard<std::mutex> l(m_rec.m);
        ASSERT_EQ(m_rec.disconnected.size(), 1u);
        EXPECT_EQ(m_rec.disconnected[0].first, L"conn-7");
        EXPECT_TRUE(m_rec.disconnected[0].second);
    }
    EXPECT_EQ(IvraManager::wiredSocket(), pair[0]) << "a remote-desktop session leaves the direct-mode sockets";
    delete instance;
    IvraManager::setWiredSocket(-1);
    close(pair[0]);
    close(pair[1]);
}

TEST_F(RemoteSessionTest, ConnectionTypeFollowsTheViewersChoice) {
    auto* host = new Ivra::Protocol::RDS::Ivra_RDPHostConnection(rds_test::SharedPorts().Ports());
    m_delegate.setHostConnection(host);  // the delegate deletes it
    IvraInstance instance(m_services, &m_delegate);
    struct Case {
        bool connected, closing, mirror, extended;
        uint8_t sharing;
        int32_t type;
    };
    const Case cases[] = {
        {true, false, true, false, 0, 0},    // mirroring
        {true, false, true, false, 1, 3},    // mirroring with keyboard-and-mouse sharing
        {true, false, false, true, 0, 1},    // extending
        {true, false, false, false, 0, -1},  // nothing chosen yet
        {true, true, true, false, 0, -1},    // closing
        {false, false, true, false, 0, -1},  // not connected
    };
    for (const Case& c : cases) {
        host->m_IsConnected = c.connected;
        host->m_IsClosing = c.closing;
        host->m_MirrorMode = c.mirror;
        host->m_ExtendedDisplayActive = c.extended;
        host->m_KMSState = c.sharing;
        const IvraConnectionStatistics s = instance.fillConnectionStatistics();
        EXPECT_EQ(s.connectionType, c.type) << c.connected << c.closing << c.mirror << c.extended << int(c.sharing);
        EXPECT_EQ(s.encryptionType, L"AES256") << "a stream connection without the public-key exchange";
    }
    host->m_IsConnected = false;  // never started: nothing to close
}

TEST_F(RemoteSessionTest, FileTransferRecordWithAndWithoutADelegate) {
    IvraInstance::reportConnectionStatistics(m_services, &m_delegate);
    IvraInstance::reportConnectionStatistics(m_services, nullptr);
    std::lock_guard<std::mutex> l(m_rec.m);
    ASSERT_EQ(m_rec.records.size(), 2u);
    const auto& [withDelegate, id] = m_rec.records[0];
    EXPECT_EQ(id, L"conn-7");
    EXPECT_EQ(withDelegate.connectionType, 2);
    EXPECT_EQ(withDelegate.connectionMode, L"TCP Direct");
    EXPECT_EQ(withDelegate.clientType, L"Android");
    EXPECT_EQ(withDelegate.encryptionType, L"AES256");
    for (const std::wstring* t : {&withDelegate.encoder, &withDelegate.encodeTime, &withDelegate.currentLatency,
                                  &withDelegate.averageLatency, &withDelegate.averageFrameTime,
                                  &withDelegate.medianFrameTime})
        EXPECT_TRUE(t->empty());
    EXPECT_EQ(m_rec.records[1].second, L"");
    EXPECT_EQ(m_rec.records[1].first.connectionType, 2);
    EXPECT_EQ(m_rec.records[1].first.encryptionType, L"AES128");
    EXPECT_TRUE(m_rec.records[1].first.connectionMode.empty());
}

TEST_F(RemoteSessionTest, BackEndCallsStayOffWhileAnySessionExists) {
    ASSERT_TRUE(syncCallsOn(m_web));
    const int before = IvraInstance::liveSessions();
    auto* remote = new IvraInstance(m_services, &m_delegate);
    EXPECT_FALSE(syncCallsOn(m_web));
    auto* other = new IvraInstance(m_services);  // a second session of the other kind, without a link
    EXPECT_EQ(IvraInstance::liveSessions(), before + 2);
    delete remote;
    EXPECT_FALSE(syncCallsOn(m_web)) << "one session is still there";
    delete other;
    EXPECT_TRUE(syncCallsOn(m_web));
    EXPECT_EQ(IvraInstance::liveSessions(), before);

    // Without a main object (no web manager) sessions come and go without it.
    IvraInstanceServices none = m_services;
    none.webManager = nullptr;
    m_web.EnableSyncBackendCalls(true);
    delete new IvraInstance(none, &m_delegate);
    EXPECT_TRUE(syncCallsOn(m_web));
}

// A session without a collaborator it cannot do without is refused at construction, and the log names it.
TEST_F(RemoteSessionTest, MissingCollaboratorIsRefusedByName) {
    struct Case {
        const char* name;
        std::function<void(IvraInstanceServices&)> remove;
        std::function<void(const IvraInstanceServices&)> make;
        const char* line;
    };
    const Case cases[] = {
        {"notices", [](IvraInstanceServices& s) { s.notices = nullptr; },
         [this](const IvraInstanceServices& s) { delete new IvraInstance(s, &m_delegate); },
         "A device session cannot be made without its notices."},
        {"display factory", [](IvraInstanceServices& s) { s.createDisplay = nullptr; },
         [](const IvraInstanceServices& s) { delete new IvraInstance(s); },
         "A device session cannot be made without its createDisplay."},
        {"accessory link", [](IvraInstanceServices& s) { s.usb = nullptr; },
         [](const IvraInstanceServices& s) { delete new IvraInstance(s, 0); },
         "An Android accessory session cannot be made without its usb link."},
        {"file-transfer notices", [](IvraInstanceServices& s) { s.notices = nullptr; },
         [](const IvraInstanceServices& s) { IvraInstance::reportConnectionStatistics(s, nullptr); },
         "A device session cannot be made without its notices."},
    };
    const int before = IvraInstance::liveSessions();
    for (const Case& c : cases) {
        IvraDirectTest::LogFile log;
        IvraInstanceServices s = m_services;
        c.remove(s);
        EXPECT_THROW(c.make(s), std::invalid_argument) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_EQ(IvraInstance::liveSessions(), before) << c.name;
    }
    EXPECT_TRUE(syncCallsOn(m_web)) << "a refused session never held the back-end calls off";
}

}  // namespace
