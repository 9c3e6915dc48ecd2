// What the real program's connections page shows of a tablet's session, read from its window's item tree:
// `ivra` signed in to the test account service (which lists one more PC of the account), the simulated
// tablet plugged in behind the test USB multiplexer. The tablet's card carries the name the tablet
// announced, its state and its statistics, which change while the session runs; its gear opens the
// connection's settings; the devices page still lists the account's other PC during the session.
#include "tests/program_e2e/tablet_usb_support.h"
#include "tests/program_e2e/ui_tree_support.h"

namespace {

const char* const kTabletName = "Demo Tablet 7";
const char* const kOtherPc = "Second PC";

class ConnectionsPage : public TabletRoad {
protected:
    void SetUp() override {
        TabletRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_service.SetDevicesJson(std::string(R"([{"device_name":")") + kOtherPc +
                                 R"(","device_id":42,"device_uuid":"second-pc-1","public_token":"t1",)"
                                 R"("device_type":"Desktop","os":"Linux",)"
                                 R"("server_info":{"ipv4":"127.0.0.1","public_port":5000,"internal_port":5000,)"
                                 R"("supports_proxies":false}}])");
        m_treeFile = m_dir->Path() + "/ui-tree.txt";
        m_env.push_back("IVRA_UI_TREE_FILE=" + m_treeFile);
    }
    ui_tree::Tree tree() { return ui_tree::Read(m_treeFile); }
    ui_tree::Tree waitFor(const std::function<bool(const ui_tree::Tree&)>& done, int ms = 20000) {
        return ui_tree::WaitFor(m_treeFile, done, ms);
    }
    // The visible connection card (the row of the connections page) of the device.
    static const ui_tree::Item* card(const ui_tree::Tree& t, const std::string& name) {
        for (const ui_tree::Item* i : t.all([](const ui_tree::Item& i) { return i.type == "MultipleConnectionsPageItem"; }))
            if (i->visible() && i->prop("name") == name) return i;
        return nullptr;
    }
    static const ui_tree::Item* inside(const ui_tree::Tree& t, const ui_tree::Item* parent, const std::string& objectName) {
        for (const ui_tree::Item* i : t.under(parent))
            if (i->prop("objectName") == objectName) return i;
        return nullptr;
    }
    // The value shown beside a statistics label of the card's settings (empty: the line is hidden).
    static std::string statistic(const ui_tree::Tree& t, const ui_tree::Item* parent, const std::string& label) {
        const std::vector<const ui_tree::Item*> items = t.under(parent);
        for (size_t i = 0; i + 1 < items.size(); ++i)
            if (items[i]->visible() && items[i]->prop("text") == label)
                for (size_t j = i + 1; j < items.size() && j < i + 4; ++j)
                    if (items[j]->visible() && !items[j]->prop("text").empty()) return items[j]->prop("text");
        return std::string();
    }
    std::string m_treeFile;
};

TEST_F(ConnectionsPage, AWiredTabletsCardNamesItShowsItsStateAndFiguresAndItsGearOpensItsSettings) {
    startIvra({"ivra", "/SHOW"});
    ASSERT_TRUE(waitForSignIn()) << log();
    // Before any session: the devices page lists the account's other PC.
    ui_tree::Tree t = waitFor([](const ui_tree::Tree& t) {
        for (const ui_tree::Item* i : t.all([](const ui_tree::Item& i) { return i.type == "DeviceCard"; }))
            if (i->visible() && i->prop("name") == kOtherPc) return true;
        return false;
    });
    ASSERT_FALSE(t.items.empty()) << "the program wrote no item tree";

    IvraTestPeers::CompanionSession& tablet = plugTablet(kTabletName);
    ASSERT_EQ(waitForVirtualMonitor(45000).w, kTabletWidth) << log();
    ASSERT_TRUE(tablet.waitForDecoded(5, 30000));

    // The connections page shows the tablet's card: its announced name, its state, no Disconnect (a wired
    // tablet ends its session by being unplugged).
    t = waitFor([](const ui_tree::Tree& t) { return card(t, kTabletName) != nullptr; });
    const ui_tree::Item* row = card(t, kTabletName);
    ASSERT_NE(row, nullptr) << "no card named after the tablet; the tree:\n" << t.text;
    EXPECT_FALSE(row->prop("connectionID").empty()) << "the card has no connection id";
    const ui_tree::Item* status = inside(t, row, "connectionStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->prop("text").empty()) << "the card shows no state";
    const ui_tree::Item* disconnect = inside(t, row, "disconnectButton");
    ASSERT_NE(disconnect, nullptr);
    EXPECT_FALSE(disconnect->visible()) << "a wired tablet's card offers Disconnect";
    // The card opens on the session's first figures (or by its gear): its settings show the session's
    // route, encoder and figures.
    auto expanded = [](const ui_tree::Tree& t, const ui_tree::Item* r) {
        const ui_tree::Item* s = r ? inside(t, r, "connectionSettings") : nullptr;
        return s && s->visible();
    };
    auto figures = [&](const ui_tree::Tree& t) {
        const ui_tree::Item* r = card(t, kTabletName);
        return expanded(t, r) && !statistic(t, r, "Average Frame Encode Time").empty() &&
               !statistic(t, r, "Connection Mode").empty();
    };
    t = waitFor(figures, 15000);
    if (!figures(t) && card(t, kTabletName) && !expanded(t, card(t, kTabletName))) {
        ui_tree::Click(m_x->Name(), *inside(t, card(t, kTabletName), "settingsToggle"));
        t = waitFor(figures, 15000);
    }
    row = card(t, kTabletName);
    ASSERT_NE(row, nullptr) << "the card vanished; the tree:\n" << t.text;
    ASSERT_TRUE(figures(t)) << "the card shows no figures; the tree:\n" << t.text;
    const std::string encode = statistic(t, row, "Average Frame Encode Time");
    EXPECT_EQ(statistic(t, row, "Connection Mode"), "USB");
    EXPECT_FALSE(statistic(t, row, "Encoder Description").empty());
    EXPECT_EQ(statistic(t, row, "Connection Type"), "Extending");
    const int open = row->number("h");

    // The gear closes the settings and opens them again.
    ui_tree::Click(m_x->Name(), *inside(t, row, "settingsToggle"));
    t = waitFor([&](const ui_tree::Tree& t) { return card(t, kTabletName) && !expanded(t, card(t, kTabletName)); }, 10000);
    row = card(t, kTabletName);
    ASSERT_NE(row, nullptr) << "the card vanished after the gear was clicked; the tree:\n" << t.text;
    EXPECT_FALSE(expanded(t, row));
    const int closed = row->number("h");
    EXPECT_GT(closed, 0) << "the closed card has no height";
    EXPECT_LT(closed, open);
    ui_tree::Click(m_x->Name(), *inside(t, row, "settingsToggle"));
    t = waitFor([&](const ui_tree::Tree& t) { return expanded(t, card(t, kTabletName)); }, 10000);
    row = card(t, kTabletName);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(expanded(t, row)) << "the gear did not open the settings";
    EXPECT_EQ(row->number("h"), open);

    // The figures follow the session: the encode time or the latency changes within seconds.
    const std::string latency = statistic(t, row, "Average Latency");
    for (int round = 0; round < 3; ++round) {
        ColourWindow window(m_display, Rect{1920, 0, 1280, 720}, round % 2 ? 0x3080C0 : 0xC04818);
        usleep(500000);
    }
    t = waitFor([&](const ui_tree::Tree& t) {
        const ui_tree::Item* r = card(t, kTabletName);
        return r && (statistic(t, r, "Average Frame Encode Time") != encode || statistic(t, r, "Average Latency") != latency);
    }, 15000);
    row = card(t, kTabletName);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(statistic(t, row, "Average Frame Encode Time") != encode || statistic(t, row, "Average Latency") != latency)
        << "the figures did not change: " << encode << " / " << latency;

    // The account's other PC stays listed during the session, under the tablet's card.
    t = tree();
    const ui_tree::Item* others = t.named("accountDevices");
    ASSERT_NE(others, nullptr) << "the connections page lists none of the account's devices; the tree:\n" << t.text;
    bool listed = false;
    for (const ui_tree::Item* i : t.under(others)) listed |= i->type == "DeviceCard" && i->visible() && i->prop("name") == kOtherPc;
    EXPECT_TRUE(listed) << "the account's other PC is not listed during the session; the tree:\n" << t.text;

    // Unplugged: the card goes.
    unplugTablet();
    t = waitFor([](const ui_tree::Tree& t) { return card(t, kTabletName) == nullptr; }, 30000);
    EXPECT_EQ(card(t, kTabletName), nullptr) << "the card stayed after the tablet went";
    EXPECT_EQ(stopIvra(), 0) << logTail();
}

}  // namespace
