// The message a later start of the program hands the running instance, as the running instance reads it:
// any bytes, whole and cut anywhere (the decision on a part may not differ from the decision on the whole),
// and any first argument through the later start's own encoding and back.
#include "IvraDisplayQt/app/SingleApplication.h"
#include "fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Received = SingleApplication::Received;

bool Same(const Received& a, const Received& b) {
    return a.state == b.state && a.consumed == b.consumed && a.authAnswer == b.authAnswer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4 * SingleApplication::kMaxMessageBytes) return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const Received whole = SingleApplication::ReadMessage(bytes);
    FUZZ_CHECK(whole.consumed >= 0 && whole.consumed <= qint64(size));
    FUZZ_CHECK(whole.state == Received::State::Complete ? whole.consumed >= 4 : whole.consumed == 0);
    if (!whole.authAnswer.isEmpty()) {
        FUZZ_CHECK(whole.state == Received::State::Complete);
        FUZZ_CHECK(whole.authAnswer.startsWith(QLatin1String(SingleApplication::kAuthAnswerPrefix)));
        FUZZ_CHECK(whole.authAnswer.size() * 2 + 4 <= SingleApplication::kMaxMessageBytes);
    }
    // What has arrived of it so far: not yet decided, or decided as the whole is.
    const int cut = size ? int(data[0] % (size + 1)) : 0;
    const Received part = SingleApplication::ReadMessage(bytes.left(cut));
    FUZZ_CHECK(part.state == Received::State::Incomplete || Same(part, whole));
    if (whole.state == Received::State::Complete)
        FUZZ_CHECK(Same(SingleApplication::ReadMessage(bytes.left(int(whole.consumed))), whole));

    // The input as a later start's first argument (a C string: up to its first NUL).
    const std::string argument(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const QString message = SingleApplication::MessageFor({"ivra", argument});
    if (message.size() * 2 + 4 <= SingleApplication::kMaxMessageBytes) {
        const QByteArray sent = SingleApplication::MessageBytes(message);
        const Received got = SingleApplication::ReadMessage(sent);
        FUZZ_CHECK(got.state == Received::State::Complete && got.consumed == sent.size());
        const bool answer = message.startsWith(QLatin1String(SingleApplication::kAuthAnswerPrefix));
        FUZZ_CHECK(got.authAnswer == (answer ? message : QString()));
    }
    return 0;
}
