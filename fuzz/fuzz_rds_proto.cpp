// The protobuf payloads a peer sends: the clipboard messages, the frame statistics, the KMS start and its
// monitor lists, and the client settings. The first byte picks the message; the rest is its encoding. A
// parse never reads past the bytes, and a message that parsed encodes and parses again to the same bytes.
#include "fuzz/rds_fuzz_support.h"

#include "ClientSettings.pb.h"
#include "Clipboard.pb.h"
#include "FrameStats.pb.h"
#include "KMS.pb.h"

#include <memory>

using namespace rds_fuzz;

namespace {

template <typename M>
void RoundTrip(const uint8_t* b, size_t n) {
    M message;
    if (!message.ParseFromArray(b, int(n))) return;
    std::string once;
    RDS_FUZZ_CHECK(message.SerializeToString(&once));
    M again;
    RDS_FUZZ_CHECK(again.ParseFromString(once));
    std::string twice;
    RDS_FUZZ_CHECK(again.SerializeToString(&twice));
    RDS_FUZZ_CHECK(once == twice);
}

// The monitor lists of a KMS start reply, read the way a consumer must: only as far as every list goes.
void MonitorLists(const uint8_t* b, size_t n) {
    IvraKMSProto::StartKMSSessionResponse r;
    if (!r.ParseFromArray(b, int(n))) return;
    const int count = std::min({r.monitorid_size(), r.left_size(), r.right_size(), r.top_size(), r.bottom_size()});
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += int64_t(r.right(i)) - r.left(i) + int64_t(r.bottom(i)) - r.top(i);
    (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const std::vector<uint8_t> exact = Exact(data + 1, size - 1);
    static const uint8_t kNothing = 0;
    const uint8_t* b = exact.empty() ? &kNothing : exact.data();
    const size_t n = exact.size();
    switch (data[0] % 9) {
    case 0: RoundTrip<IvraClipboardProto::IvraClipboardData>(b, n); break;
    case 1: RoundTrip<IvraClipboardProto::IvraSupportedClipboardDataTypesRequest>(b, n); break;
    case 2: RoundTrip<IvraClipboardProto::IvraSupportedClipboardDataTypesResponse>(b, n); break;
    case 3: RoundTrip<IvraClipboardProto::IvraDisableClipboardData>(b, n); break;
    case 4: RoundTrip<IvraFrameStatsProto::FrameStatsResponse>(b, n); break;
    case 5: RoundTrip<IvraKMSProto::StartKMSSession>(b, n); break;
    case 6:
        RoundTrip<IvraKMSProto::StartKMSSessionResponse>(b, n);
        MonitorLists(b, n);
        break;
    case 7: RoundTrip<IvraKMSProto::HideCursorKMSRequest>(b, n); break;
    default: RoundTrip<IvraClientSettingsProto>(b, n); break;
    }
    return 0;
}
