// IsAppEnabledInFirewall over 5,000 rules of the simulated store, against its peer: a linear scan of the
// same file's rules already loaded into memory. Prints the ratio (goal <= 1.2x, under 5 ms a check).
#include "IvraDisplayQt/services/FirewallManager.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <wctype.h>

namespace {

const std::wstring kExe = L"/opt/ivra/bin/ivra";
std::string g_path;

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && towlower(a[i]) != towlower(b[i])) return false;
    return true;
}

void MakeStore() {
    char tmpl[] = "/tmp/ivra-bench-fw-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_path = std::string(tmpl) + "/rules.json";
    std::vector<FirewallRule> rules;
    for (int i = 0; i < 5000; ++i) {
        FirewallRule r;
        r.name = L"Rule " + std::to_wstring(i);
        r.applicationName = L"/usr/lib/app" + std::to_wstring(i) + L"/bin/program";
        r.protocol = i % 2 ? FirewallRule::kUdp : FirewallRule::kTcp;
        r.profiles = FirewallRule::kPrivate | FirewallRule::kPublic;
        rules.push_back(r);
    }
    FirewallRule tcp;
    tcp.name = L"Ivra Display (TCP)";
    tcp.applicationName = kExe;
    tcp.profiles = FirewallRule::kPrivate | FirewallRule::kPublic;
    FirewallRule udp = tcp;
    udp.protocol = FirewallRule::kUdp;
    rules.insert(rules.begin() + 2500, tcp);
    rules.push_back(udp);
    FirewallRuleStore::WriteFile(g_path, rules);
}

void BM_IsAppEnabledInFirewall(benchmark::State& state) {
    FirewallManager m(false, std::make_unique<FirewallRuleStore>(g_path, "/nonexistent"));
    m.Open();
    const FirewallParametersForApp request = OwnFirewallRequest(kExe);
    for (auto _ : state) benchmark::DoNotOptimize(m.IsAppEnabledInFirewall(request));
}

// The peer: the same rules in memory, scanned once for the program's inbound allow rules.
void BM_LinearScanInMemory(benchmark::State& state) {
    std::vector<FirewallRule> rules;
    FirewallRuleStore::ReadFile(g_path, &rules);
    for (auto _ : state) {
        int marks = 0;
        for (const FirewallRule& r : rules) {
            if (!EqualNoCase(r.applicationName, kExe)) continue;
            if (r.enabled && r.direction == FirewallRule::kIn && r.action == FirewallRule::kAllow)
                marks |= (r.protocol == FirewallRule::kTcp ? 1 : 4) * ((r.profiles & 2 ? 1 : 0) | (r.profiles & 4 ? 2 : 0));
        }
        benchmark::DoNotOptimize(marks);
    }
}

BENCHMARK(BM_IsAppEnabledInFirewall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinearScanInMemory)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.benchmark_name();
            if (name.find("IsAppEnabled") != std::string::npos) m_check = r.GetAdjustedRealTime();
            if (name.find("LinearScan") != std::string::npos) m_scan = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (m_check > 0 && m_scan > 0)
            printf("IsAppEnabledInFirewall / in-memory linear scan = %.2fx (goal <= 1.2x); one check %.3f ms (goal < 5 ms)\n",
                   m_check / m_scan, m_check / 1000.0);
    }

private:
    double m_check = 0, m_scan = 0;
};

}  // namespace

int main(int argc, char** argv) {
    MakeStore();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove_all(std::filesystem::path(g_path).parent_path());
    return 0;
}
