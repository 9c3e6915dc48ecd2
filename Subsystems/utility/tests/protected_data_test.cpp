#include "Subsystems/utility/Ivra_ProtectedData.h"

#include "Subsystems/utility/tests/test_support.h"

#include <QByteArray>

namespace {

using ProtectedDataTest = IvraTest::TempRootTest;

TEST_F(ProtectedDataTest, RoundTripGivesBackTheSameBytes) {
    for (const std::string& text : {std::string("hunter2"), std::string("a\0b\0", 4), std::string(),
                                    std::string(5000, '\x80')}) {
        const std::string sealed = ProtectString(text);
        ASSERT_FALSE(sealed.empty());
        // Plain Base64 with padding: safe in an INI file.
        EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(sealed.size() % 4, 0u);
        EXPECT_EQ(sealed.find(text.empty() ? "\x01" : text), std::string::npos);
        std::string out = "stale";
        ASSERT_TRUE(UnprotectString(sealed, out));
        EXPECT_EQ(out, text);
    }
}

TEST_F(ProtectedDataTest, EmptyTamperedAndForeignTextsFail) {
    std::string out = "stale";
    EXPECT_FALSE(UnprotectString("", out));
    EXPECT_EQ(out, "");
    std::string log = TakeLog();
    EXPECT_NE(log.find("utils]: returning due to invalid length: 0"), std::string::npos) << log;

    const std::string sealed = ProtectString("token");
    QByteArray blob = QByteArray::fromBase64(QByteArray::fromStdString(sealed));
    blob[blob.size() - 1] = char(blob[blob.size() - 1] ^ 0x40);
    out = "stale";
    EXPECT_FALSE(UnprotectString(blob.toBase64().toStdString(), out));
    EXPECT_EQ(out, "");

    // Sealed under another user's key (another key store).
    const std::string other = m_dir + "/other";
    std::filesystem::create_directories(other);
    setenv("IVRA_ROOT", other.c_str(), 1);
    EXPECT_FALSE(UnprotectString(sealed, out));
    setenv("IVRA_ROOT", m_root.c_str(), 1);
    EXPECT_TRUE(UnprotectString(sealed, out));
    EXPECT_EQ(out, "token");

    log = TakeLog();
    EXPECT_EQ(Count(log, "Error decrypting data. Return value = 0"), 2u) << log;
}

}  // namespace
