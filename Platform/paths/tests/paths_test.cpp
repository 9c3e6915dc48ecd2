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

TEST_F(PathsTest, ExecutableLocation) {
    EXPECT_FALSE(ExecutablePath().empty());
    EXPECT_EQ(ExecutablePath().rfind(ExecutableFolder() + "/", 0), 0u);
}

}  // namespace
