#include "IvraDisplayQt/app/IvraHelperParts.h"

#include "IvraDisplayQt/services/IvraDiagnosticsState.h"
#include "Subsystems/IvraUI/Ivra_QMessageBox.h"
#include "Subsystems/telemetry/IvraDiagnosticsReport.h"
#include "Subsystems/telemetry/progress/IvraProgressDialog.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Process.h"

#include <QCheckBox>

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
}  // namespace

IvraHelperParts::IvraHelperParts(UiSignals& ui, IvraControllerPort& controller, IvraSettingsStore& settings,
                                 IvraElevation& elevation, std::function<bool()> signedIn, const std::string& muxAddress,
                                 QObject* parent)
    : QObject(parent),
      m_ui(ui),
      m_settings(settings),
      m_signedIn(std::move(signedIn)),
      m_probe([&muxAddress] {
          AppleServiceProbe probe;
          probe.socketPath = muxAddress;
          return probe;
      }()),
      m_apple(controller, settings, elevation, m_probe),
      // No drawing program of this system keeps a stylus setting of its own to fix.
      m_stylus(controller, [] { return false; }) {
    connect(&ui, &UiSignals::toUI_showMessageBox, this, [this](UiSignals::MessageBoxOptions o) { showMessageBox(o); });
}

void IvraHelperParts::updateAppleServiceState() {
    const IvraAppleServiceHelper::Update u = m_apple.UpdateAppleServiceState();
    emit m_ui.toUI_setAMDSWarningLabel(u.warningLabel);
    if (u.showAmds) emit m_ui.toUI_showAmds(*u.showAmds);
}

void IvraHelperParts::beforeSleep() { m_appleRanBeforeSleep = m_probe.State() == AppleServiceState::Running; }

void IvraHelperParts::afterWake() {
    if (!m_appleRanBeforeSleep) return;
    m_appleRanBeforeSleep = false;
    m_apple.RestartAppleServiceAfterWakingFromSleep();
}

void IvraHelperParts::showStylusHelp(const std::wstring& application) {
    if (const auto notice = m_stylus.showStylusHelpNotification(application, IvraStylusHelp::Capture{}))
        emit m_ui.toUI_showMessageBox(Options(*notice));
}

void IvraHelperParts::showGpuDriverOutdated(const QString& message) {
    emit m_ui.toUI_showGPUDriverOutdatedDialog(m_stylus.showGPUDriverOutdatedDialog(message));
}

void IvraHelperParts::showDesktopCaptureFailure() { emit m_ui.toUI_showMessageBox(Options(m_stylus.showUnableToStartDXGINotification())); }

void IvraHelperParts::showError(const QString& caption, const QString& text) {
    s_log.Normal("error message: %s: %s", caption.toUtf8().constData(), text.toUtf8().constData());
    UiSignals::MessageBoxOptions o;
    o.title = caption;
    o.text = text.toHtmlEscaped();
    emit m_ui.toUI_showMessageBox(o);
}

UiSignals::MessageBoxOptions IvraHelperParts::Options(const IvraNotice& n) {
    UiSignals::MessageBoxOptions o;
    o.title = n.title;
    o.text = n.text;
    o.autoClose = n.autoClose;
    o.autoCloseSeconds = n.autoCloseSeconds;
    o.framed = n.framed;
    o.showCheckbox = n.showCheckbox;
    o.checkboxText = n.checkboxText;
    o.checkboxSettingKey = n.checkboxSettingKey;
    o.position = n.position;
    o.opacity = float(n.opacity);
    o.screenIndex = n.screenIndex;
    o.yesNoWithHelp = n.yesNoWithHelp;
    o.helpUrl = n.helpUrl.toStdWString();
    return o;
}

bool IvraHelperParts::IsNoticeSettingKey(const QString& key) {
    for (const StylusApplication& a : StylusApplications())
        if (key == QLatin1String(a.settingsKey)) return true;
    return false;
}

void IvraHelperParts::showMessageBox(const UiSignals::MessageBoxOptions& o) {
    Ivra::UI::Ivra_QMessageBox box;
    box.m_autoClose = o.autoClose != 0;
    box.m_autoCloseSeconds = o.autoCloseSeconds;
    box.m_stayOnTop = true;
    box.m_framed = o.framed;
    box.m_position = o.position;
    box.m_screenIndex = o.screenIndex;
    box.setWindowOpacity(o.opacity);
    const int theme = m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("Theme"), QStringLiteral("0")).toInt();
    box.m_darkTitleBar = theme == 2 || (theme == 0 && m_settings.isOsUsingDarkmode());
    QCheckBox* check = nullptr;
    if (o.showCheckbox) {
        check = new QCheckBox(o.checkboxText);
        box.setCheckBox(check);
    }
    if (o.yesNoWithHelp) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
    }
    box.ShowMessage(o.title, o.text, QString(), QIcon());
    if (o.yesNoWithHelp && box.m_result == QMessageBox::Yes &&
        !Ivra::Utility::Ivra_Process::OpenURL(o.helpUrl))
        s_log.Normal("Failed to open Stylus Application Help URL!");
    if (check && IsNoticeSettingKey(o.checkboxSettingKey))
        m_settings.setValue(IvraSettingsStore::MainStore, o.checkboxSettingKey, check->isChecked());
}

QString IvraHelperParts::runDiagnosticsReport() {
    Ivra::Diagnostics::DiagnosticsOptions o;
    const QString mux = m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("UsbMuxAddress"), QString()).toString();
    if (!mux.isEmpty()) o.mux.address = mux.toStdString();
    const std::wstring log = log_temp_file_path(L"ivra.log");
    o.programState = IvraDiagnosticsState::ProgramStateReport(m_settings, m_signedIn ? m_signedIn() : false,
                                                             std::string(log.begin(), log.end()));
    const std::string path = Ivra::Diagnostics::DefaultDiagnosticsReportPath(o);
    std::string error;
    if (!Ivra::Diagnostics::RunDiagnosticsReportWithDialog(nullptr, path, o, &error)) {
        s_log.Normal("The diagnostics report could not be written: %s", error.c_str());
        return QStringLiteral("The diagnostics report could not be written: ") + QString::fromStdString(error);
    }
    s_log.Normal("Diagnostics report written to:  %s", path.c_str());
    return QStringLiteral("The diagnostics report was written to:\n\n") + QString::fromStdString(path);
}

std::vector<std::wstring> IvraHelperParts::pendingStylusApplications() {
    return IvraStylusHelp::PendingApplications([this](const char* key) {
        return m_settings.value(IvraSettingsStore::MainStore, QString::fromLatin1(key), false).toBool();
    });
}
