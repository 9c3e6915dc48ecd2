// Theme and language: the dark-mode table, the desktop's colour scheme from the settings portal on a private
// D-Bus bus and from the GTK settings, the theme choice and its notifications, the themed prompt, and the
// translations built from the .ts files, chosen from the locale, English when missing.
#include "IvraDisplayQt/account/IvraAppearance.h"
#include "IvraDisplayQt/account/tests/account_test_support.h"

#include <QAbstractButton>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

#include <csignal>

using namespace AccountTest;
using Scheme = IvraColorSchemeSource::Scheme;

namespace {

struct FixedScheme : IvraColorSchemeSource {
    Scheme scheme = Scheme::NoPreference;
    QString theme;
    Scheme colorScheme() override { return scheme; }
    QString themeName() override { return theme; }
};

class AppearanceTest : public RdpTest::RootFixture {
protected:
    void SetUp() override {
        App();
        RootFixture::SetUp();
        unsetenv("IVRA_FORCE_DARK_MODE");
        unsetenv("IVRA_FORCE_LOCALE");
        m_ui = UiSignals::instance();
        m_recorder = std::make_unique<UiRecorder>(*m_ui);
        m_appearance = std::make_unique<IvraAppearance>(*m_settings, *m_ui, m_scheme, IVRA_TEST_PROGRAM_DIR);
    }
    void TearDown() override {
        m_appearance.reset();
        m_recorder.reset();
        unsetenv("IVRA_FORCE_DARK_MODE");
        unsetenv("IVRA_FORCE_LOCALE");
        RootFixture::TearDown();
    }
    UiSignals* m_ui = nullptr;
    std::unique_ptr<UiRecorder> m_recorder;
    FixedScheme m_scheme;
    std::unique_ptr<IvraAppearance> m_appearance;
};

TEST(DarkMode, DecisionTable) {
    struct Case {
        int force;
        Scheme scheme;
        const char* theme;
        bool dark;
    } cases[] = {
        {0, Scheme::NoPreference, "", false},
        {1, Scheme::Light, "Adwaita", true},                  // the switch wins
        {0, Scheme::Dark, "Adwaita", true},
        {0, Scheme::Light, "Adwaita-dark", false},            // a stated preference beats the theme's name
        {0, Scheme::NoPreference, "Adwaita-dark", true},
        {0, Scheme::NoPreference, "Adwaita:dark", true},
        {0, Scheme::NoPreference, "HighContrast", false},      // a white high-contrast scheme
        {0, Scheme::Light, "HighContrastInverse", true},
        {0, Scheme::Light, "High Contrast Black", true},
        {0, Scheme::Light, "High Contrast White", false},
        {0, Scheme::Light, "My High Contrast Dark", true},
        {0, Scheme::Light, "HighContrast dark", false},        // case counts for high-contrast names
    };
    for (const Case& c : cases)
        EXPECT_EQ(IvraAppearance::DecideDarkMode(c.force, c.scheme, c.theme), c.dark) << c.force << " " << c.theme;
}

// A settings portal on its own thread, answering color-scheme as told.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    std::atomic<uint> value{0};
public slots:
    QDBusVariant Read(const QString& ns, const QString& key) {
        if (ns != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant(QString("?")));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(uint(value.load())))));
    }
};

TEST(DesktopColorScheme, ThePortalOnAPrivateBusThenTheGtkSettings) {
    App();
    QProcess daemon;
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    if (!daemon.waitForStarted(5000)) GTEST_SKIP() << "dbus-daemon cannot run here";
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    {
        QThread serverThread;
        FakePortal portal;
        portal.moveToThread(&serverThread);
        serverThread.start();
        QDBusConnection server = QDBusConnection::connectToBus(address, "portal-side");
        ASSERT_TRUE(server.isConnected());
        ASSERT_TRUE(server.registerService("org.freedesktop.portal.Desktop"));
        ASSERT_TRUE(server.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
        QDBusConnection client = QDBusConnection::connectToBus(address, "client-side");
        IvraDesktopColorScheme source(client, 3000);
        struct Case {
            uint value;
            Scheme scheme;
        } cases[] = {{1, Scheme::Dark}, {2, Scheme::Light}, {0, Scheme::NoPreference}};
        for (const Case& c : cases) {
            portal.value = c.value;
            bool reached = false;
            EXPECT_EQ(source.portalScheme(&reached), c.scheme) << c.value;
            EXPECT_TRUE(reached);
        }
        server.unregisterObject("/org/freedesktop/portal/desktop");
        QDBusConnection::disconnectFromBus("portal-side");
        QDBusConnection::disconnectFromBus("client-side");
        serverThread.quit();
        serverThread.wait();
    }
    daemon.terminate();
    daemon.waitForFinished(5000);

    // No portal: the GTK settings of the user.
    char tmpl[] = "/tmp/ivra-gtk-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string config = tmpl;
    std::filesystem::create_directories(config + "/gtk-3.0");
    std::ofstream(config + "/gtk-3.0/settings.ini")
        << "[Settings]\ngtk-theme-name=HighContrastInverse\ngtk-application-prefer-dark-theme=1\n";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    unsetenv("GTK_THEME");
    IvraDesktopColorScheme none(QDBusConnection("no-bus"), 200);
    bool reached = true;
    EXPECT_EQ(none.portalScheme(&reached), Scheme::NoPreference);
    EXPECT_FALSE(reached);
    EXPECT_EQ(none.colorScheme(), Scheme::Dark);
    EXPECT_EQ(none.themeName(), "HighContrastInverse");
    std::ofstream(config + "/gtk-3.0/settings.ini", std::ios::trunc) << "[Settings]\ngtk-theme-name=Adwaita\n";
    EXPECT_EQ(none.colorScheme(), Scheme::NoPreference);
    setenv("GTK_THEME", "Adwaita:dark", 1);
    EXPECT_EQ(none.themeName(), "Adwaita:dark");
    unsetenv("GTK_THEME");
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(config);
}

TEST_F(AppearanceTest, TheThemeChoiceIsStoredAndTheSystemStateIsSentOnlyWhenItChanges) {
    emit m_ui->toUI_setTheme(UiSignals::ThemeDark, false);
    EXPECT_EQ(m_settings->value(IvraSettingsStore::MainStore, "Theme").toInt(), 2);
    // Dark by choice while the desktop is light.
    EXPECT_TRUE(m_appearance->effectiveDark());
    m_appearance->handleSetTheme(UiSignals::ThemeLight);
    m_scheme.scheme = Scheme::Dark;
    EXPECT_FALSE(m_appearance->effectiveDark());
    m_appearance->handleSetTheme(UiSignals::ThemeUseSystem);
    EXPECT_TRUE(m_appearance->effectiveDark());

    m_recorder->Clear();
    m_appearance->applySystemTheme();  // light -> dark
    m_appearance->applySystemTheme();  // unchanged
    m_scheme.scheme = Scheme::Light;
    m_appearance->applySystemTheme();  // dark -> light
    setenv("IVRA_FORCE_DARK_MODE", "1", 1);
    m_appearance->applySystemTheme();  // forced dark
    std::vector<QString> themes;
    for (const QString& e : m_recorder->events)
        if (e.startsWith("theme:")) themes.push_back(e);
    EXPECT_EQ(themes, (std::vector<QString>{"theme:0:1", "theme:0:0", "theme:0:1"}));
}

TEST_F(AppearanceTest, ThePromptIsThemedByTheChoiceAndNamesItsButtons) {
    m_appearance->handleSetTheme(UiSignals::ThemeDark);
    auto box = m_appearance->makeYesNoPrompt("Title", "Go on? <a href=\"https://x.example\">why</a>", true, "", "");
    EXPECT_TRUE(box->property("ivraDark").toBool());
    QAbstractButton* yes = box->button(QMessageBox::Yes);
    QAbstractButton* no = box->button(QMessageBox::No);
    EXPECT_EQ(yes->text(), "Yes");
    EXPECT_EQ(no->text(), "No");
    EXPECT_EQ(yes->objectName(), "PrimaryButton");
    EXPECT_EQ(no->objectName(), "SecondaryButton");
    EXPECT_TRUE(box->text().startsWith("<p style='line-height:125%'>"));
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(box->styleSheet().isEmpty());
    EXPECT_FALSE(box->styleSheet().contains('['));  // every theme variable replaced

    const QString dark = IvraAppearance::ThemedStyleSheet(true, 96), light = IvraAppearance::ThemedStyleSheet(false, 96);
    EXPECT_NE(dark, light);
    EXPECT_NE(IvraAppearance::ThemedStyleSheet(false, 192), light);  // pixel lengths follow the DPI
    EXPECT_EQ(IvraAppearance::ThemedStyleSheet(false, 96), light);   // the scale is put back

    auto custom = m_appearance->makeYesNoPrompt("T", "Text", false, "Install", "Later");
    EXPECT_EQ(custom->button(QMessageBox::Yes)->text(), "Install");
    EXPECT_EQ(custom->button(QMessageBox::No)->text(), "Later");
    m_appearance->handleSetTheme(UiSignals::ThemeLight);
    EXPECT_FALSE(m_appearance->makeYesNoPrompt("T", "Text", false, "", "")->property("ivraDark").toBool());
}

TEST_F(AppearanceTest, AWaitingMessageReturnsWhenTheInterfacesDialogEndsItsLoop) {
    std::vector<QString> seen;
    QObject guard;
    QObject::connect(m_ui, &UiSignals::toUI_blurMainWindow, &guard, [&](bool on) { seen.push_back(on ? "blur:1" : "blur:0"); });
    QObject::connect(m_ui, &UiSignals::toUI_showGenericMessageBoxDialog, &guard, [&](QString title, QString, QEventLoop* loop) {
        seen.push_back("dialog:" + title + (loop ? ":wait" : ""));
        // The dialog's button, a moment later.
        if (loop) QTimer::singleShot(50, loop, [loop] { loop->quit(); });
    });
    m_appearance->showGenericMessage("Update", "text", true);
    m_appearance->showGenericMessage("Note", "text", false);
    EXPECT_EQ(seen, (std::vector<QString>{"blur:1", "dialog:Update:wait", "blur:0", "blur:1", "dialog:Note", "blur:0"}));
}

TEST(Language, LocaleTruncationAndChineseMapping) {
    struct Case {
        const char* locale;
        const char* code;
    } cases[] = {
        {"en-US", "en"}, {"pt_BR", "pt"}, {"de-DE", "de"}, {"de", "de"}, {"ko_KR", "ko"},
        {"zh-TW", "zh-Hant"}, {"zh_TW", "zh-Hant"}, {"zh-HK", "zh-Hant"}, {"zh_MO", "zh-Hant"}, {"zh-Hant-TW", "zh-Hant"},
        {"zh-CN", "zh-Hans"}, {"zh_CN", "zh-Hans"}, {"zh-SG", "zh-Hans"}, {"zh", "zh-Hans"}, {"zh-Hans", "zh-Hans"},
        {"C", "C"}, {"sr_RS@latin", "sr"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IvraAppearance::MapLanguage(IvraAppearance::TruncateLocale(QString(c.locale).section('@', 0, 0))),
                  c.code)
            << c.locale;
}

TEST_F(AppearanceTest, TranslationsAreBuiltChosenFromTheLocaleAndEnglishWhenMissing) {
    // Every .ts file of the sources has its .qm beside the program.
    const QStringList sources = QDir(IVRA_TEST_TRANSLATIONS_DIR).entryList({"*.ts"});
    ASSERT_FALSE(sources.isEmpty());
    for (const QString& ts : sources)
        EXPECT_TRUE(QFileInfo::exists(QString(IVRA_TEST_PROGRAM_DIR) + "/" + QString(ts).replace(".ts", ".qm")))
            << ts.toStdString();

    m_appearance->setUiStarted(true);
    setenv("IVRA_FORCE_LOCALE", "de-DE", 1);
    m_appearance->initLanguage("en_US");
    EXPECT_EQ(m_appearance->currentLanguage(), "de");
    EXPECT_TRUE(m_appearance->programTranslationFile().endsWith("/ivradisplayqt_de.qm"));
    EXPECT_TRUE(m_appearance->programTranslationInstalled());
    EXPECT_EQ(QCoreApplication::translate("IvraDisplayQt", "Yes"), "Ja");
    EXPECT_EQ(IvraAppearance::ConnectionFailedText(), "Verbindung fehlgeschlagen.");
    auto box = m_appearance->makeYesNoPrompt("T", "Text", true, "", "");
    EXPECT_EQ(box->button(QMessageBox::No)->text(), "Nein");
    EXPECT_TRUE(m_recorder->Has("language:de"));
    unsetenv("IVRA_FORCE_LOCALE");

    m_appearance->initLanguage("zh_TW");
    EXPECT_EQ(m_appearance->currentLanguage(), "zh-Hant");
    EXPECT_EQ(QLocale().language(), QLocale::Chinese);
    EXPECT_EQ(QLocale().country(), QLocale::Taiwan);
    EXPECT_EQ(QCoreApplication::translate("IvraDisplayQt", "Yes"), QString::fromUtf8("是"));
    m_appearance->initLanguage("zh-CN");
    EXPECT_EQ(QLocale().country(), QLocale::China);

    // No file for the language: the English texts, the earlier translation removed.
    m_appearance->initLanguage("xx_YY");
    EXPECT_EQ(m_appearance->currentLanguage(), "xx");
    EXPECT_FALSE(m_appearance->programTranslationInstalled());
    EXPECT_EQ(QCoreApplication::translate("IvraDisplayQt", "Yes"), "Yes");
    EXPECT_EQ(IvraAppearance::ConnectionFailedText(), "Connection failed.");
    m_appearance->initLanguage("en-US");
    EXPECT_TRUE(m_appearance->englishLanguage());
    // The same language again loads nothing anew.
    m_recorder->Clear();
    m_appearance->initLanguage("en-GB");
    EXPECT_FALSE(m_recorder->Has("language:en"));
    const std::string log = ReadLog();
    EXPECT_NE(log.find("ourQmFile '"), std::string::npos);
    EXPECT_NE(log.find("ivradisplayqt_de.qm'"), std::string::npos);
    EXPECT_NE(log.find("IVRA_FORCE_LOCALE overriding system locale with 'de-DE'"), std::string::npos);

    // An installed program finds them under share/ivra-display/translations beside its bin folder.
    const std::string prefix = m_dir + "/prefix";
    std::filesystem::create_directories(prefix + "/bin");
    std::filesystem::create_directories(prefix + "/share/ivra-display/translations");
    std::filesystem::copy_file(std::string(IVRA_TEST_PROGRAM_DIR) + "/ivradisplayqt_fr.qm",
                               prefix + "/share/ivra-display/translations/ivradisplayqt_fr.qm");
    IvraAppearance installed(*m_settings, *m_ui, m_scheme, QString::fromStdString(prefix + "/bin"));
    installed.initLanguage("fr_FR");
    EXPECT_TRUE(installed.programTranslationInstalled());
    EXPECT_EQ(QCoreApplication::translate("IvraDisplayQt", "No"), "Non");
    QLocale::setDefault(QLocale::c());
}

}  // namespace

#include "appearance_test.moc"
