#include "IvraDisplayQt/account/IvraAppearance.h"

#include "Subsystems/IvraUI/IvraTheme.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>

#include <cmath>
#include <mutex>

namespace {
const wchar_t* const kTag = L"IvraAppearance";

std::mutex g_textsLock;
QString g_connectionFailed = QStringLiteral("Connection failed.");
QString g_connectionFailedProxy = QStringLiteral("Connection failed: RDP Proxy connections are disabled.");

std::string Utf8(const QString& s) { return s.toStdString(); }
}  // namespace

// The desktop's colour scheme -------------------------------------------------------------------------------

IvraDesktopColorScheme::IvraDesktopColorScheme(QDBusConnection bus, int timeoutMs)
    : m_bus(std::move(bus)), m_timeoutMs(timeoutMs) {}

IvraColorSchemeSource::Scheme IvraDesktopColorScheme::portalScheme(bool* reached) {
    if (reached) *reached = false;
    if (!m_bus.isConnected()) return Scheme::NoPreference;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                       QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.portal.Settings"),
                                                       QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    const QDBusMessage answer = m_bus.call(call, QDBus::Block, m_timeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return Scheme::NoPreference;
    QVariant v = answer.arguments().first();
    // Read wraps the value in one more variant than ReadOne does.
    for (int i = 0; i < 3 && v.canConvert<QDBusVariant>(); ++i) v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint value = v.toUInt(&ok);
    if (!ok) return Scheme::NoPreference;
    if (reached) *reached = true;
    return value == 1 ? Scheme::Dark : value == 2 ? Scheme::Light : Scheme::NoPreference;
}

QString IvraDesktopColorScheme::GtkSettingsFile() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/gtk-3.0/settings.ini");
}

IvraColorSchemeSource::Scheme IvraDesktopColorScheme::colorScheme() {
    bool reached = false;
    const Scheme portal = portalScheme(&reached);
    if (reached && portal != Scheme::NoPreference) return portal;
    const QString file = GtkSettingsFile();
    if (!QFileInfo::exists(file)) return Scheme::NoPreference;
    QSettings gtk(file, QSettings::IniFormat);
    const QString prefer = gtk.value(QStringLiteral("Settings/gtk-application-prefer-dark-theme")).toString().trimmed();
    if (prefer == QLatin1String("1") || prefer.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return Scheme::Dark;
    return Scheme::NoPreference;
}

QString IvraDesktopColorScheme::themeName() {
    const QString env = qEnvironmentVariable("GTK_THEME");
    if (!env.isEmpty()) return env;
    const QString file = GtkSettingsFile();
    if (!QFileInfo::exists(file)) return QString();
    QSettings gtk(file, QSettings::IniFormat);
    return gtk.value(QStringLiteral("Settings/gtk-theme-name")).toString().trimmed();
}

// Theme ------------------------------------------------------------------------------------------------------

IvraAppearance::IvraAppearance(IvraSettingsStore& settings, UiSignals& ui, IvraColorSchemeSource& scheme,
                               QString programFolder, QObject* parent)
    : QObject(parent), m_settings(settings), m_ui(ui), m_scheme(scheme), m_programFolder(std::move(programFolder)) {
    connect(&m_ui, &UiSignals::toUI_setTheme, this, [this](UiSignals::ThemeSetting theme, bool) { handleSetTheme(theme); });
    retranslateConnectionTexts();
}

IvraAppearance::~IvraAppearance() {
    QCoreApplication::removeTranslator(&m_programTranslator);
    QCoreApplication::removeTranslator(&m_qtTranslator);
}

bool IvraAppearance::DecideDarkMode(int forceDark, IvraColorSchemeSource::Scheme scheme, const QString& themeName) {
    if (forceDark > 0 || scheme == IvraColorSchemeSource::Scheme::Dark) return true;
    const bool highContrast = themeName.contains(QLatin1String("HighContrast")) ||
                              themeName.contains(QLatin1String("High Contrast"));
    if (highContrast) {
        for (const char* dark : {"High Contrast #1", "High Contrast #2", "High Contrast Black", "Dark", "Inverse"})
            if (themeName.contains(QLatin1String(dark))) {
                log_m_format(kTag, "DarkModeIsOn:  Yes, based on high contrast mode string '%s'.", Utf8(themeName).c_str());
                return true;
            }
        log_m_format(kTag, "DarkModeIsOn:  No, based on high contrast mode string '%s'.", Utf8(themeName).c_str());
        return false;
    }
    if (scheme == IvraColorSchemeSource::Scheme::NoPreference && themeName.contains(QLatin1String("dark"), Qt::CaseInsensitive)) {
        log_m_format(kTag, "DarkModeIsOn:  Yes, based on the theme name '%s'.", Utf8(themeName).c_str());
        return true;
    }
    log_m(kTag, "DarkModeIsOn:  No.");
    return false;
}

bool IvraAppearance::darkModeIsOn() {
    const int force = GetEnvInt("IVRA_FORCE_DARK_MODE");
    if (force > 0) return true;
    const IvraColorSchemeSource::Scheme scheme = m_scheme.colorScheme();
    return DecideDarkMode(force, scheme, m_scheme.themeName());
}

bool IvraAppearance::effectiveDark() {
    const int theme = m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("Theme"), QStringLiteral("0")).toInt();
    if (theme == UiSignals::ThemeUseSystem) return darkModeIsOn();
    return theme == UiSignals::ThemeDark;
}

void IvraAppearance::handleSetTheme(int themeIndex) {
    m_settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("Theme"), themeIndex);
}

void IvraAppearance::applySystemTheme() {
    const bool dark = darkModeIsOn();
    if (dark == m_systemDark) return;
    m_systemDark = dark;
    const int theme = m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("Theme"), QStringLiteral("0")).toInt();
    emit m_ui.toUI_setTheme(UiSignals::ThemeSetting(theme), dark);
}

QString IvraAppearance::ThemedStyleSheet(bool dark, double logicalDpi) {
    QFile file(QStringLiteral(":/qss/ivra.qss"));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QString sheet = QString::fromUtf8(file.readAll());
    IvraTheme::scaleFactor = std::round(logicalDpi) / 96.0;
    IvraTheme::InitializeThemeVariables(false, !dark);
    IvraTheme::ApplyThemeVariables(sheet);
    IvraTheme::scaleFactor = 1.0;
    return sheet;
}

std::unique_ptr<QMessageBox> IvraAppearance::makeYesNoPrompt(const QString& title, const QString& text,
                                                             bool questionIcon, const QString& yesText,
                                                             const QString& noText) {
    auto box = std::make_unique<QMessageBox>();
    box->setWindowTitle(title);
    box->setTextFormat(Qt::RichText);
    box->setText(QStringLiteral("<p style='line-height:125%'>") + text + QStringLiteral("</p>"));
    if (text.contains(QLatin1String("<a href="))) box->setTextInteractionFlags(Qt::TextBrowserInteraction);
    if (questionIcon)
        box->setIcon(QMessageBox::Question);
    else
        box->setWindowIcon(QGuiApplication::windowIcon());
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    QAbstractButton* yes = box->button(QMessageBox::Yes);
    QAbstractButton* no = box->button(QMessageBox::No);
    yes->setText(yesText.isEmpty() ? QCoreApplication::translate("IvraDisplayQt", "Yes") : yesText);
    yes->setObjectName(QStringLiteral("PrimaryButton"));
    no->setText(noText.isEmpty() ? QCoreApplication::translate("IvraDisplayQt", "No") : noText);
    no->setObjectName(QStringLiteral("SecondaryButton"));
    const bool dark = effectiveDark();
    QScreen* screen = QGuiApplication::screenAt(box->pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    box->setStyleSheet(ThemedStyleSheet(dark, screen ? screen->logicalDotsPerInch() : 96.0));
    box->setProperty("ivraDark", dark);
    box->setModal(true);
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    return box;
}

bool IvraAppearance::showYesNoPrompt(const QString& title, const QString& text, bool questionIcon,
                                     const QString& yesText, const QString& noText) {
    emit m_ui.toUI_blurMainWindow(true);
    std::unique_ptr<QMessageBox> box = makeYesNoPrompt(title, text, questionIcon, yesText, noText);
    const int answer = box->exec();
    emit m_ui.toUI_blurMainWindow(false);
    return answer == QMessageBox::Yes;
}

void IvraAppearance::showGenericMessage(const QString& title, const QString& message, bool wait) {
    emit m_ui.toUI_blurMainWindow(true);
    QEventLoop loop;
    emit m_ui.toUI_showGenericMessageBoxDialog(title, message, wait ? &loop : nullptr);
    if (wait) loop.exec();
    emit m_ui.toUI_blurMainWindow(false);
}

// Language ---------------------------------------------------------------------------------------------------

QString IvraAppearance::SystemLocaleName() {
    // The POSIX order: LC_ALL, then LC_MESSAGES, then LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        QString v = qEnvironmentVariable(name);
        if (v.isEmpty()) continue;
        v = v.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
        return v;
    }
    return QLocale::system().name();
}

QString IvraAppearance::TruncateLocale(const QString& locale) {
    QString code = locale;
    if (code.contains(QLatin1Char('_')) && !code.contains(QLatin1String("zh_"))) code = code.left(code.lastIndexOf('_'));
    if (code.contains(QLatin1Char('-')) && !code.contains(QLatin1String("zh-"))) code = code.left(code.lastIndexOf('-'));
    return code;
}

QString IvraAppearance::MapLanguage(const QString& code) {
    for (const char* hant : {"zh-TW", "zh_TW", "zh-HK", "zh_HK", "zh-MO", "zh_MO"})
        if (code.endsWith(QLatin1String(hant))) return QStringLiteral("zh-Hant");
    if (code.contains(QLatin1String("Hant"))) return QStringLiteral("zh-Hant");
    for (const char* hans : {"zh-CN", "CN", "zh-SG", "zh_SG", "zh"})
        if (code.endsWith(QLatin1String(hans))) return QStringLiteral("zh-Hans");
    if (code.contains(QLatin1String("Hans"))) return QStringLiteral("zh-Hans");
    return code;
}

void IvraAppearance::initLanguage() { initLanguage(SystemLocaleName()); }

void IvraAppearance::initLanguage(const QString& locale) {
    log_m(kTag, "InitLanguage");
    QString code = locale;
    log_m_format(kTag, "localeString '%s'", Utf8(code).c_str());
    const QString forced = qEnvironmentVariable("IVRA_FORCE_LOCALE").left(259);
    if (!forced.isEmpty()) {
        log_m_format(kTag, "IVRA_FORCE_LOCALE overriding system locale with '%s'", Utf8(forced).c_str());
        code = forced;
    }
    code = TruncateLocale(code);
    log_m_format(kTag, "localeString after truncation '%s'", Utf8(code).c_str());
    loadLanguage(code);
}

QString IvraAppearance::findFile(const QString& name, bool qtOwn) const {
    const QString own = QDir(m_programFolder).filePath(name);
    if (QFileInfo::exists(own)) return own;
    // An installed program: bin/ivra and share/ivra-display/translations.
    const QString installed = QDir(m_programFolder).filePath(QStringLiteral("../share/ivra-display/translations/") + name);
    if (QFileInfo::exists(installed)) return QDir::cleanPath(installed);
    const QString here = QDir::current().filePath(name);
    if (QFileInfo::exists(here) || !qtOwn) return here;
    return QDir(QLibraryInfo::location(QLibraryInfo::TranslationsPath)).filePath(name);
}

void IvraAppearance::loadLanguage(const QString& code) {
    log_m_format(kTag, "IvraDisplayQt::loadLanguage '%s'", Utf8(code).c_str());
    const QString mapped = MapLanguage(code);
    // Compared after the mapping, so an unchanged language ("en-US" then "en") loads nothing again.
    if (mapped == m_currLang) return;
    m_currLang = mapped;
    log_m_format(kTag, "m_currLang '%s'", Utf8(m_currLang).c_str());
    if (m_currLang == QLatin1String("ko")) m_korean = true;
    if (m_currLang == QLatin1String("en")) m_english = true;
    QLocale locale(m_currLang);
    if (m_currLang.contains(QLatin1String("Hans"))) locale = QLocale(QLocale::Chinese, QLocale::China);
    if (m_currLang.contains(QLatin1String("Hant"))) locale = QLocale(QLocale::Chinese, QLocale::Taiwan);
    QLocale::setDefault(locale);
    log_m_format(kTag, "languageName '%s'", Utf8(QLocale::languageToString(locale.language())).c_str());
    m_programFile = findFile(QStringLiteral("ivradisplayqt_") + m_currLang + QStringLiteral(".qm"), false);
    const QString qtFile = findFile(QStringLiteral("qt_") + m_currLang + QStringLiteral(".qm"), true);
    log_m_format(kTag, "ourQmFile '%s'", Utf8(m_programFile).c_str());
    log_m_format(kTag, "qtQmFile  '%s'", Utf8(qtFile).c_str());
    m_programTranslationLoaded = switchTranslator(m_programTranslator, m_programFile);
    switchTranslator(m_qtTranslator, qtFile);
    if (m_uiStarted) emit m_ui.toUI_localizationCode(m_currLang);
    retranslateConnectionTexts();
}

bool IvraAppearance::switchTranslator(QTranslator& translator, const QString& file) {
    log_m_format(kTag, "IvraDisplayQt::switchTranslator '%s'", Utf8(file).c_str());
    QCoreApplication::removeTranslator(&translator);
    if (!translator.load(file)) return false;
    return QCoreApplication::installTranslator(&translator);
}

void IvraAppearance::retranslateConnectionTexts() {
    const QString failed = QCoreApplication::translate("IvraDisplayQt", "Connection failed.");
    const QString proxy = QCoreApplication::translate("IvraDisplayQt", "Connection failed: RDP Proxy connections are disabled.");
    std::lock_guard<std::mutex> lock(g_textsLock);
    g_connectionFailed = failed;
    g_connectionFailedProxy = proxy;
}

QString IvraAppearance::ConnectionFailedText() {
    std::lock_guard<std::mutex> lock(g_textsLock);
    return g_connectionFailed;
}

QString IvraAppearance::ConnectionFailedProxyDisabledText() {
    std::lock_guard<std::mutex> lock(g_textsLock);
    return g_connectionFailedProxy;
}
