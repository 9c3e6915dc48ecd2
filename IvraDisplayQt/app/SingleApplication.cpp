#include "IvraDisplayQt/app/SingleApplication.h"

#include "Platform/identity/identity.h"
#include "Platform/paths/paths.h"
#include "Platform/sync/sync.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDataStream>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
const Ivra::Logger::UnitLog s_log{L"SingleApplication"};
// The data stream's version of the message (Qt 5.13 and later).
constexpr int kStreamVersion = 19;

// The user id of the process at the other end of a connected local socket; -1 when unknown.
long PeerUid(qintptr descriptor) {
    if (descriptor < 0) return -1;
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return -1;
    return long(cred.uid);
}

// The login manager's answer, bounded: a silent login manager costs a second, never the connection's peer.
constexpr int kLogindTimeoutMs = 1000;
const QString kLogin1 = QStringLiteral("org.freedesktop.login1");

QVariant SessionProperty(QDBusConnection& bus, const QString& path, const QString& name) {
    QDBusMessage get = QDBusMessage::createMethodCall(kLogin1, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.login1.Session") << name;
    const QDBusMessage answer = bus.call(get, QDBus::Block, kLogindTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return {};
    return answer.arguments().first().value<QDBusVariant>().variant();
}
}  // namespace

SingleApplication::SystemHandOver SingleApplication::ProgramHandOver() {
    SystemHandOver h;
    h.runningAsSystem = Platform::identity::IsServiceIdentity();
    h.folder = QString::fromStdString(Platform::paths::SystemRuntimeDir());
    h.consoleUser = &SingleApplication::ConsoleUserOfOwnSession;
    return h;
}

long SingleApplication::ConsoleUserOfOwnSession() {
    const QString id = QString::fromLocal8Bit(qgetenv("XDG_SESSION_ID"));
    if (id.isEmpty()) return -1;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return -1;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogin1, QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("GetSession"));
    call << id;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kLogindTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return -1;
    const QString path = reply.arguments().first().value<QDBusObjectPath>().path();
    if (path.isEmpty()) return -1;
    // The login screen's user is nobody who signs in to an account.
    if (SessionProperty(bus, path, QStringLiteral("Class")).toString() != QLatin1String("user")) return -1;
    const QVariant user = SessionProperty(bus, path, QStringLiteral("User"));
    if (!user.canConvert<QDBusArgument>()) return -1;
    const QDBusArgument arg = user.value<QDBusArgument>();
    uint uid = 0;
    QDBusObjectPath userPath;
    arg.beginStructure();
    arg >> uid >> userPath;
    arg.endStructure();
    return long(uid);
}

SingleApplication::SingleApplication(const std::vector<std::string>& args, const QString& programName,
                                     SystemHandOver handOver, QObject* parent)
    : QObject(parent), m_args(args), m_handOver(std::move(handOver)) {
    m_serverName = ServerName(programName);
    // The service identity's instance listens where the console user's starts can reach it.
    m_systemServer = m_handOver.runningAsSystem && !m_handOver.folder.isEmpty() && Platform::paths::MakeSystemRuntimeDir();
    const QString folder = m_systemServer ? m_handOver.folder : QString::fromStdString(Platform::paths::RuntimeDir());
    m_serverPath = folder + QLatin1Char('/') + m_serverName;
    s_log.Normal("SingleApplication::SingleApplication - serverName: %s", m_serverName.toUtf8().constData());
}

SingleApplication::~SingleApplication() {
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    if (m_instanceMutex) {
        s_log.Normal("SingleApplication::~SingleApplication - Closing mutex_instance");
        m_instanceMutex.reset();
        s_log.Normal("SingleApplication::~SingleApplication - mutex_instance closed");
    }
    if (m_terminationEvent) {
        s_log.Normal("SingleApplication::~SingleApplication - Setting termination event");
        m_terminationEvent->Set();
        m_terminationEvent.reset();
        s_log.Normal("SingleApplication::~SingleApplication - Termination event set");
    }
    if (m_lockFd >= 0) ::close(m_lockFd);
}

QString SingleApplication::ServerName(const QString& programName) {
    QString name = programName;
    name.remove(QRegularExpression(QStringLiteral("[^\\w\\-. ]")));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) name = QStringLiteral("ivra");
    return name + QStringLiteral(".instance");
}

QString SingleApplication::MessageFor(const std::vector<std::string>& args) {
    if (args.size() < 2) return QString();
    return QString::fromLatin1(args[1].c_str());
}

QByteArray SingleApplication::MessageBytes(const QString& message) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    out << message;
    return bytes;
}

SingleApplication::Received SingleApplication::ReadMessage(const QByteArray& arrived) {
    Received r;
    // The length word of the serialised text comes first: an oversized message is refused before it is read.
    if (arrived.size() < 4) return r;
    const quint32 length = (quint32(uchar(arrived[0])) << 24) | (quint32(uchar(arrived[1])) << 16) |
                           (quint32(uchar(arrived[2])) << 8) | quint32(uchar(arrived[3]));
    const bool null = length == 0xFFFFFFFFu;
    if (!null && (length > quint32(kMaxMessageBytes) || (length & 1u))) {
        r.state = Received::State::Refused;
        return r;
    }
    const qint64 size = null ? 4 : qint64(4 + length);
    if (arrived.size() < size) return r;
    r.state = Received::State::Complete;
    r.consumed = size;
    QDataStream in(arrived.left(int(size)));
    in.setVersion(kStreamVersion);
    QString text;
    in >> text;
    if (in.status() == QDataStream::Ok && text.startsWith(QLatin1String(kAuthAnswerPrefix))) r.authAnswer = text;
    return r;
}

SingleApplication::Decision SingleApplication::decide() {
    s_log.Normal("SingleApplication::SingleApplication - Checking if Ivra is already running");
    // The marker: a lock on a file of the runtime folder. The kernel drops it when its process ends, however
    // it ends, so a killed instance's lock never blocks a new start.
    const bool running = checkInstanceState();
    const QByteArray lockPath = (m_serverPath + QStringLiteral(".lock")).toLocal8Bit();
    m_lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool locked = m_lockFd >= 0 && ::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0;
    if (running || !locked) {
        m_decision = sendToRunningInstance();
        return m_decision;
    }
    const std::string first = m_args.size() > 1 ? m_args[1] : std::string();
    if (!m_handOver.runningAsSystem && first.rfind(kAuthAnswerPrefix, 0) == 0 && sendAnswerToSystemInstance()) {
        m_decision = Decision::HandedOver;
        return m_decision;
    }
    s_log.Normal("Starting SingleApplication");
    if (first.rfind(kAuthAnswerPrefix, 0) == 0 && first.size() <= size_t(kMaxMessageBytes) / 2)
        m_startArgument = QString::fromLatin1(first.c_str());
    m_decision = Decision::FirstInstance;
    return m_decision;
}

bool SingleApplication::checkInstanceState() {
    using namespace Platform::sync;
    int error = 0;
    m_terminationEvent = Event::CreateNamed(kTerminationEventName, true, false, nullptr, &error);
    if (!m_terminationEvent) {
        s_log.Normal("SingleApplication::Failed to create/open termination event - LastError: %d", error);
        return false;
    }
    std::unique_ptr<Mutex> shutdown = Mutex::OpenNamed(kShutdownMutexName);
    if (!shutdown) {
        bool existed = false;
        m_instanceMutex = Mutex::CreateNamed(kInstanceMutexName, true, &existed, &error);
        const bool result = existed || error == kErrorAccessDenied;
        s_log.Normal("SingleApplication::Shutdown mutex not found. Assume new instance");
        if (m_instanceMutex) m_instanceMutex->Release();  // held only when this call made it
        return result;
    }
    s_log.Normal("SingleApplication::Shutdown mutex found, waiting for it");
    const int32_t waited = m_terminationEvent->Wait(5000);
    if (waited != kWaitObject0) {
        s_log.Normal("SingleApplication::Failed to wait for termination event, WaitForSingleObject returned %lu",
                     (unsigned long)(waited < 0 ? 0xFFFFFFFFu : uint32_t(waited)));
        return false;
    }
    s_log.Normal("SingleApplication::Termination event signaled");
    m_terminationEvent->Reset();
    bool taken = false;
    for (int i = 0; i < 10 && !taken; ++i) taken = shutdown->Wait(1000) == kWaitObject0;
    if (!taken) {
        // The old instance may be gone all the same: the instance marker below decides.
        s_log.Normal("SingleApplication::Failed to get shutdown mutex back within timeout");
    } else {
        s_log.Normal("SingleApplication::Got shutdown mutex back within wait interval");
        s_log.Normal("SingleApplication::Got shutdown mutex back");
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        shutdown->Release();
        s_log.Normal("SingleApplication::Shutdown mutex released");
    }
    shutdown.reset();
    if (Mutex::OpenNamed(kInstanceMutexName)) {
        s_log.Normal(
            "SingleApplication::Single instance mutex successfully opened. Previous instance assumed still running");
        m_instanceMutex = Mutex::OpenNamed(kInstanceMutexName);
        return true;
    }
    s_log.Normal(
        "SingleApplication::Single instance mutex not found or cannot open. Previous instance assumed not running");
    m_instanceMutex = Mutex::CreateNamed(kInstanceMutexName, true);
    if (m_instanceMutex) m_instanceMutex->Release();
    return false;
}

SingleApplication::Decision SingleApplication::sendToRunningInstance() {
    s_log.Normal("Ivra is already running.  Connecting to LocalServer");
    QString message = MessageFor(m_args);
    if (message.size() * 2 + 4 > kMaxMessageBytes) message.clear();  // too long to be accepted: ask for the window only
    return sendTo(m_serverPath, long(geteuid()), message);
}

bool SingleApplication::sendAnswerToSystemInstance() {
    if (m_handOver.folder.isEmpty()) return false;
    const QString path = m_handOver.folder + QLatin1Char('/') + m_serverName;
    if (!QFileInfo::exists(path)) return false;
    const QString message = MessageFor(m_args);
    if (message.size() * 2 + 4 > kMaxMessageBytes) return false;
    s_log.Normal("The service identity's instance listens: the sign-in answer goes to it.");
    // Only to root's server: the answer carries account tokens.
    return sendTo(path, 0, message) == Decision::HandedOver;
}

SingleApplication::Decision SingleApplication::sendTo(const QString& path, long owner, const QString& message) {
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        s_log.Normal("Unable to connect to LocalServer.  Exiting");
        return Decision::NotReached;
    }
    // The sign-in answer carries account tokens: it goes only to the instance it is meant for.
    const long uid = PeerUid(socket.socketDescriptor());
    if (uid != owner) {
        s_log.Normal("The local server belongs to another user (%ld): nothing is sent.", uid);
        socket.abort();
        return Decision::NotReached;
    }
    s_log.Normal("Connected to LocalServer.  Exiting");
    socket.write(MessageBytes(message));
    socket.flush();
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kConnectTimeoutMs)) {
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kConnectTimeoutMs);
    return Decision::HandedOver;
}

bool SingleApplication::listen() {
    if (m_decision != Decision::FirstInstance || m_lockFd < 0) return false;
    if (m_server) return true;
    if (startServer()) return true;
    // Without a server this instance still runs; a later one will not reach it and say so.
    s_log.Normal("The local server could not be started: later starts cannot reach this instance.");
    return false;
}

bool SingleApplication::startServer() {
    m_server = new QLocalServer();
    s_log.Normal("Created local server");
    if (m_systemServer) {
        // Any user may reach the socket; who may talk through it is checked per connection.
        s_log.Normal("Setting WorldAccessOption for LocalServer");
        m_server->setSocketOptions(QLocalServer::WorldAccessOption);
    } else {
        s_log.Normal("Setting UserAccessOption for LocalServer");
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
    }
    // This instance holds the lock: a socket file still there is a killed instance's.
    QLocalServer::removeServer(m_serverPath);
    if (!m_server->listen(m_serverPath)) {
        s_log.Normal("The local server cannot listen on %s: %s", m_serverPath.toUtf8().constData(),
                     m_server->errorString().toUtf8().constData());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleApplication::slotConnectionEstablished);
    s_log.Normal("Ivra is not already running.  Starting LocalServer");
    return true;
}

void SingleApplication::slotConnectionEstablished() {
    while (m_server && m_server->hasPendingConnections()) {
        QLocalSocket* socket = m_server->nextPendingConnection();
        if (!socket) break;
        s_log.Normal("New connection established");
        const long uid = PeerUid(socket->socketDescriptor());
        const bool own = uid >= 0 && uid == long(geteuid());
        // The console session's user, at an instance of the service identity: the sign-in answer only.
        const bool consoleUser = !own && uid >= 0 && m_handOver.runningAsSystem && m_handOver.consoleUser &&
                                 m_handOver.consoleUser() == uid;
        if (!own && !consoleUser) {
            s_log.Normal("A connection of another user (%ld) was refused.", uid);
            log_flush();  // a refused peer is readable in the log at once
            socket->abort();
            socket->deleteLater();
            continue;
        }
        s_log.Normal(own ? "Connection is valid" : "Connection of the console user (%ld) is valid for a sign-in answer",
                     uid);
        socket->setProperty("ivraAnswerOnly", consoleUser);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        // A peer that goes silent is not kept.
        QPointer<QLocalSocket> guarded(socket);
        QTimer::singleShot(kMessageTimeoutMs, this, [guarded] {
            if (guarded) guarded->abort();
        });
        if (own) {
            s_log.Normal("show settings");
            emit showSettingsWindow();
        }
        if (socket->bytesAvailable() > 0) readMessage(socket);
    }
}

void SingleApplication::readMessage(QLocalSocket* socket) {
    if (!socket || socket->property("ivraRead").toBool()) return;
    const Received r = ReadMessage(socket->peek(std::min<qint64>(socket->bytesAvailable(), 4 + kMaxMessageBytes)));
    if (r.state == Received::State::Incomplete) return;
    socket->setProperty("ivraRead", true);
    if (r.state == Received::State::Refused) {
        s_log.Normal("A message that is too long or of no text's length was refused.");
        socket->abort();
        return;
    }
    socket->read(r.consumed);
    socket->disconnectFromServer();
    if (r.authAnswer.isEmpty() && socket->property("ivraAnswerOnly").toBool()) {
        s_log.Normal("A message of the console user that is no sign-in answer was refused.");
        log_flush();
        return;
    }
    if (!r.authAnswer.isEmpty()) {
        s_log.Normal("A sign-in answer was forwarded by a later start.");
        log_flush();
        emit authAnswerForwarded(r.authAnswer);
    }
}

void SingleApplication::handleUiStarted() {
    if (m_startArgument.isEmpty()) return;
    const QString text = m_startArgument;
    m_startArgument.clear();
    emit authAnswerForwarded(text);
}
