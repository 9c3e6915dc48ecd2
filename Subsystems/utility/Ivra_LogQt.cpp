#include "Subsystems/utility/Ivra_LogQt.h"

#include "Platform/debugout/debugout.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QString>
#include <atomic>

namespace {
std::atomic<int> g_qtMask{0};
}

void Ivra::Logger::QtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const char* name = "Debug";
    int bit = 1;
    switch (type) {
    case QtDebugMsg: name = "Debug"; bit = 1; break;
    case QtInfoMsg: name = "Info"; bit = 2; break;
    case QtWarningMsg: name = "Warning"; bit = 4; break;
    case QtCriticalMsg: name = "Critical"; bit = 8; break;
    case QtFatalMsg: name = "Fatal"; bit = 16; break;
    }
    QString file = context.file ? QString::fromUtf8(context.file) : QString();
    const int slash = std::max(file.lastIndexOf(QLatin1Char('/')), file.lastIndexOf(QLatin1Char('\\')));
    if (slash >= 0) file = file.mid(slash + 1);
    const QString text = QStringLiteral("Qt %1: %2 (%3:%4)")
                             .arg(QLatin1String(name), message, file, QString::number(context.line));
    Platform::debugout::Write((text + QLatin1Char('\n')).toStdString());
    if (g_qtMask.load() & bit) {
        // Written unchanged: the text is never used as a format.
        log_m(L"QtMessage", text.toStdWString());
    }
}

void InstallQtMessageHandler(int typeMask) {
    g_qtMask = typeMask;
    qInstallMessageHandler(Ivra::Logger::QtMessageHandler);
}
