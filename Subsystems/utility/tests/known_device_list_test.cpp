#include "Subsystems/utility/KnownDeviceList.h"
#include "Subsystems/utility/tests/known_device_list_test_access.h"

#include "Subsystems/utility/tests/test_support.h"

#include <QDataStream>
#include <QFile>
#include <csignal>
#include <thread>

namespace {

class KnownDeviceListTest : public IvraTest::TempRootTest {
protected:
    void TearDown() override {
        KnownDeviceListTestAccess::SetWriteHook(nullptr);
        IvraTest::TempRootTest::TearDown();
    }
    std::string FilePath() const { return m_root + "/AppData/Local/Zaltor/Ivra Display/dlist.dat"; }
    // Writes a list file by hand: the count, then the given entries' texts.
    void WriteFile(qint32 count, const std::vector<KnownDeviceList::Entry>& entries, int cutBytes = 0) {
        std::filesystem::create_directories(m_root + "/AppData/Local/Zaltor/Ivra Display");
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(17);
        out << count;
        for (const auto& e : entries) out << e.uuid << e.second << e.third;
        bytes.chop(cutBytes);
        QFile f(QString::fromStdString(FilePath()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static std::vector<QString> Uuids(const KnownDeviceList& list) {
        std::vector<QString> out;
        for (const auto& e : list.entries()) out.push_back(e.uuid);
        return out;
    }
};

TEST_F(KnownDeviceListTest, FileFormatRoundTrip) {
    {
        KnownDeviceList list;
        EXPECT_EQ(list.filePath(), FilePath());
        EXPECT_TRUE(list.entries().empty());
        list.addDevice("u1", "s1", "t1");
        list.addDevice("u2", "s2", "t2");
        list.addDevice("u1", "other", "other");  // an existing entry is not changed
    }
    QFile f(QString::fromStdString(FilePath()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // Big-endian count 2, then "u1" as a byte length and UTF-16 code units.
    EXPECT_EQ(bytes.left(12).toHex(), QByteArray("000000020000000400750031"));
    KnownDeviceList again;
    ASSERT_EQ(again.entries().size(), 2u);
    EXPECT_EQ(again.entries()[0].second, "s1");
    EXPECT_EQ(again.findDevice("u2", "s2"), "t2");
    EXPECT_EQ(again.findDevice("nope", "s"), "");
    EXPECT_NE(TakeLog().find("utils]: KnownDeviceList::writeDeviceFile"), std::string::npos);
}

TEST_F(KnownDeviceListTest, DamagedFilesLoadWhatPrecedesTheDamage) {
    const std::vector<KnownDeviceList::Entry> two = {{"a", "1", "x"}, {"b", "2", "y"}};
    struct Case {
        const char* what;
        qint32 count;
        std::vector<KnownDeviceList::Entry> entries;
        int cut;
        size_t loaded;
    } cases[] = {
        {"count 3, two entries", 3, two, 0, 2},
        {"last text cut short", 2, two, 1, 1},
        {"count 0", 0, two, 0, 0},
        {"negative count", -1, two, 0, 0},
        {"only part of the count", 2, {}, 2, 0},
    };
    for (const Case& c : cases) {
        WriteFile(c.count, c.entries, c.cut);
        KnownDeviceList list;
        EXPECT_EQ(list.entries().size(), c.loaded) << c.what;
    }
}

TEST_F(KnownDeviceListTest, RemoveKeepsOrderAndUnknownLeavesTheFileAlone) {
    WriteFile(3, {{"a", "1", "x"}, {"b", "2", "y"}, {"c", "3", "z"}});
    const auto before = std::filesystem::last_write_time(FilePath());
    KnownDeviceList list;
    EXPECT_FALSE(list.removeDevice("zzz"));
    EXPECT_EQ(std::filesystem::last_write_time(FilePath()), before);
    EXPECT_EQ(TakeLog().find("writeDeviceFile"), std::string::npos);
    EXPECT_TRUE(list.removeDevice("b"));
    EXPECT_EQ(Uuids(list), (std::vector<QString>{"a", "c"}));
    KnownDeviceList reloaded;
    EXPECT_EQ(Uuids(reloaded), (std::vector<QString>{"a", "c"}));
    QFile f(QString::fromStdString(FilePath()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.read(4).toHex(), QByteArray("00000002"));
}

TEST_F(KnownDeviceListTest, FindRefreshesTheSecondText) {
    KnownDeviceList list;
    list.addDevice("u", "old", "third");
    EXPECT_EQ(list.findDevice("u", "new"), "third");
    KnownDeviceList reloaded;
    EXPECT_EQ(reloaded.entries()[0].second, "new");
}

TEST_F(KnownDeviceListTest, CrashWhileWritingKeepsThePreviousFile) {
    WriteFile(3, {{"a", "1", "x"}, {"b", "2", "y"}, {"c", "3", "z"}});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        KnownDeviceListTestAccess::SetWriteHook([] { raise(SIGKILL); });  // dies with half a file written
        KnownDeviceList list;
        list.removeDevice("a");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    KnownDeviceListTestAccess::SetWriteHook(nullptr);
    KnownDeviceList list;
    EXPECT_EQ(Uuids(list), (std::vector<QString>{"a", "b", "c"}));
}

TEST_F(KnownDeviceListTest, ConcurrentRemovalsAreSerialised) {
    KnownDeviceList list;
    for (int i = 0; i < 40; ++i) list.addDevice(QString("d%1").arg(i), "s", "t");
    std::vector<std::thread> threads;
    std::atomic<int> removed{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&list, &removed] {
            for (int i = 0; i < 40; ++i) {
                if (list.removeDevice(QString("d%1").arg(i))) ++removed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(removed.load(), 40);  // each entry removed exactly once
    EXPECT_TRUE(list.entries().empty());
    KnownDeviceList reloaded;
    EXPECT_TRUE(reloaded.entries().empty());
}

TEST_F(KnownDeviceListTest, SystemKeepsItsListInProgramData) {
    if (geteuid() != 0) GTEST_SKIP() << "the service identity needs root";
    setenv("IVRA_SERVICE_IDENTITY", "LocalSystem", 1);
    Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
    KnownDeviceList list;
    EXPECT_EQ(list.filePath(), m_root + "/ProgramData/Zaltor/Ivra Display/dlist.dat");
}

}  // namespace
