// The screenshot tool (IVRA_UI_PREVIEW) run by the interface's tests, each run with roots and a runtime
// folder of its own under a temporary folder.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace Ivra::UI::Test {

struct ToolRun {
    int exitCode = -1;  // -1: it did not end in time, or crashed
    QByteArray output;  // what it printed, unless forwarded
};

inline ToolRun RunPreviewTool(const QTemporaryDir& out, const QStringList& arguments, int timeoutMs,
                              bool forwardOutput = false) {
    QProcess tool;
    tool.setProcessChannelMode(forwardOutput ? QProcess::ForwardedChannels : QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("IVRA_ROOT", out.filePath("root"));
    env.insert("IVRA_RUNTIME_DIR", out.filePath("run"));
    env.insert("XDG_RUNTIME_DIR", out.filePath("run"));
    env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
    QDir(out.path()).mkpath("root");
    QDir(out.path()).mkpath("run");
    QFile::setPermissions(out.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    tool.setProcessEnvironment(env);
    tool.start(IVRA_UI_PREVIEW, arguments);
    ToolRun run;
    if (!tool.waitForFinished(timeoutMs)) {
        tool.kill();
        tool.waitForFinished();
        return run;
    }
    if (!forwardOutput) run.output = tool.readAllStandardOutput();
    if (tool.exitStatus() == QProcess::NormalExit) run.exitCode = tool.exitCode();
    return run;
}

// The names of the tool's screens (--list).
inline QStringList PreviewScreens(const QTemporaryDir& out) {
    QStringList screens;
    for (const QByteArray& line : RunPreviewTool(out, {"--list"}, 30000).output.split('\n'))
        if (!line.trimmed().isEmpty()) screens << QString::fromUtf8(line).section(QLatin1Char(' '), 0, 0);
    return screens;
}

}  // namespace Ivra::UI::Test
