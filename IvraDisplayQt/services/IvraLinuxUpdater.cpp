#include "IvraDisplayQt/services/IvraLinuxUpdater.h"

#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Version.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <vector>

namespace {
const Ivra::Logger::UnitLog s_log{L"Ivra_Updater"};

bool IsHttps(const QUrl& url) { return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty(); }

// "v3.0.9.1" and "3.0.9.1" alike.
QString PlainVersion(const std::string& text) {
    QString v = QString::fromStdString(text).trimmed();
    if (v.startsWith(QLatin1Char('v')) || v.startsWith(QLatin1Char('V'))) v.remove(0, 1);
    return v;
}

std::vector<int> VersionNumbers(const std::string& text) {
    std::vector<int> n;
    for (const QString& part : PlainVersion(text).split(QLatin1Char('.'))) n.push_back(part.toInt());
    return n;
}

QString Html(const QString& text) { return text.toHtmlEscaped(); }
}  // namespace

IvraLinuxUpdater::IvraLinuxUpdater(IvraSettingsStore& settings,
                                   std::function<void(const std::wstring&, const std::wstring&)> tell, QObject* parent)
    : QObject(parent), m_settings(settings), m_tell(std::move(tell)), m_network(new QNetworkAccessManager(this)) {}

IvraLinuxUpdater::~IvraLinuxUpdater() = default;

int IvraLinuxUpdater::ReadPolicy(IvraSettingsStore& settings) {
    bool ok = false;
    const int v = settings.value(IvraSettingsStore::MainStore, QStringLiteral("AutoUpdatePolicy"), 1).toInt(&ok);
    return ok ? v : 1;
}

void IvraLinuxUpdater::WritePolicy(IvraSettingsStore& settings, int policy) {
    settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("AutoUpdatePolicy"), policy);
}

IvraLinuxUpdater::CheckFile IvraLinuxUpdater::ParseCheckFile(const QByteArray& text) {
    CheckFile f;
    static const QRegularExpression version(QStringLiteral("^[vV]?\\d{1,5}(\\.\\d{1,5}){0,3}$"));
    const QList<QByteArray> lines = text.left(kMaxCheckFileBytes).split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty()) continue;
        if (f.version.empty()) {
            if (!version.match(line).hasMatch()) return f;  // not a check file
            f.version = PlainVersion(line.toStdString()).toStdString();
        } else if (line.startsWith(QLatin1String("page="))) {
            const QUrl page(line.mid(5));
            if (IsHttps(page)) f.page = page.toString().toStdString();
        }
    }
    f.valid = !f.version.empty();
    return f;
}

bool IvraLinuxUpdater::IsNewer(const std::string& latest, const std::string& current) {
    std::vector<int> a = VersionNumbers(latest), b = VersionNumbers(current);
    const size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    return a > b;
}

void IvraLinuxUpdater::CheckForUpdates(const std::wstring& url) {
    s_log.Normal("Checking for Updates");
    check(url, false);
}

void IvraLinuxUpdater::SilentUpdate(int, const std::wstring& url) {
    s_log.Normal("Performing Silent Update");
    check(url, true);
}

void IvraLinuxUpdater::ShowConfiguration() {
    s_log.Normal("Showing Updater Configuration");
    const bool on = ReadPolicy(m_settings) != 0;
    const QString page = QString::fromStdWString(IvraUpdateUrls::ProductPage(L"/download"));
    const QString text =
        (on ? QStringLiteral("Ivra Display tells you when a newer version is available.")
            : QStringLiteral("Ivra Display does not look for newer versions by itself.")) +
        QStringLiteral("  Turn this on or off with \"Auto Update\" in the settings.<br><br>New versions are installed "
                       "from <a href=\"%1\">%1</a>; Ivra Display never downloads or installs a program by itself.")
            .arg(Html(page));
    if (m_tell) m_tell(L"Ivra Display Updates", text.toStdWString());
}

void IvraLinuxUpdater::SetAutoUpdatePolicy(bool prompt) {
    s_log.Normal("Setting Updater Auto Update Policy");
    WritePolicy(m_settings, prompt ? 1 : 0);
}

void IvraLinuxUpdater::check(const std::wstring& given, bool silent) {
    const QUrl url(QString::fromStdWString(given.empty() ? IvraUpdateUrls::ForceLatest() : given));
    auto fail = [this, silent](const QString& why) {
        s_log.Normal("Update check failed: %s", why.toUtf8().constData());
        if (!silent && m_tell)
            m_tell(L"Ivra Display Updates", (QStringLiteral("Ivra Display could not check for updates: ") + Html(why)).toStdWString());
    };
    if (!IsHttps(url)) {
        fail(QStringLiteral("the update address is not an https address."));
        return;
    }
    if (m_checking) {
        s_log.Normal("An update check is running already.");
        return;
    }
    m_checking = true;
    s_log.Normal("Reading the update-check file [%s]", url.toString().toUtf8().constData());
    QNetworkRequest request(url);
    request.setTransferTimeout(kCheckTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    const QString caFile = m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("ServicesCAFile"), QString()).toString();
    if (!caFile.isEmpty()) {
        QList<QSslCertificate> cas = ssl.caCertificates();
        cas += QSslCertificate::fromPath(caFile, QSsl::Pem);
        ssl.setCaCertificates(cas);
    }
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(ssl);
    QNetworkReply* reply = m_network->get(request);
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        if (reply->bytesAvailable() + reply->pos() > kMaxCheckFileBytes * 4) reply->abort();  // not a check file
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, silent, fail] {
        reply->deleteLater();
        m_checking = false;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 0 && status != 200) {
            fail(QStringLiteral("the update server answered %1.").arg(status));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            fail(reply->errorString());
            return;
        }
        const CheckFile file = ParseCheckFile(reply->read(kMaxCheckFileBytes));
        if (!file.valid) {
            fail(QStringLiteral("the update-check file could not be read."));
            return;
        }
        const std::string current = PlainVersion(GetVersionStringA()).toStdString();
        if (!IsNewer(file.version, current)) {
            s_log.Normal("Ivra Display %s is up to date (newest %s).", current.c_str(), file.version.c_str());
            if (!silent && m_tell)
                m_tell(L"Ivra Display Updates",
                       QStringLiteral("Ivra Display is up to date (version %1).").arg(QString::fromStdString(current)).toStdWString());
            return;
        }
        const QString page = file.page.empty() ? QString::fromStdWString(IvraUpdateUrls::ProductPage(L"/download"))
                                               : QString::fromStdString(file.page);
        s_log.Normal("A newer version is available: %s (this is %s), from %s", file.version.c_str(), current.c_str(),
                     page.toUtf8().constData());
        if (m_tell)
            m_tell(L"Ivra Display Updates",
                   QStringLiteral("A newer version of Ivra Display is available: %1 (this is %2).<br><br>Download it from "
                                  "<a href=\"%3\">%3</a>.")
                       .arg(Html(QString::fromStdString(file.version)), Html(QString::fromStdString(current)), Html(page))
                       .toStdWString());
    });
}
