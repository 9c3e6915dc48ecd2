// Qt's messages routed into the log (installed by InstallQtMessageHandler).
#pragma once

#include <QtGlobal>

namespace Ivra::Logger {
void QtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
}  // namespace Ivra::Logger
