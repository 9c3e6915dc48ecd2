// The program's wiring: the real main application object, built as `ivra` builds it (the program's roles
// for the remote desktop and the account, its services at a port where nothing answers), has a receiver
// for every request of its table on the interface's signal hub.
#include "IvraDisplayQt/app/IvraDisplayQt.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "controller_doubles.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaMethod>

#include <gtest/gtest.h>

using namespace ControllerTest;

namespace {

class Quiet final : public IvraMessagePort {
public:
    void showWarning(const QString&, const QString&) override {}
    bool askYesNo(const QString&, const QString&, const QString&, const QString&) override { return false; }
};

// How many receivers a signal of the hub has (QObject keeps the count to itself).
class ReceiverCount : public QObject {
public:
    static int of(const QObject* object, const QMetaMethod& signal) {
        const QByteArray signature = QByteArray::number(QSIGNAL_CODE) + signal.methodSignature();
        return static_cast<const ReceiverCount*>(object)->receivers(signature.constData());
    }
};

// The main object's table of interface requests, in its order.
const char* const kRequests[] = {
    "uiHasStarted", "quitApplication", "settingCheckboxChanged", "androidFilterCheckboxChanged",
    "androidInstallDriver", "getUpdatedSettings", "connectWithCodeButtonSelected", "checkForUpdates",
    "configureUpates", "startMorvaConnection", "startRdpExtendConnection", "startRdpMirrorConnection",
    "startRdpFileTransferConnection", "startKMSConnection", "changeRdpConnectionToMirror",
    "changeRdpConnectionToExtend", "mirrorSpecificDisplay", "changeMirroredDisplay", "queryMirroredDisplay",
    "queryMirroredSwitchingScreensEnabled", "requestDisplayList", "closeConnection", "cancelConnectionStart",
    "setResolutionIndex", "setFrameRateIndex", "setKMSDirectionIndex", "setDisplayPerformaceIndex",
    "setDpiScalingValue", "manageAccount", "signOut", "signIn", "signUp", "setSignInServer", "helpDesk", "emailUs",
    "setAutoconnect", "toUI_setTheme", "styleSheetChanged", "setDeviceOptions", "setIsDeviceDialogOpen",
    "toUI_showMessageBox", "toUI_screenOrientationChanged", "setRDPServiceLockBehavior", "openURL",
    "getConnectWithCodeDeviceID", "fileTransferPageSelected", "regenerateDeviceID", "connectWithCode",
    "enableAttendedAccess", "enableUnAttendedAccess", "connectWithCodeResponse", "cancelConnectWithCode",
    "showMonitorOrientationAnimation", "setFileTransferSetting", "setFileTransferCwCfolder", "hideSecureLoginTip",
    "dontAskAmds", "dontShowProtectedContentDialog", "applyAdobeAutofix", "restartApplication", "fitToScreen",
};

struct Wiring : ::testing::Test {
    QTemporaryDir root;
    Quiet quiet;
    std::unique_ptr<IvraDisplayQt> main;
    void SetUp() override {
        App();
        qputenv("IVRA_ROOT", root.path().toUtf8());
        qputenv("IVRA_RUNTIME_DIR", (root.path() + QStringLiteral("/run")).toUtf8());
        qputenv("IVRA_DISABLE_LISTEN_LOOP", "1");
        {
            IvraSettingsStore before;
            before.setValue(IvraSettingsStore::MainStore, QStringLiteral("ServicesBaseURL"),
                            QStringLiteral("https://127.0.0.1:9"));
        }
        IvraMainOptions o;
        o.messages = &quiet;
        o.roles.remoteDesktopHost = true;
        o.roles.web = true;
        main = std::make_unique<IvraDisplayQt>(o);
    }
    void TearDown() override {
        bool finished = false;
        QObject::connect(main.get(), &IvraDisplayQt::shutdownFinished, [&] { finished = true; });
        main->exitApplication();
        QElapsedTimer t;
        t.start();
        while (!finished && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        main.reset();
        qunsetenv("IVRA_DISABLE_LISTEN_LOOP");
    }
};

}  // namespace

TEST_F(Wiring, EveryRequestOfTheMainObjectsTableHasAReceiver) {
    const UiSignals* hub = UiSignals::instance();
    const QMetaObject* meta = hub->metaObject();
    std::vector<std::string> missing, unknown;
    for (const char* name : kRequests) {
        bool found = false, received = false;
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            if (m.methodType() != QMetaMethod::Signal || m.name() != name) continue;
            found = true;
            // A request with default arguments has a signature each; one connection serves them all.
            received |= ReceiverCount::of(hub, m) > 0;
        }
        if (!found) unknown.push_back(name);
        else if (!received) missing.push_back(name);
    }
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& n : v) s += " " + n;
        return s;
    };
    EXPECT_TRUE(unknown.empty()) << "requests the hub does not have:" << join(unknown);
    EXPECT_TRUE(missing.empty()) << "requests nobody receives:" << join(missing);
}
