#include "Platform/registry/registry.h"
#include "Platform/registry/tests/registry_test_access.h"

#include "Platform/process/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace reg = Platform::registry;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-registry-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        chmod(m_root.c_str(), 0755);  // other users may enter, as a real root folder allows
        setenv("IVRA_ROOT", m_root.c_str(), 1);
        m_machineId = m_root + "/machine-id";
        std::ofstream(m_machineId) << "3D1219C7c4c5404aaa1f6d2a48adfda4\n";
        reg::RegistryTestAccess::SetMachineIdFile(m_machineId);
    }
    void TearDown() override {
        reg::RegistryTestAccess::SetMachineIdFile("");
        std::filesystem::remove_all(m_root);
        unsetenv("IVRA_ROOT");
    }
    static std::vector<uint8_t> Utf16(const std::wstring& w, bool terminator = true) {
        std::vector<uint8_t> out;
        for (wchar_t c : w) {
            out.push_back(uint8_t(c));
            out.push_back(uint8_t(c >> 8));
        }
        if (terminator) out.insert(out.end(), {0, 0});
        return out;
    }
    // Runs fn as an unprivileged user (a forked child when we are root) and returns its result.
    static int AsOtherUser(const std::function<int()>& fn) { return RunAsOtherUser(fn); }
    std::string m_root, m_machineId;
};

TEST_F(RegistryTest, OpenMissingKeyAndValue) {
    reg::Key key;
    EXPECT_EQ(key.Open(reg::Root::LocalMachine, L"SOFTWARE\\Nobody", reg::Access::Read), reg::kFileNotFound);
    EXPECT_FALSE(key.IsOpen());
    ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, L"SOFTWARE\\Zaltor\\Ivra Display"), reg::kSuccess);
    ASSERT_EQ(key.Open(reg::Root::LocalMachine, L"SOFTWARE\\Zaltor\\Ivra Display", reg::Access::Read), reg::kSuccess);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(key.Query(L"RunAsService", &type, &data), reg::kFileNotFound);
    // Writing needs write access.
    EXPECT_EQ(key.Set(L"RunAsService", reg::kTypeDword, "\1\0\0\0", 4), reg::kAccessDenied);
}

TEST_F(RegistryTest, TypedValuesRoundTripWithCaseInsensitiveNames) {
    ASSERT_EQ(reg::CreateKey(reg::Root::CurrentUser, L"Software\\Zaltor\\Ivra Display"), reg::kSuccess);
    reg::Key w;
    ASSERT_EQ(w.Open(reg::Root::CurrentUser, L"software\\ZALTOR\\ivra display", reg::Access::Write), reg::kSuccess);
    const uint32_t dword = 0x01020304;
    std::vector<uint8_t> binary(600);
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = uint8_t(i * 7);
    ASSERT_EQ(w.Set(L"Count", reg::kTypeDword, &dword, 4), reg::kSuccess);
    ASSERT_EQ(w.Set(L"Blob", reg::kTypeBinary, binary.data(), binary.size()), reg::kSuccess);
    const auto text = Utf16(L"hello \u00e9\u4e2d");
    ASSERT_EQ(w.Set(L"Name", reg::kTypeString, text.data(), text.size()), reg::kSuccess);
    ASSERT_EQ(w.Set(L"", reg::kTypeString, text.data(), text.size()), reg::kSuccess);  // the default value
    // The same name in other letters replaces, it does not add.
    const uint32_t other = 7;
    ASSERT_EQ(w.Set(L"COUNT", reg::kTypeDword, &other, 4), reg::kSuccess);

    reg::Key r;
    ASSERT_EQ(r.Open(reg::Root::CurrentUser, L"Software\\Zaltor\\Ivra Display", reg::Access::Read), reg::kSuccess);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(r.Query(L"count", &type, &data), reg::kSuccess);
    EXPECT_EQ(type, reg::kTypeDword);
    EXPECT_EQ(data, std::vector<uint8_t>({7, 0, 0, 0}));
    ASSERT_EQ(r.Query(L"blob", &type, &data), reg::kSuccess);
    EXPECT_EQ(type, reg::kTypeBinary);
    EXPECT_EQ(data, binary);
    EXPECT_EQ(r.Query(L"blob", &type, &data, 512), reg::kMoreData);
    EXPECT_EQ(type, reg::kTypeBinary);
    ASSERT_EQ(r.Query(L"name", &type, &data), reg::kSuccess);
    EXPECT_EQ(type, reg::kTypeString);
    EXPECT_EQ(data, text);
    std::vector<reg::Value> values;
    ASSERT_EQ(r.Values(&values), reg::kSuccess);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].name, L"Count");  // the first spelling stays

    ASSERT_EQ(w.Delete(L"NAME"), reg::kSuccess);
    EXPECT_EQ(w.Delete(L"Name"), reg::kFileNotFound);
    EXPECT_EQ(r.Query(L"Name", &type, &data), reg::kFileNotFound);
}

TEST_F(RegistryTest, CurrentUserIsTheUsersHiveOfThisProcess) {
    ASSERT_EQ(reg::CreateKey(reg::Root::CurrentUser, L"Control Panel\\International"), reg::kSuccess);
    reg::Key w;
    ASSERT_EQ(w.Open(reg::Root::CurrentUser, L"Control Panel\\International", reg::Access::Write), reg::kSuccess);
    const auto text = Utf16(L"de-DE");
    ASSERT_EQ(w.Set(L"LocaleName", reg::kTypeString, text.data(), text.size()), reg::kSuccess);
    reg::Key r;
    const std::wstring sid = L"S-1-5-21-0-0-0-" + std::to_wstring(geteuid());
    ASSERT_EQ(r.Open(reg::Root::Users, sid + L"\\Control Panel\\International", reg::Access::Read), reg::kSuccess);
    std::vector<uint8_t> data;
    ASSERT_EQ(r.Query(L"LocaleName", nullptr, &data), reg::kSuccess);
    EXPECT_EQ(data, text);
    struct stat st;
    ASSERT_EQ(stat(reg::HiveFolder(reg::Root::CurrentUser).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // a user's hive is private
}

TEST_F(RegistryTest, SegmentsCannotLeaveTheHive) {
    for (const wchar_t* path : {L"..\\..\\escape", L".\\x", L"a/../../b", L"%2E%2E\\y"}) {
        EXPECT_EQ(reg::CreateKey(reg::Root::LocalMachine, path), reg::kSuccess) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(m_root + "/escape"));
    EXPECT_FALSE(std::filesystem::exists(m_root + "/registry/escape"));
    EXPECT_FALSE(std::filesystem::exists(m_root + "/b"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root)) {
        const std::string rel = entry.path().string().substr(m_root.size());
        EXPECT_EQ(rel.find("/.."), std::string::npos) << rel;
    }
    // The escaped names still work as key names, and stay apart.
    reg::Key k;
    EXPECT_EQ(k.Open(reg::Root::LocalMachine, L"..\\..\\escape", reg::Access::Write), reg::kSuccess);
    EXPECT_EQ(k.Open(reg::Root::LocalMachine, L"..\\..\\ESCAPE", reg::Access::Read), reg::kSuccess);
    EXPECT_EQ(k.Open(reg::Root::LocalMachine, L"%2E%2E\\escape", reg::Access::Read), reg::kFileNotFound);
    EXPECT_EQ(k.Open(reg::Root::LocalMachine, std::wstring(256, L'a'), reg::Access::Read), reg::kInvalidParameter);
}

TEST_F(RegistryTest, WritesReplaceTheFileAtomicallyAndDamageIsReported) {
    ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, L"SOFTWARE\\T"), reg::kSuccess);
    reg::Key w;
    ASSERT_EQ(w.Open(reg::Root::LocalMachine, L"SOFTWARE\\T", reg::Access::Write), reg::kSuccess);
    for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(w.Set(L"v" + std::to_wstring(i), reg::kTypeDword, &i, 4), reg::kSuccess);
    const std::string folder = reg::HiveFolder(reg::Root::LocalMachine) + "/software/t";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == ".values" || name == ".lock") << name;  // no temporary file is left behind
        ++files;
    }
    EXPECT_EQ(files, 2u);
    struct stat st;
    ASSERT_EQ(stat((folder + "/.values").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A values file cut short is a damaged hive, not an empty key.
    std::filesystem::resize_file(folder + "/.values", 30);
    uint32_t type;
    std::vector<uint8_t> data;
    EXPECT_EQ(w.Query(L"v0", &type, &data), reg::kBadDatabase);
    const uint32_t one = 1;
    EXPECT_EQ(w.Set(L"v0", reg::kTypeDword, &one, 4), reg::kBadDatabase);  // and not overwritten blindly
}

TEST_F(RegistryTest, MachineHiveIsWritableOnlyByItsOwner) {
    ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, L"SOFTWARE\\Zaltor\\Ivra Display"), reg::kSuccess);
    reg::Key w;
    ASSERT_EQ(w.Open(reg::Root::LocalMachine, L"SOFTWARE\\Zaltor\\Ivra Display", reg::Access::Write), reg::kSuccess);
    const uint32_t one = 1;
    ASSERT_EQ(w.Set(L"RunAsService", reg::kTypeDword, &one, 4), reg::kSuccess);
    if (geteuid() != 0) {
        chmod((reg::HiveFolder(reg::Root::LocalMachine) + "/software/zaltor/ivra display").c_str(), 0555);
    }
    const int result = AsOtherUser([] {
        reg::Key k;
        if (k.Open(reg::Root::LocalMachine, L"SOFTWARE\\Zaltor\\Ivra Display", reg::Access::Write) != reg::kAccessDenied) return 1;
        if (k.Open(reg::Root::LocalMachine, L"SOFTWARE\\Zaltor\\Ivra Display", reg::Access::Read) != reg::kSuccess) return 2;
        std::vector<uint8_t> data;
        if (k.Query(L"RunAsService", nullptr, &data) != reg::kSuccess || data.size() != 4 || data[0] != 1) return 3;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(RegistryTest, MachineGuidIsSeededOnceFromTheMachineId) {
    reg::Key k;
    ASSERT_EQ(k.Open(reg::Root::LocalMachine, L"SOFTWARE\\Microsoft\\Cryptography", reg::Access::Write), reg::kSuccess);
    std::vector<uint8_t> data;
    uint32_t type = 0;
    ASSERT_EQ(k.Query(L"MachineGuid", &type, &data), reg::kSuccess);
    EXPECT_EQ(type, reg::kTypeString);
    EXPECT_EQ(data, Utf16(L"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"));
    // Once the hive exists the seed is not written again, even when the value was removed.
    ASSERT_EQ(k.Delete(L"MachineGuid"), reg::kSuccess);
    reg::Key again;
    ASSERT_EQ(again.Open(reg::Root::LocalMachine, L"SOFTWARE\\Microsoft\\Cryptography", reg::Access::Read), reg::kSuccess);
    EXPECT_EQ(again.Query(L"MachineGuid", &type, &data), reg::kFileNotFound);
}

TEST_F(RegistryTest, NoMachineIdMeansNoMachineGuid) {
    reg::RegistryTestAccess::SetMachineIdFile(m_root + "/absent");
    reg::Key k;
    ASSERT_EQ(k.Open(reg::Root::LocalMachine, L"SOFTWARE\\Microsoft\\Cryptography", reg::Access::Read), reg::kSuccess);
    EXPECT_EQ(k.Query(L"MachineGuid", nullptr, nullptr), reg::kFileNotFound);
}

TEST_F(RegistryTest, ConcurrentWritersOfOneKeyLoseNothing) {
    ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, L"SOFTWARE\\C"), reg::kSuccess);
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            reg::Key k;
            if (k.Open(reg::Root::LocalMachine, L"SOFTWARE\\C", reg::Access::Write) != reg::kSuccess) _exit(1);
            for (uint32_t i = 0; i < 25; ++i) {
                if (k.Set(L"c" + std::to_wstring(c) + L"_" + std::to_wstring(i), reg::kTypeDword, &i, 4) != reg::kSuccess) _exit(2);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    reg::Key k;
    ASSERT_EQ(k.Open(reg::Root::LocalMachine, L"SOFTWARE\\C", reg::Access::Read), reg::kSuccess);
    std::vector<reg::Value> values;
    ASSERT_EQ(k.Values(&values), reg::kSuccess);
    EXPECT_EQ(values.size(), 100u);
}

}  // namespace

TEST_F(RegistryTest, SubkeysAreListedByName) {
    ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, L"DRIVERS\\Packages\\b.inf_x"), reg::kSuccess);
    ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, L"DRIVERS\\Packages\\A/odd%name"), reg::kSuccess);
    ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, L"DRIVERS\\Packages\\.dot"), reg::kSuccess);
    reg::Key k;
    ASSERT_EQ(k.Open(reg::Root::LocalMachine, L"drivers\\packages", reg::Access::Read), reg::kSuccess);
    std::vector<std::wstring> names;
    ASSERT_EQ(k.Subkeys(&names), reg::kSuccess);
    EXPECT_EQ(names, (std::vector<std::wstring>{L".dot", L"a/odd%name", L"b.inf_x"}));
    reg::Key leaf;
    ASSERT_EQ(leaf.Open(reg::Root::LocalMachine, L"DRIVERS\\Packages\\b.inf_x", reg::Access::Read), reg::kSuccess);
    ASSERT_EQ(leaf.Subkeys(&names), reg::kSuccess);
    EXPECT_TRUE(names.empty());
}

TEST(RegistryMultiString, EncodesAndDecodesAsTheSystemLaysItOut) {
    using Platform::registry::DataToMultiString;
    using Platform::registry::MultiStringToData;
    auto bytes = [](std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); };
    EXPECT_EQ(MultiStringToData({}), bytes({0, 0}));
    EXPECT_EQ(MultiStringToData({L"ab", L"c"}), bytes({'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0, 0}));
    // A character beyond the basic plane takes a surrogate pair.
    EXPECT_EQ(MultiStringToData({L"\U0001F600"}), bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0, 0, 0}));

    struct Case {
        std::vector<uint8_t> data;
        bool ok;
        std::vector<std::wstring> strings;
    } cases[] = {
        {bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), true, {L"a", L"b"}},
        {bytes({0, 0}), true, {}},
        {bytes({}), true, {}},
        // An empty string ends the list: what follows it is not read.
        {bytes({'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0}), true, {L"a"}},
        // A last string without its zero still counts.
        {bytes({'a', 0, 'b', 0}), true, {L"ab"}},
        {bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0, 0, 0}), true, {L"\U0001F600"}},
        {bytes({'a', 0, 0}), false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> out;
        EXPECT_EQ(DataToMultiString(c.data, &out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.strings);
        }
    }
}
