// The wired tablet road's fixture: the program of TabletProgram with the simulated tablet behind the test
// USB multiplexer that the main store's "UsbMuxAddress" names. Included once per test program.
#pragma once

#include "tests/program_e2e/tablet_support.h"
#include "test_multiplexer.h"

namespace {

// The simulated tablet behind the test USB multiplexer that the main store's "UsbMuxAddress" names.
class TabletRoad : public TabletProgram {
protected:
    void storeSettings(IvraSettingsStore& settings) override {
        storeRoadSettings(settings);
        m_muxAddress = m_mux.listenTcp();
        ASSERT_FALSE(m_muxAddress.empty());
        settings.setValue(IvraSettingsStore::MainStore, "UsbMuxAddress", QString::fromStdString(m_muxAddress));
    }
    void TearDown() override {
        stopIvra();
        // A sanitized build of the program reports races and threads never joined on its output.
        if (m_dir)
            EXPECT_EQ(program_test::SanitizerReports(ReadFile(m_dir->Path() + "/ivra.out")), "")
                << "the program's sanitizer reports";
        m_mux.setDevices({});
        m_tablets.clear();
        TabletProgram::TearDown();
        m_mux.stop();
    }

    // A new simulated tablet (no script of its own) plugged in behind the multiplexer.
    IvraTestPeers::CompanionSession& plugTablet(const std::string& name = "Road Tablet") {
        IvraTestPeers::CompanionBehaviour b;
        b.name = name;
        IvraTestPeers::SessionScript script;
        script.width = kTabletWidth;
        script.height = kTabletHeight;
        script.rounds = 0;
        script.probeX = kTabletWidth / 2;
        script.probeY = kTabletHeight / 2;
        m_tablets.push_back(std::make_unique<IvraTestPeers::CompanionSession>(b, script));
        IvraTestPeers::MuxDevice device;
        device.device = &m_tablets.back()->device();
        m_mux.setDevices({device});
        return *m_tablets.back();
    }
    // The multiplexer drops the tablet: it leaves the list and its link closes.
    void unplugTablet() {
        m_mux.setDevices({});
        m_tablets.back()->device().stop();
    }

    // A road's own settings besides the multiplexer's address.
    virtual void storeRoadSettings(IvraSettingsStore&) {}

    IvraTestPeers::TestMultiplexer m_mux{{}};
    std::string m_muxAddress;
    std::vector<std::unique_ptr<IvraTestPeers::CompanionSession>> m_tablets;
};

}  // namespace
