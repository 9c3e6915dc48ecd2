// The HTTPS transport of the analytics reporter over cpprestsdk: a new client per request, the request's
// time-out as the client's, certificates always verified.
#include "Subsystems/telemetry/Ivra_AnalyticsTransport.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <cpprest/http_client.h>

#include <mutex>
#include <strings.h>

namespace Ivra::Analytics {

namespace {

#define IVRA_HTTP_TRACE(...) \
    debug_print(L"Ivra::Analytics::Ivra_MixPanelAnalytics::HttpPostRequest", __LINE__, __VA_ARGS__)

class HttpsAnalyticsTransport : public Ivra_AnalyticsTransport {
public:
    explicit HttpsAnalyticsTransport(std::string caFile) : m_caFile(std::move(caFile)) {}

    AnalyticsPostOutcome Post(const AnalyticsPost& post) override {
        // Events never leave the machine in the clear.
        if (strncasecmp(post.url.c_str(), "https://", 8) != 0) {
            IVRA_HTTP_TRACE(L"Refusing analytics request to '%s': not an https address\n", post.url.c_str());
            return AnalyticsPostOutcome::Dropped;
        }
        pplx::cancellation_token token = pplx::cancellation_token::none();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancel = std::make_shared<pplx::cancellation_token_source>();
            token = m_cancel->get_token();
        }
        try {
            const web::uri target(post.url);
            web::http::client::http_client_config config;
            config.set_timeout(std::chrono::seconds(post.timeoutSeconds > 0 ? post.timeoutSeconds : 5));
            config.set_validate_certificates(true);
            if (!m_caFile.empty()) {
                const std::string caFile = m_caFile;
                config.set_ssl_context_callback([caFile](boost::asio::ssl::context& ctx) { ctx.load_verify_file(caFile); });
            }
            web::uri_builder origin;
            origin.set_scheme(target.scheme()).set_host(target.host()).set_port(target.port());
            web::http::client::http_client client(origin.to_uri(), config);
            web::http::http_request request(web::http::methods::POST);
            // A fragment names a part of a document and is never sent.
            std::string resource = target.path();
            if (!target.query().empty()) resource += "?" + target.query();
            request.set_request_uri(resource);
            request.set_body(post.body, post.contentType);
            for (const auto& [name, text] : post.headers) {
                auto& headers = request.headers();
                if (headers.has(name)) {
                    const std::string old = headers[name];
                    headers[name] = old + ", " + text;
                } else {
                    headers.add(name, text);
                }
            }
            web::http::http_response response = client.request(request, token).get();
            const int status = response.status_code();
            switch (status) {
                case 200:
                    try {
                        response.extract_json().get();
                    } catch (const web::json::json_exception&) {
                        IVRA_HTTP_TRACE(L"JSON Exception thrown while attempting analytics request\n");
                    } catch (const web::http::http_exception&) {
                        IVRA_HTTP_TRACE(L"HTTP Exception thrown while attempting analytics request\n");
                    }
                    return AnalyticsPostOutcome::Delivered;
                case 400:
                    IVRA_HTTP_TRACE(L"Received Status Code 400 for analytics request (Bad Request)\n");
                    return AnalyticsPostOutcome::Dropped;
                case 413:
                    IVRA_HTTP_TRACE(L"Received Status Code 413 for analytics request (Payload Too Large)\n");
                    return AnalyticsPostOutcome::Dropped;
                case 429:
                    IVRA_HTTP_TRACE(L"Received Status Code 429 for analytics request (Too Many Requests)\n");
                    return AnalyticsPostOutcome::Transient;
                case 503:
                    IVRA_HTTP_TRACE(L"Received Status Code 503 for analytics request (Service Unavailable)\n");
                    return AnalyticsPostOutcome::Transient;
                default:
                    IVRA_HTTP_TRACE(L"Received Status Code Unknown error code %d for analytics request\n", status);
                    IVRA_HTTP_TRACE(L"Analytics Post Response Message:\n%s\n", response.to_string().c_str());
                    return status >= 500 ? AnalyticsPostOutcome::Transient : AnalyticsPostOutcome::Dropped;
            }
        } catch (const web::http::http_exception&) {
            IVRA_HTTP_TRACE(L"HTTP Exception thrown while attempting analytics request\n");
            return AnalyticsPostOutcome::Transient;
        } catch (const web::json::json_exception&) {
            IVRA_HTTP_TRACE(L"JSON Exception thrown while attempting analytics request\n");
            return AnalyticsPostOutcome::Dropped;
        } catch (const pplx::task_canceled&) {
            IVRA_HTTP_TRACE(L"Exception thrown while attempting analytics request\n");
            return AnalyticsPostOutcome::Transient;
        } catch (const std::exception&) {
            IVRA_HTTP_TRACE(L"Exception thrown while attempting analytics request\n");
            return AnalyticsPostOutcome::Dropped;
        }
    }

    void CancelPending() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancel) m_cancel->cancel();
    }

private:
    const std::string m_caFile;
    std::mutex m_mutex;
    std::shared_ptr<pplx::cancellation_token_source> m_cancel;
};

}  // namespace

std::unique_ptr<Ivra_AnalyticsTransport> MakeHttpsAnalyticsTransport(const std::string& caFile) {
    return std::make_unique<HttpsAnalyticsTransport>(caFile);
}

}  // namespace Ivra::Analytics
