#include "IvraDisplayQt/IvraUriScheme.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace IvraMain;

namespace {

TEST(UriScheme, TheEntryQuotesTheProgramAndHandlesTheScheme) {
    const std::string e = UriHandlerEntry("ivra", "Ivra Display launch", "/opt/my \"ivra\"/$bin\\ivra", "/opt/i.png");
    EXPECT_NE(e.find("Exec=\"/opt/my \\\\\"ivra\\\\\"/\\\\$bin\\\\\\\\ivra\" %u\n"), std::string::npos) << e;
    EXPECT_NE(e.find("MimeType=x-scheme-handler/ivra;\n"), std::string::npos);
    EXPECT_NE(e.find("Name=Ivra Display launch\n"), std::string::npos);
    // A line break in a value cannot add a key.
    const std::string injected = UriHandlerEntry("ivra", "x\nExec=/bin/evil", "/p", "");
    EXPECT_EQ(injected.find("\nExec=/bin/evil"), std::string::npos);
}

// Registered into private XDG folders and asked back through xdg-mime.
TEST(UriScheme, RegisteredAsTheDefaultHandler) {
    if (access("/usr/bin/xdg-mime", X_OK) != 0) GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
    char data[] = "/tmp/ivra-xdgdata-XXXXXX";
    char config[] = "/tmp/ivra-xdgconf-XXXXXX";
    ASSERT_TRUE(mkdtemp(data) && mkdtemp(config));
    setenv("XDG_DATA_HOME", data, 1);
    setenv("XDG_CONFIG_HOME", config, 1);
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    EXPECT_TRUE(RegisterURI(false, "ivra", "Ivra Display launch", "/usr/bin/ivra", "/usr/bin/ivra"));
    std::ifstream entry(std::string(data) + "/applications/" + UriHandlerEntryName("ivra"));
    std::stringstream text;
    text << entry.rdbuf();
    EXPECT_EQ(text.str(), UriHandlerEntry("ivra", "Ivra Display launch", "/usr/bin/ivra", "/usr/bin/ivra"));
    QProcess query;
    query.start(QStringLiteral("/usr/bin/xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/ivra")});
    ASSERT_TRUE(query.waitForFinished(10000));
    EXPECT_EQ(query.readAllStandardOutput().trimmed().toStdString(), UriHandlerEntryName("ivra"));
    EXPECT_FALSE(RegisterURI(false, "iv ra;x", "d", "/usr/bin/ivra", "")) << "a prefix that is not a scheme name";
    // Another handler took the scheme: the next start makes ours the default again.
    std::ofstream(std::string(config) + "/mimeapps.list") << "[Default Applications]\nx-scheme-handler/ivra=other.desktop\n";
    EXPECT_TRUE(RegisterURI(false, "ivra", "Ivra Display launch", "/usr/bin/ivra", "/usr/bin/ivra"));
    QProcess again;
    again.start(QStringLiteral("/usr/bin/xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/ivra")});
    ASSERT_TRUE(again.waitForFinished(10000));
    EXPECT_EQ(again.readAllStandardOutput().trimmed().toStdString(), UriHandlerEntryName("ivra"));
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    const std::string cmd = std::string("rm -rf '") + data + "' '" + config + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
