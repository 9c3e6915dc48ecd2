// Result codes, service environments and host feature bits of the web services.
#pragma once

#include <cstdint>

// The result of every web-service operation that can fail.
enum IvraWebResult : int32_t {
    IWR_OK = 1,
    IWR_BAD_PARAMETER = 2,
    IWR_NOT_SIGNED_IN = 3,
    IWR_BAD_LOGIN = 4,
    IWR_LOCKED_LOGIN = 5,
    IWR_NET_ERROR = 6,
    IWR_OTHER_ERROR = 7,
    IWR_PROXY_REQUEST_WAITING = 8,
    IWR_RELAY_REQUEST_WAITING = 9,
    IWR_NOT_FOUND = 10,
};

// The set of service hosts in use; -1 until the controller sets it, other values read as "UNKNOWN".
using IvraServerEnvironment = int32_t;
inline constexpr IvraServerEnvironment IVRA_ENV_UNSET = -1;
inline constexpr IvraServerEnvironment IVRA_ENV_PRODUCTION = 0;
inline constexpr IvraServerEnvironment IVRA_ENV_STAGING = 1;
inline constexpr IvraServerEnvironment IVRA_ENV_SANDBOX = 2;
inline constexpr IvraServerEnvironment IVRA_ENV_LOCAL = 3;

// Host feature bits published with this PC.
inline constexpr uint32_t IWA_FEATURE_LISTEN_FOR_PROXY = 0x01;
inline constexpr uint32_t IWA_FEATURE_LISTEN_FOR_RELAY = 0x02;
inline constexpr uint32_t IWA_FEATURE_SUPPORTS_UDP = 0x04;

// The web code's millisecond clock: monotonic, arbitrary origin.
int64_t IvraWebClockMs();
