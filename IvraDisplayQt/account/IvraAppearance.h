// Light or dark, the widget style sheet and the interface language.
//
// The desktop's colour scheme comes from the freedesktop settings portal ("org.freedesktop.appearance"
// "color-scheme" over the session bus), else from the GTK settings (GTK_THEME, then gtk-3.0/settings.ini);
// a high-contrast GTK theme counts by its name. The user's choice ("Theme": 0 the system's, 1 light, 2 dark)
// is kept in the settings; the interface draws its own pages and is told the choice and the system's state.
//
// Translations: "ivradisplayqt_<code>.qm" and "qt_<code>.qm", looked up in the program's folder, then in
// ../share/ivra-display/translations beside it (an installed program), then the working folder (Qt's own
// also in Qt's translations folder); a language without a file stays English.
//
// GUI thread only.
#pragma once

#include "Subsystems/IvraUI/UiSignals.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTranslator>

#include <memory>
#include <string>

class IvraSettingsStore;
class QMessageBox;

// Where the desktop's colour preference is read.
class IvraColorSchemeSource {
public:
    enum class Scheme { NoPreference, Light, Dark };
    virtual ~IvraColorSchemeSource() = default;
    virtual Scheme colorScheme() = 0;
    // The desktop's widget theme name ("Adwaita", "HighContrastInverse", ...; empty when unknown).
    virtual QString themeName() = 0;
};

// The portal on the given bus, then the GTK settings of the user.
class IvraDesktopColorScheme : public IvraColorSchemeSource {
public:
    explicit IvraDesktopColorScheme(QDBusConnection bus = QDBusConnection::sessionBus(), int timeoutMs = 1000);
    Scheme colorScheme() override;
    QString themeName() override;
    // The portal's answer: NoPreference when it has none or cannot be reached (*reached false then).
    Scheme portalScheme(bool* reached = nullptr);
    // gtk-3.0/settings.ini under the XDG config home (or ~/.config).
    static QString GtkSettingsFile();

private:
    QDBusConnection m_bus;
    int m_timeoutMs;
};

class IvraAppearance : public QObject {
    Q_OBJECT

public:
    // programFolder: where the program's translation files sit (the program's own folder).
    IvraAppearance(IvraSettingsStore& settings, UiSignals& ui, IvraColorSchemeSource& scheme, QString programFolder,
                   QObject* parent = nullptr);
    ~IvraAppearance() override;

    // The decision itself: IVRA_FORCE_DARK_MODE above 0, a dark preference, a dark high-contrast theme, or
    // (no preference) a theme name that says dark.
    static bool DecideDarkMode(int forceDark, IvraColorSchemeSource::Scheme scheme, const QString& themeName);
    bool darkModeIsOn();
    // What the program's own widgets use: the choice, or the system's state for "use the system's".
    bool effectiveDark();
    bool systemDarkMode() const { return m_systemDark; }

    // The program's widget style sheet themed for light or dark at the given logical DPI.
    static QString ThemedStyleSheet(bool dark, double logicalDpi);
    // The yes/no prompt, set up but not shown (empty button texts: the translated "Yes" and "No").
    std::unique_ptr<QMessageBox> makeYesNoPrompt(const QString& title, const QString& text, bool questionIcon,
                                                 const QString& yesText, const QString& noText);
    bool showYesNoPrompt(const QString& title, const QString& text, bool questionIcon, const QString& yesText = QString(),
                         const QString& noText = QString());
    void showGenericMessage(const QString& title, const QString& message, bool wait);

    // Language. The locale of the user (LC_ALL, LC_MESSAGES, LANG), as "de_DE".
    static QString SystemLocaleName();
    // "en-US" -> "en", "pt_BR" -> "pt"; Chinese codes keep their region or script.
    static QString TruncateLocale(const QString& locale);
    // The mapped code ("zh-TW" -> "zh-Hant", "zh-CN" -> "zh-Hans", others unchanged).
    static QString MapLanguage(const QString& code);
    void initLanguage();                       // from the user's locale (IVRA_FORCE_LOCALE overrides)
    void initLanguage(const QString& locale);  // from the given locale name
    void loadLanguage(const QString& code);
    QString currentLanguage() const { return m_currLang; }
    bool englishLanguage() const { return m_english; }
    bool koreanLanguage() const { return m_korean; }
    bool programTranslationInstalled() const { return m_programTranslationLoaded; }
    QString programTranslationFile() const { return m_programFile; }
    void setUiStarted(bool started) { m_uiStarted = started; }

    // The connection-failure texts in the interface language (any thread).
    static QString ConnectionFailedText();
    static QString ConnectionFailedProxyDisabledText();

public slots:
    void handleSetTheme(int themeIndex);
    void applySystemTheme();

private:
    bool switchTranslator(QTranslator& translator, const QString& file);
    QString findFile(const QString& name, bool qtOwn) const;
    void retranslateConnectionTexts();

    IvraSettingsStore& m_settings;
    UiSignals& m_ui;
    IvraColorSchemeSource& m_scheme;
    QString m_programFolder;
    bool m_systemDark = false;
    bool m_uiStarted = false;
    QString m_currLang;
    bool m_english = false;
    bool m_korean = false;
    bool m_programTranslationLoaded = false;
    QString m_programFile;
    QTranslator m_programTranslator;
    QTranslator m_qtTranslator;
};
