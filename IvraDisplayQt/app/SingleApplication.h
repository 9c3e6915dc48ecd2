// The guard against a second instance of the program for the same user.
//
// The first instance holds a lock file and the single-instance marker object in the user's private
// runtime folder (0700) and listens on a local socket there. A later instance connects, checks that the
// socket belongs to its own user, sends its first argument and ends; the first instance accepts only
// connections of its own user (SO_PEERCRED), brings its window forward and hands a forwarded browser
// sign-in answer ("ivra://auth/success?...") to the account flow. Every other text is dropped. A lock,
// socket or marker left by an instance that was killed is taken over at the next start.
//
// The instance of the service identity (started by the session-launcher service into the console session)
// listens in the machine's runtime folder instead, where other users can reach its socket. Besides its own
// user it admits one more: the user of the console session it runs in (asked of the login manager at each
// connection), and from that user only the browser's sign-in answer, which comes from an `ivra ivra://...`
// started as that user. Such a start that finds no instance of its own user hands its answer to the
// service identity's instance (checked to be root's) and ends.
//
// The hand-over from an instance that is shutting down to a new one goes through three named objects:
// the shut-down mutex (held by the old instance from the start of its shut-down until its main object is
// gone), the termination event (set when its guard is destroyed) and the single-instance marker.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;
namespace Platform::sync {
class Event;
class Mutex;
}

class SingleApplication : public QObject {
    Q_OBJECT

public:
    // The named objects of the protocol.
    static constexpr const char* kInstanceMutexName = "Global\\IVRA-AC535B96-BABB-4519-92D8-FECE23690D9A";
    static constexpr const char* kTerminationEventName = "Global\\IVRA_TERMINATION_EVENT";
    static constexpr const char* kShutdownMutexName = "Global\\IVRA_SHUTDOWN_MUTEX";
    // The one forwarded form that is acted on.
    static constexpr const char* kAuthAnswerPrefix = "ivra://auth/success?";
    // The longest message accepted from a later instance (the serialised text, in bytes).
    static constexpr int kMaxMessageBytes = 16 * 1024;
    // A connection that has not delivered its message by then is closed.
    static constexpr int kMessageTimeoutMs = 2000;
    // How long a later instance waits for the running one's socket.
    static constexpr int kConnectTimeoutMs = 100;

    enum class Decision {
        FirstInstance,  // no other instance: this one listens
        HandedOver,     // the running instance got the message: end with status 0
        NotReached,     // another instance seems to run but could not be reached
    };

    // How this instance meets the service identity's.
    struct SystemHandOver {
        bool runningAsSystem = false;  // this instance is the service identity's
        QString folder;                // where the service identity's instance listens
        // The user of the console session this instance runs in; -1 when there is none or it is unknown.
        std::function<long()> consoleUser;
    };
    // The program's: the process's identity, the machine's runtime folder and the login manager's answer
    // for the session named in XDG_SESSION_ID (a session of the class "user" only).
    static SystemHandOver ProgramHandOver();
    // The login manager's user of that session (-1 when there is none).
    static long ConsoleUserOfOwnSession();

    // args: the program's arguments, the program path first. programName names the socket (the program
    // file's base name, with every character but letters, digits, '_', '-', '.' and blank removed).
    SingleApplication(const std::vector<std::string>& args, const QString& programName,
                      SystemHandOver handOver = ProgramHandOver(), QObject* parent = nullptr);
    ~SingleApplication() override;

    // Decides whether another instance runs and, when one does, hands it the first argument. Needs neither
    // an application object nor an event loop, so a later start ends before it opens the display.
    Decision decide();
    // The first instance: starts listening (once the application object exists; its connections are served
    // by the event loop of the thread that made this object). False when the server could not start.
    bool listen();
    Decision decision() const { return m_decision; }
    bool notReached() const { return m_decision == Decision::NotReached; }

    // The socket's name and path in the runtime folder.
    static QString ServerName(const QString& programName);
    QString serverPath() const { return m_serverPath; }

    // The text a later instance sends: its first argument after the program path (empty when none).
    static QString MessageFor(const std::vector<std::string>& args);
    // The bytes it sends for a text: the serialised text (its length word first).
    static QByteArray MessageBytes(const QString& message);

    // What the bytes a later instance has sent so far come to.
    struct Received {
        enum class State {
            Incomplete,  // the rest is still coming
            Refused,     // too long, or a length no text has: the connection is closed unread
            Complete,    // the whole message has arrived (consumed: its bytes)
        };
        State state = State::Incomplete;
        qint64 consumed = 0;
        // A complete message's browser sign-in answer ("ivra://auth/success?..."); empty for any other text.
        QString authAnswer;
    };
    // Reads a message from the start of what has arrived. Never looks past 4 + kMaxMessageBytes bytes.
    static Received ReadMessage(const QByteArray& arrived);

signals:
    // A later instance asked for the window.
    void showSettingsWindow();
    // A later instance (or this one's own first argument, once the interface has started) brought a
    // browser sign-in answer: the whole "ivra://auth/success?..." text.
    void authAnswerForwarded(const QString& text);

public slots:
    // The interface has started: a sign-in answer given to this instance itself is handed on now.
    void handleUiStarted();

private slots:
    void slotConnectionEstablished();
    void readMessage(QLocalSocket* socket);

private:
    bool checkInstanceState();
    bool startServer();
    Decision sendToRunningInstance();
    // Connects to the server at path and sends the message when the server runs as owner.
    Decision sendTo(const QString& path, long owner, const QString& message);
    // A sign-in answer of this user for the service identity's instance; false when none listens.
    bool sendAnswerToSystemInstance();

    std::vector<std::string> m_args;
    SystemHandOver m_handOver;
    bool m_systemServer = false;  // listening in the machine's runtime folder
    QString m_serverName;
    QString m_serverPath;
    Decision m_decision = Decision::FirstInstance;
    QString m_startArgument;
    int m_lockFd = -1;  // the instance lock (flock: the kernel drops it with its process)
    QLocalServer* m_server = nullptr;
    std::unique_ptr<Platform::sync::Mutex> m_instanceMutex;
    std::unique_ptr<Platform::sync::Event> m_terminationEvent;
};
