#include "Platform/paths/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Platform::paths;

namespace {

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-pathstest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("IVRA_ROOT");
        unsetenv("IVRA_RUNTIME_DIR");
    }
    std::string m_dir;
};

TEST_F(PathsTest, FoldersFollowTheRoots) {
    setenv("IVRA_ROOT", (m_dir + "/root/").c_str(), 1);
    EXPECT_EQ(Root(), m_dir + "/root");
    EXPECT_EQ(ProgramData(), m_dir + "/root/ProgramData");
    EXPECT_EQ(RoamingAppData(), m_dir + "/root/AppData/Roaming");
    EXPECT_EQ(PublicDocuments(), m_dir + "/root/Public/Documents");
    const std::string tmp = TempFolder();
    EXPECT_EQ(tmp.back(), '/');
    EXPECT_TRUE(MakeFolders(ProgramData() + "/Ivra"));
    struct stat st;
    EXPECT_EQ(stat((ProgramData() + "/Ivra").c_str(), &st), 0);
}

TEST_F(PathsTest, RuntimeFolderIsPrivate) {
    const std::string run = m_dir + "/run";
    setenv("IVRA_RUNTIME_DIR", run.c_str(), 1);
    EXPECT_EQ(RuntimeDir(), run);
    struct stat st;
    ASSERT_EQ(stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder that others may enter is closed before use.
    const std::string open = m_dir + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    setenv("IVRA_RUNTIME_DIR", open.c_str(), 1);
    EXPECT_EQ(RuntimeDir(), open);
    ASSERT_EQ(stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link planted in its place is not used.
    const std::string link = m_dir + "/link";
    ASSERT_EQ(symlink(run.c_str(), link.c_str()), 0);
    setenv("IVRA_RUNTIME_DIR", link.c_str(), 1);
    EXPECT_NE(RuntimeDir(), link);
}

TEST_F(PathsTest, ProtectedPathsAreThoseOnlyRootAndTheUserCanChange) {
    // m_dir is a private folder of ours below the sticky /tmp.
    const std::string sub = m_dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    auto file = [&](const std::string& path, mode_t mode) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    file(sub + "/ok", 0755);
    file(sub + "/group-writable", 0775);
    file(sub + "/world-writable", 0757);
    const std::string open = m_dir + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    file(open + "/inside", 0755);
    const std::string sticky = m_dir + "/sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    file(sticky + "/inside", 0755);
    ASSERT_EQ(symlink((open + "/inside").c_str(), (sub + "/link-to-open").c_str()), 0);
    ASSERT_EQ(symlink((sub + "/ok").c_str(), (open + "/link-to-ok").c_str()), 0);

    struct Case {
        std::string path;
        bool is;
    } cases[] = {
        {sub + "/ok", true},
        {sub, true},
        {sub + "/group-writable", false},
        {sub + "/world-writable", false},
        {open + "/inside", false},
        {open, false},
        // A sticky folder open to all only protects its entries when it is root's own.
        {sticky + "/inside", geteuid() == 0},
        // Links are followed to what they name.
        {sub + "/link-to-open", false},
        {open + "/link-to-ok", true},
        {sub + "/missing", false},
        {"sub/ok", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(IsProtectedPath(c.path, &reason), c.is) << c.path;
        EXPECT_EQ(reason.empty(), c.is) << c.path << ": " << reason;
    }
    if (geteuid() == 0) {
        // Another user's file, or a folder of theirs on the way, is not ours to trust.
        file(sub + "/theirs", 0755);
        ASSERT_EQ(chown((sub + "/theirs").c_str(), 4321, 4321), 0);
        EXPECT_FALSE(IsProtectedPath(sub + "/theirs"));
        ASSERT_EQ(chown(sub.c_str(), 4321, 4321), 0);
        EXPECT_FALSE(IsProtectedPath(sub + "/ok"));
        ASSERT_EQ(chown(sub.c_str(), 0, 0), 0);
    }
}

TEST_F(PathsTest, ExecutableLocation) {
    EXPECT_FALSE(ExecutablePath().empty());
    EXPECT_EQ(ExecutablePath().rfind(ExecutableFolder() + "/", 0), 0u);
}

}  // namespace
