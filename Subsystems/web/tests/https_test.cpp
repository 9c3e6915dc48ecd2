// The HTTPS connections under the manager, against the test account service: many new managers and
// connections read the trust store once and kept connections are used again, a rewritten CA file is read anew, an untrusted service
// stays refused on a resumed path, and a cancelled request ends at once.
#include "Subsystems/web/tests/web_fixture.h"

#include "Platform/https/https.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <pplx/pplxtasks.h>

using namespace IvraTest;

class HttpsTest : public WebTest {};

TEST_F(HttpsTest, NewManagersShareTheTrustStoreAndResumeTheSession) {
    StartService();
    const uint64_t before = Platform::https::TrustStoreLoads();
    for (int i = 0; i < 10; ++i) {
        auto m = MakeManager();
        m->SetUserCredentials(Utf8ToWide(kEmail), Utf8ToWide(kPassword));
        ASSERT_EQ(m->SignIn(), IWR_OK) << i;
    }
    // This CA file (the system's store with it) was read for the first manager alone.
    EXPECT_EQ(Platform::https::TrustStoreLoads() - before, 1u);

    // New connections of new origins; each kept one answers the next request without a new handshake.
    for (int i = 0; i < 5; ++i) {
        auto origin = Platform::https::Origin::Make("localhost", m_service->Port(), m_cert, 5000);
        auto c = origin->Acquire();
        Platform::https::Request get{"GET", "/v2/windows", {}, {}, {}};
        Platform::https::Response answer;
        std::string error;
        ASSERT_TRUE(c->Send(get, answer, error)) << error;
        EXPECT_GT(answer.status, 0);
        origin->Release(c, true);
        auto again = origin->Acquire();
        EXPECT_EQ(again, c);
        ASSERT_TRUE(again->Send(get, answer, error)) << error;
    }
    EXPECT_EQ(Platform::https::TrustStoreLoads() - before, 1u);
}

TEST_F(HttpsTest, ARewrittenCaFileIsReadAnewAndAnUntrustedServiceStaysRefused) {
    StartService();
    auto m = MakeManager(5);
    m->SetUserCredentials(Utf8ToWide(kEmail), Utf8ToWide(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    // The same path now names another certificate: the service is no longer trusted, whatever session
    // the process holds for it.
    std::filesystem::create_directories(m_dir + "/other");
    std::string otherCert, otherKey;
    ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir + "/other", &otherCert, &otherKey));
    const std::string trusted = m_dir + "/trusted.pem";
    std::filesystem::copy_file(otherCert, trusted);
    auto m2 = MakeManager(5);
    m2->SetTrustedCAFile(trusted);
    m2->SetUserCredentials(Utf8ToWide(kEmail), Utf8ToWide(kPassword));
    const size_t requests = m_service->Requests().size();
    EXPECT_EQ(m2->SignIn(), IWR_NET_ERROR);
    EXPECT_EQ(m_service->Requests().size(), requests);
    std::filesystem::copy_file(m_cert, trusted, std::filesystem::copy_options::overwrite_existing);
    auto m3 = MakeManager(5);
    m3->SetTrustedCAFile(trusted);
    m3->SetUserCredentials(Utf8ToWide(kEmail), Utf8ToWide(kPassword));
    EXPECT_EQ(m3->SignIn(), IWR_OK);
}

TEST_F(HttpsTest, AnAbortedConnectionFailsAtOnce) {
    StartService();
    auto origin = Platform::https::Origin::Make("localhost", m_service->Port(), m_cert, 20000);
    auto c = origin->Acquire();
    c->Abort();
    Platform::https::Request get{"GET", "/v2/windows", {}, {}, {}};
    Platform::https::Response answer;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->Send(get, answer, error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(error.empty());
    origin->Release(c, true);
    EXPECT_NE(origin->Acquire(), c);  // an aborted connection is not kept
}
