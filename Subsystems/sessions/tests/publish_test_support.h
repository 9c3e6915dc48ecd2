// A fake home router for the port-mapping logic: a UPnP gateway with a mapping table (conflicts, a full
// table, scripted answers, garbage entries) and a NAT-PMP gateway with scripted answers.
#pragma once

#include "Subsystems/sessions/rdp_publish/IvraPortMapper.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace IvraPublishTest {

// Waits for a condition, looking every 5 ms, up to the time-out.
template <typename F>
bool waitFor(F condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using Ivra::Sessions::IvraRouterMapping;

class FakeUpnpRouter : public Ivra::Sessions::Ivra_IUpnpRouter {
public:
    // Gateway-test answers of the devices in order (1 = connected gateway).
    std::vector<int> devices{1};
    std::string lanAddress = "192.168.1.10";
    size_t capacity = 100;                 // a full table answers 728
    std::vector<IvraRouterMapping> table;
    std::deque<int> scriptedAdds;          // answers that come before the table's own
    std::vector<uint32_t> garbageIndexes;  // entries read as garbage (-2)
    std::atomic<int> adds{0}, deletes{0}, discovers{0};
    mutable std::recursive_mutex lock;  // the loop's threads and the test
    std::vector<uint16_t> deletedPorts;
    std::vector<std::string> addClients;

    bool Discover(int, unsigned char, int& error) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        ++discovers;
        error = 0;
        m_current = 0;
        return !devices.empty();
    }
    int SelectGateway(std::string& lan) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (m_current >= devices.size()) return 0;
        lan = lanAddress;
        m_selected = devices[m_current] == 1;
        return devices[m_current];
    }
    bool NextDevice() override { return ++m_current < devices.size(); }
    void ReleaseGateway() override { m_selected = false; }
    std::string ExternalAddress() override { return "203.0.113.5"; }
    int AddPortMapping(uint16_t ext, uint16_t in, const std::string& client, const std::string& desc,
                       const std::string& proto, uint32_t lease) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        ++adds;
        addClients.push_back(client);
        if (!scriptedAdds.empty()) {
            const int r = scriptedAdds.front();
            scriptedAdds.pop_front();
            if (r != 0) return r;
        }
        for (IvraRouterMapping& m : table) {
            if (m.externalPort == ext && m.protocol == proto) {
                if (m.internalClient != client) return 718;
                m.internalPort = in;
                m.description = desc;
                m.leaseSeconds = lease;
                return 0;
            }
        }
        if (table.size() >= capacity) return 728;
        table.push_back({ext, in, proto, client, desc, lease});
        return 0;
    }
    int GetMappingEntry(uint32_t index, IvraRouterMapping& entry) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        for (uint32_t g : garbageIndexes) {
            if (g == index) return -2;
        }
        if (index >= table.size()) return 713;
        entry = table[index];
        return 0;
    }
    int DeletePortMapping(uint16_t ext, const std::string& proto) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        ++deletes;
        deletedPorts.push_back(ext);
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it->externalPort == ext && it->protocol == proto) {
                table.erase(it);
                return 0;
            }
        }
        return 714;
    }
    bool Has(uint16_t ext, const std::string& client) const {
        std::lock_guard<std::recursive_mutex> guard(lock);
        for (const IvraRouterMapping& m : table) {
            if (m.externalPort == ext && m.internalClient == client) return true;
        }
        return false;
    }

    size_t Size() const {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return table.size();
    }

private:
    size_t m_current = 0;
    bool m_selected = false;
};

class FakeNatPmpRouter : public Ivra::Sessions::Ivra_INatPmpRouter {
public:
    int result = 0;
    uint16_t publicPort = 41000;  // 0: the router grants nothing usable
    uint32_t lifetime = 3600;
    struct Call {
        uint16_t internalPort, externalPort;
        uint32_t lifetime;
    };
    std::vector<Call> calls;
    int Map(bool tcp, uint16_t in, uint16_t ext, uint32_t life, int, uint16_t& pub, uint32_t& granted) override {
        calls.push_back({in, ext, life});
        if (life == 0) return 0;  // a release
        pub = tcp || publicPort == 0 ? publicPort : ext;  // UDP: the asked port
        granted = lifetime;
        return result;
    }
};

}  // namespace IvraPublishTest
