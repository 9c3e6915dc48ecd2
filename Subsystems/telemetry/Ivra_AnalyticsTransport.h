// What the service reporter needs to deliver its events: the consent gate that the controller answers,
// and the transport that makes one HTTPS request (Ivra_HttpsAnalyticsTransport is the real one).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Ivra::Analytics {

// The user's answer to the analytics question, kept by the controller. Asked before an event is queued
// and again before it is posted: nothing leaves the machine while it says no.
class Ivra_AnalyticsConsent {
public:
    virtual ~Ivra_AnalyticsConsent() = default;
    virtual bool IsAnalyticsConsented() const = 0;
};

struct AnalyticsPost {
    std::string url;  // https only
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int timeoutSeconds = 5;
};

enum class AnalyticsPostOutcome {
    Delivered,  // 200
    Dropped,    // an answer that sending again would not change (400, 413, a refused URL, ...)
    Transient,  // the service could not take it now (no connection, time-out, 429, 503)
};

class Ivra_AnalyticsTransport {
public:
    virtual ~Ivra_AnalyticsTransport() = default;
    // One request, waited for on the calling thread (the reporter's sender thread).
    virtual AnalyticsPostOutcome Post(const AnalyticsPost& post) = 0;
    // Abandons the request in progress, from another thread; later posts are not affected.
    virtual void CancelPending() = 0;
};

// The real transport: cpprestsdk, certificates always verified (against the system's authorities and,
// when given, the CA file), http URLs refused. Answers and failures go to the debugger trace.
std::unique_ptr<Ivra_AnalyticsTransport> MakeHttpsAnalyticsTransport(const std::string& caFile = std::string());

}  // namespace Ivra::Analytics
