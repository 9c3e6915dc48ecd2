// The request procedure of the web-services manager over cpprestsdk. Included by the manager's
// source files only: the cpprestsdk headers are heavy.
#pragma once

#include "Subsystems/web/IvraWebManager.h"

#include <cpprest/http_client.h>
#include <cpprest/json.h>

#include <functional>
#include <optional>
#include <string>

struct IvraWebManager::Request {
    // What the operation logs for each kind of failure (each may be empty).
    struct ErrorLogs {
        std::function<void(int code, const std::string& message)> http;
        std::function<void(const std::string& message)> json;
        std::function<void(const std::string& message)> other;
    };
    using Handler = std::function<IvraWebResult(web::http::http_response&)>;

    // Builds the client and the request (time-out, CA file, "Authorization" while a token is held,
    // "User-Agent"), sends it, runs the handler on the answer; every failure becomes IWR_NET_ERROR with
    // the operation's lines. An URL that is not an https address of the account service is refused.
    static IvraWebResult Run(IvraWebManager& manager, const web::http::method& method, const std::wstring& url,
                             const std::optional<web::json::value>& body, const Handler& handler,
                             const ErrorLogs& logs);
    // The same, abandoned (as an HTTP failure) when the token is cancelled.
    static IvraWebResult Run(IvraWebManager& manager, const web::http::method& method, const std::wstring& url,
                             const std::optional<web::json::value>& body, const Handler& handler,
                             const ErrorLogs& logs, const pplx::cancellation_token& cancel);
    // A sign-in or token-check reply: on 200 its tokens are the manager's (IWR_OK); otherwise the result its
    // status means, otherStatus for one without a meaning of its own.
    static IvraWebResult TakeTokenReply(IvraWebManager& manager, web::http::http_response& response,
                                        IvraWebResult otherStatus);
};
