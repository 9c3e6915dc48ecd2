// The browser's sign-in answer ("ivra://auth/success?..."), which any local program can launch: its checks
// against the pending sign-in's state value, then the text handed on and the session manager's reading of
// it. A taken answer must reach the session manager with exactly the fields that were checked, no answer
// may be taken while no sign-in is pending, and what the log shows of an answer never holds its token.
//
// Input: the launch text (UTF-8). The pending state value is fixed, so the seeds that carry it reach the
// field checks.
#include "IvraDisplayQt/account/IvraAccountSignIn.h"
#include "Subsystems/sessions/rdp/Ivra_RDPUser.h"
#include "fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
const std::string kState = "0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 20000) return 0;
    const QString answer = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size)).trimmed();
    IvraAccountSignIn::BrowserAnswer fields;
    const char* why = nullptr;
    const bool taken = IvraAccountSignIn::CheckBrowserAnswer(answer, kState, fields, why);
    FUZZ_CHECK(taken || why != nullptr);
    IvraAccountSignIn::BrowserAnswer none;
    FUZZ_CHECK(!IvraAccountSignIn::CheckBrowserAnswer(answer, std::string(), none, why));
    if (!taken) return 0;

    FUZZ_CHECK(!IvraAccountSignIn::LoggedPlace(answer).contains(fields.token));
    const QString forwarded = IvraAccountSignIn::ForwardedAnswer(fields);
    const Ivra_RDPUser::SignInAnswer read = Ivra_RDPUser::ReadSignInAnswer(forwarded.toStdString());
    FUZZ_CHECK(read.email == fields.email.toStdString());
    FUZZ_CHECK(read.token == fields.token.toStdString());
    FUZZ_CHECK(read.publicToken == fields.publicToken.toStdString());
    FUZZ_CHECK(read.hash == fields.key.toStdString());
    FUZZ_CHECK(read.verified == fields.emailVerified);
    return 0;
}
