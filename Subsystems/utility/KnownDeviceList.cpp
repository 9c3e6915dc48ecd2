#include "Subsystems/utility/KnownDeviceList.h"

#include "Platform/paths/paths.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

const Ivra::Logger::UnitLog s_log{L"utils"};
constexpr int kStreamVersion = 17;

std::mutex g_hookMutex;
std::function<void()> g_writeHook;

}  // namespace

void KnownDeviceList::SetWriteHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_writeHook = std::move(hook);
}

KnownDeviceList::KnownDeviceList() {
    s_log.Detailed(L"KnownDeviceList constructing %p", static_cast<void*>(this));
    const std::string base =
        Ivra_Process::IsUserSystem() ? Platform::paths::ProgramData() : Platform::paths::LocalAppData();
    if (!base.empty()) {
        m_folder = base + "/Zaltor/Ivra Display/";
        m_path = m_folder + "dlist.dat";
    }
    load();
}

void KnownDeviceList::load() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_entries.clear();
    if (m_path.empty()) return;
    QFile file(QString::fromStdString(m_path));
    if (!file.open(QIODevice::ReadOnly)) return;
    QDataStream in(&file);
    in.setVersion(kStreamVersion);
    qint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok || count <= 0) return;
    for (qint32 i = 0; i < count; ++i) {
        Entry e;
        in >> e.uuid >> e.second >> e.third;
        if (in.status() != QDataStream::Ok) break;  // a damaged tail keeps the entries before it
        m_entries.push_back(e);
    }
}

void KnownDeviceList::addDevice(const QString& uuid, const QString& second, const QString& third) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const Entry& e : m_entries) {
        if (e.uuid == uuid) return;
    }
    m_entries.push_back({uuid, second, third});
    writeLocked();
}

bool KnownDeviceList::removeDevice(const QString& uuid) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->uuid == uuid) {
            m_entries.erase(it);
            writeLocked();
            return true;
        }
    }
    return false;
}

QString KnownDeviceList::findDevice(const QString& uuid, const QString& second) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (Entry& e : m_entries) {
        if (e.uuid != uuid) continue;
        if (e.second != second) {
            e.second = second;
            writeLocked();
        }
        return e.third;
    }
    return QString();
}

void KnownDeviceList::writeDeviceFile() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    writeLocked();
}

void KnownDeviceList::writeLocked() {
    s_log.Normal(L"KnownDeviceList::writeDeviceFile");
    if (m_folder.empty() || !QDir().mkpath(QString::fromStdString(m_folder))) return;
    QSaveFile file(QString::fromStdString(m_path));
    if (!file.open(QIODevice::WriteOnly)) return;
    QDataStream out(&file);
    out.setVersion(kStreamVersion);
    out << qint32(m_entries.size());
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hookLock(g_hookMutex);
        hook = g_writeHook;
    }
    for (size_t i = 0; i < m_entries.size(); ++i) {
        out << m_entries[i].uuid << m_entries[i].second << m_entries[i].third;
        if (i == 0 && hook) {
            file.flush();
            hook();
        }
    }
    if (out.status() != QDataStream::Ok) {
        file.cancelWriting();
        return;
    }
    file.commit();  // the old file is replaced only by a complete new one
}

std::vector<KnownDeviceList::Entry> KnownDeviceList::entries() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_entries;
}

KnownDeviceList& knownDeviceList() {
    static KnownDeviceList list;
    return list;
}
