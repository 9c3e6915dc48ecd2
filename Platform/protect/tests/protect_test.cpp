#include "Platform/protect/protect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ProtectTest : public ::testing::Test {
protected:
    void SetUp() override { m_root = MakeRoot(); }
    void TearDown() override {
        for (const std::string& r : m_roots) std::filesystem::remove_all(r);
        unsetenv("IVRA_ROOT");
    }
    std::string MakeRoot() {
        char tmpl[] = "/tmp/ivra-protect-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        m_roots.push_back(tmpl);
        setenv("IVRA_ROOT", tmpl, 1);
        return tmpl;
    }
    std::string m_root;
    std::vector<std::string> m_roots;
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(ProtectTest, RoundTripKeepsEveryByteAndKeyFileIsPrivate) {
    for (const std::string& text : {std::string(), std::string("secret"), std::string("a\0b\0c", 5),
                                    std::string(100000, '\xff')}) {
        std::vector<uint8_t> sealed, plain;
        ASSERT_TRUE(Platform::protect::Protect(Bytes(text), &sealed));
        EXPECT_EQ(sealed.size(), text.size() + 32);
        ASSERT_TRUE(Platform::protect::Unprotect(sealed, &plain));
        EXPECT_EQ(plain, Bytes(text));
    }
    struct stat st;
    ASSERT_EQ(stat(Platform::protect::KeyFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string folder = Platform::protect::KeyFilePath().substr(0, Platform::protect::KeyFilePath().rfind('/'));
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProtectTest, SameTextSealsDifferentlyEachTime) {
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(Platform::protect::Protect(Bytes("same"), &a));
    ASSERT_TRUE(Platform::protect::Protect(Bytes("same"), &b));
    EXPECT_NE(a, b);
}

TEST_F(ProtectTest, DamagedBlobsFail) {
    std::vector<uint8_t> sealed, plain;
    ASSERT_TRUE(Platform::protect::Protect(Bytes("account token"), &sealed));
    // Every single flipped byte (magic, IV, text, tag) must be caught.
    for (size_t i = 0; i < sealed.size(); ++i) {
        std::vector<uint8_t> bad = sealed;
        bad[i] ^= 0x01;
        plain = Bytes("stale");
        EXPECT_FALSE(Platform::protect::Unprotect(bad, &plain)) << "byte " << i;
        EXPECT_TRUE(plain.empty());
    }
    for (size_t cut : {size_t(0), size_t(3), size_t(31), sealed.size() - 1}) {
        std::vector<uint8_t> shortBlob(sealed.begin(), sealed.begin() + long(cut));
        EXPECT_FALSE(Platform::protect::Unprotect(shortBlob, &plain)) << "cut at " << cut;
    }
    std::vector<uint8_t> longer = sealed;
    longer.push_back(0);
    EXPECT_FALSE(Platform::protect::Unprotect(longer, &plain));
}

TEST_F(ProtectTest, AnotherUsersKeyCannotOpenTheBlob) {
    std::vector<uint8_t> sealed, plain;
    ASSERT_TRUE(Platform::protect::Protect(Bytes("password"), &sealed));
    MakeRoot();  // a different user's key store
    EXPECT_FALSE(Platform::protect::Unprotect(sealed, &plain));
    setenv("IVRA_ROOT", m_root.c_str(), 1);
    EXPECT_TRUE(Platform::protect::Unprotect(sealed, &plain));
    EXPECT_EQ(plain, Bytes("password"));
}

TEST_F(ProtectTest, KeyFileKeepsWorkingAcrossProcessesAndIsReusedNotReplaced) {
    std::vector<uint8_t> sealed, plain;
    ASSERT_TRUE(Platform::protect::Protect(Bytes("x"), &sealed));
    // A second process (forked) reads the same key file and opens the blob.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<uint8_t> p;
        _exit(Platform::protect::Unprotect(sealed, &p) && p == Bytes("x") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ProtectTest, KeyFileOfAnotherOwnerIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the key file away";
    std::vector<uint8_t> sealed;
    MakeRoot();
    const std::string path = Platform::protect::KeyFilePath();
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(std::string(32, 'k').data(), 1, 32, f);
    fclose(f);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(Platform::protect::Protect(Bytes("x"), &sealed));
}

}  // namespace
