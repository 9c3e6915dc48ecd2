#include "Subsystems/telemetry/Ivra_AnalyticsReporter.h"

#include "Platform/random/random.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <chrono>
#include <random>

namespace Ivra::Analytics {

namespace {
// The pseudo-random generator of the sampling draw, seeded once per process.
std::mutex g_RandomMutex;
bool g_RandomSeeded = false;
std::minstd_rand g_Random;
}  // namespace

Ivra_AnalyticsReporter::Ivra_AnalyticsReporter() = default;
Ivra_AnalyticsReporter::~Ivra_AnalyticsReporter() = default;

double Ivra_AnalyticsReporter::SetSamplingRate(double rate) {
    if (rate <= 0) {
        m_ExcludedBySampling = true;
        return 0;
    }
    if (rate >= 1) {
        m_ExcludedBySampling = false;
        return 1;
    }
    SeedRandom();
    double draw;
    {
        std::lock_guard<std::mutex> lock(g_RandomMutex);
        draw = static_cast<double>(g_Random() % 32768u) / 32767.0;
    }
    m_ExcludedBySampling = draw > rate;
    return draw;
}

void Ivra_AnalyticsReporter::SeedRandom() {
    std::lock_guard<std::mutex> lock(g_RandomMutex);
    if (g_RandomSeeded) return;
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    g_Random.seed(static_cast<std::minstd_rand::result_type>(ticks) | 1u);
    g_RandomSeeded = true;
}

void Ivra_AnalyticsReporter::SetBaseURL(const std::wstring& url) {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_BaseURL = url;
}

std::wstring Ivra_AnalyticsReporter::BaseURL() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_BaseURL;
}

int32_t Ivra_AnalyticsReporter::GetReporterType() { return m_ReporterType; }

void Ivra_AnalyticsReporter::SetTextProperty(const std::wstring& name, const std::wstring& text) {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_TextProperties[name] = text;
}

std::map<std::wstring, std::wstring> Ivra_AnalyticsReporter::TextProperties() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_TextProperties;
}

std::wstring Ivra_AnalyticsReporter::UserEmail() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_UserEmail;
}

void Ivra_AnalyticsReporter::SetUserEmail(const std::wstring& email) {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_UserEmail = email;
}

void Ivra_AnalyticsReporter::UpdateSuperPropertyText(const std::wstring& text, const std::wstring& connectionId) {
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    auto it = m_ConnectionRecords.find(connectionId);
    if (it != m_ConnectionRecords.end()) it->second.remoteAppVersionText = text;
}

void Ivra_AnalyticsReporter::UpdateSuperPropertyInt(int32_t value, const std::wstring& connectionId) {
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    auto it = m_ConnectionRecords.find(connectionId);
    if (it != m_ConnectionRecords.end()) it->second.remoteAppVersion = static_cast<uint32_t>(value);
}

bool Ivra_AnalyticsReporter::HasSuperProperty(const std::wstring& connectionId) {
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    return m_ConnectionRecords.count(connectionId) != 0;
}

void Ivra_AnalyticsReporter::SetSuperProperty(const std::wstring& connectionId, const AnalyticsConnectionRecord& record) {
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    m_ConnectionRecords[connectionId] = record;
}

void Ivra_AnalyticsReporter::RemoveSuperProperty(const std::wstring& connectionId) {
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    m_ConnectionRecords.erase(connectionId);
}

bool Ivra_AnalyticsReporter::GetSuperProperty(const std::wstring& connectionId, AnalyticsConnectionRecord& out) {
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    auto it = m_ConnectionRecords.find(connectionId);
    if (it == m_ConnectionRecords.end()) return false;
    out = it->second;
    return true;
}

std::vector<AnalyticsConnectionRecord> Ivra_AnalyticsReporter::GetSuperProperties() {
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    std::vector<AnalyticsConnectionRecord> out;
    out.reserve(m_ConnectionRecords.size());
    for (const auto& [id, record] : m_ConnectionRecords) out.push_back(record);
    return out;
}

std::wstring GenerateSessionId() { return Utf8ToWide(Platform::random::TimeUuidText()); }

}  // namespace Ivra::Analytics
