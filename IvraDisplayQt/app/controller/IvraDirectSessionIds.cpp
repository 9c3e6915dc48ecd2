#include "IvraDisplayQt/app/controller/IvraDirectSessionIds.h"

#include "Subsystems/utility/Ivra_Log.h"

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
}  // namespace

QString DirectSessionIds::connected(const QString& engineId) {
    if (!engineId.isEmpty()) return engineId;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_current.isEmpty()) {
        m_current = QStringLiteral("direct-%1").arg(m_next++);
        s_log.Normal("The direct session is connection %s.", m_current.toUtf8().constData());
    }
    return m_current;
}

QString DirectSessionIds::ended(const QString& engineId) {
    if (!engineId.isEmpty()) return engineId;
    std::lock_guard<std::mutex> lock(m_lock);
    QString id;
    id.swap(m_current);
    return id;
}

QString DirectSessionIds::toInterface(const QString& engineId) const {
    if (!engineId.isEmpty()) return engineId;
    return current();
}

QString DirectSessionIds::toEngine(const QString& id) const { return isDirect(id) ? QString() : id; }

bool DirectSessionIds::isDirect(const QString& id) const {
    if (id.isEmpty()) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    return id == m_current;
}

QString DirectSessionIds::current() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_current;
}

ConnectionState DirectIdEngine::connection(const QString& id) {
    const QString engineId = m_ids.toEngine(id);
    ConnectionState c = m_e.connection(engineId);
    // An id of an ended direct session names nothing (the listener's next session is another connection).
    if (!id.isEmpty() && engineId.isEmpty()) c.directSession = true;
    return c;
}

}  // namespace IvraController
