// Outgoing viewer connections: the routes to a device of the account (each local-network address, the
// public address, the relay) are tried at the same time, one worker per route, and the first TCP socket
// that connects wins. The others are stopped at once: one still waiting for its start stops without
// trying, one still connecting is woken and closes its socket, one that connects after the winner
// closes its socket at once, so no idle connection to the host is left behind.
#pragma once

#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Route kinds.
inline constexpr int32_t kIvraRouteLocal = 1;
inline constexpr int32_t kIvraRoutePublic = 2;
inline constexpr int32_t kIvraRouteRelay = 3;

struct RDPConnectionCandidate {
    std::wstring address;
    int32_t port = 0;
    int32_t timeoutSeconds = 0;
    int32_t startDelayMs = 0;
    int32_t routeKind = 0;
    bool useProxyRoute = false;
    std::string deviceUuid;
    uint64_t deviceId = 0;
    // Written by the worker; read by the caller only under the manager's lock.
    int socket = -1;
    sockaddr_in peerAddress{};
    bool connected = false;
    bool finished = false;
    std::thread worker;
};

class IvraRDPConnectionManager {
public:
    struct Timing {
        uint32_t overallWaitMs = 30000;
        int32_t localTimeoutSeconds = 5, publicTimeoutSeconds = 10, relayTimeoutSeconds = 30;
        int32_t localDelayMs = 0, publicDelayMs = 300, relayDelayMs = 3500;
    };

    // web: the relay route look-up (may be null: no relay route). localAddresses: this PC's own IPv4
    // address texts (unset: GetLocalIPv4Addresses).
    explicit IvraRDPConnectionManager(Ivra_RDPWebServices* web = nullptr,
                                      std::function<std::set<std::string>()> localAddresses = {});
    virtual ~IvraRDPConnectionManager();
    IvraRDPConnectionManager(const IvraRDPConnectionManager&) = delete;
    IvraRDPConnectionManager& operator=(const IvraRDPConnectionManager&) = delete;

    void SetWebServices(Ivra_RDPWebServices* web) { m_web = web; }
    void SetTiming(const Timing& timing) { m_timing = timing; }

    // Builds the candidates, races them and waits for the first success (at most the overall wait).
    bool ConnectToDevice(const IvraWebDevice& device);
    // The winner's socket, or -1; it belongs to the caller from here on.
    int GetConnectedSocket();
    const sockaddr_in* GetConnectedAddress();
    // Stops and joins the previous attempt's workers, closes every socket not handed over.
    void CloseAttempts();

    // The candidates ConnectToDevice would build, without starting them.
    std::vector<RDPConnectionCandidate> BuildCandidates(const IvraWebDevice& device);
    static bool IsLinkLocalIPv4(const std::string& address);

    std::atomic<int32_t> m_connectedRoute{0};

private:
    void RunCandidate(RDPConnectionCandidate* candidate);
    bool InitiateTCPConnection(RDPConnectionCandidate* candidate);
    bool Stopping();

    Ivra_RDPWebServices* m_web;
    std::function<std::set<std::string>()> m_localAddresses;
    Timing m_timing;

    std::mutex m_lock;                 // the candidates' results, the winner, the stop flag
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<RDPConnectionCandidate>> m_candidates;
    RDPConnectionCandidate* m_winner = nullptr;
    bool m_stop = false;               // a winner exists or the attempt was given up
    int m_wakeFd = -1;                 // readable once m_stop is set: wakes connecting workers
    bool m_winnerHandedOver = false;
};
