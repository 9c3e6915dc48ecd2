#include "IvraDisplayQt/IvraShutdownSignal.h"

#include "Platform/sync/sync.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <array>

namespace IvraMain {

namespace {
const Ivra::Logger::UnitLog s_log{L"main"};
}

ShutdownSignalMonitor::ShutdownSignalMonitor(std::function<void()> close, std::string semaphoreName)
    : m_close(std::move(close)), m_name(std::move(semaphoreName)),
      m_quit(std::make_unique<Platform::sync::Event>(true, false)) {}

ShutdownSignalMonitor::~ShutdownSignalMonitor() {
    m_quit->Set();
    if (m_thread.joinable()) m_thread.join();
}

void ShutdownSignalMonitor::start() {
    if (m_thread.joinable()) return;
    m_thread = std::thread([this] { monitorShutdownSignal(); });
}

void ShutdownSignalMonitor::monitorShutdownSignal() {
    using namespace Platform::sync;
    s_log.Normal("In monitorShutdownSignal");
    int error = 0;
    std::unique_ptr<Semaphore> semaphore = Semaphore::OpenNamed(m_name, &error);
    if (!semaphore) {
        s_log.Normal("The shutdown semaphore does not exist (%d)", error);
        return;
    }
    const std::array<const Waitable*, 2> objects = {semaphore.get(), m_quit.get()};
    if (WaitForAny(objects, kInfinite) == kWaitObject0) {
        m_close();
        s_log.Normal("The shutdown signal received. The Ivra application will shutdown gracefully");
    }
}

}  // namespace IvraMain
