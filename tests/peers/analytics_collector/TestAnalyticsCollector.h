// A loopback HTTPS collector that stands in for the analytics service in tests: it records every
// request, answers with a chosen status, and can stall (read a request and never answer until told),
// or stop listening so that connections are refused, and start again on the same port.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace IvraTestPeer {

struct CollectedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string contentType;
    std::string accept;
    std::string body;
};

class TestAnalyticsCollector {
public:
    TestAnalyticsCollector();
    ~TestAnalyticsCollector();
    TestAnalyticsCollector(const TestAnalyticsCollector&) = delete;
    TestAnalyticsCollector& operator=(const TestAnalyticsCollector&) = delete;

    // Listens on 127.0.0.1 (port 0: any free one, else that port); false when it cannot.
    bool Start(const std::string& certFile, const std::string& keyFile, uint16_t port = 0);
    // Closes the listener and every connection: new connections are refused.
    void Stop();
    uint16_t Port() const;
    std::string BaseUrl() const;  // "https://localhost:PORT"

    // The status of every later answer (200 by default, with the JSON body 1).
    void SetStatus(int status);
    // Statuses for the next answers, in order, before the default one applies again.
    void QueueStatuses(const std::vector<int>& statuses);
    // While stalled, requests are read and recorded but not answered.
    void SetStalled(bool stalled);

    std::vector<CollectedRequest> Requests() const;
    // Waits until at least count requests were recorded; the number recorded.
    size_t WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace IvraTestPeer
