// The launcher's rules against a scripted system: the longest wait from the command line, the idle rule
// and its CPU samples, the program that runs already or starts meanwhile, the store installation's
// alias, and the message boxes of a missing or failing program.
#include "IvraLaunch/IvraLaunch.h"
#include "IvraLaunch/LinuxLauncherSystem.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

using namespace IvraLaunch;

namespace {

// A machine whose clock moves only when the launcher sleeps, and whose CPU load follows a script: each
// sample's load comes from the list (then 0 when it runs out), spread evenly over its five intervals.
class ScriptedSystem : public LauncherSystem {
public:
    bool IsProcessRunning(const std::string& name) override {
        checks.push_back(name);
        if (runningFromCheck && checks.size() >= runningFromCheck) return true;
        return false;
    }
    bool GetSystemTimes(SystemTimes* t) override {
        if (failReadings) return false;
        if (readingInSample == 0) {
            sampleLoad = loads.empty() ? 0.0 : loads.front();
            if (!loads.empty()) loads.pop_front();
            ++samples;
        }
        readingInSample = (readingInSample + 1) % kReadingsPerSample;
        *t = times;
        // Each interval: 1000 units of busy and idle time, of which the load's share is busy.
        const uint64_t busy = static_cast<uint64_t>(sampleLoad * 1000 + 0.5);
        times.user += busy;
        times.idle += 1000 - busy;
        times.kernel += 1000 - busy;
        return true;
    }
    void Sleep(uint32_t ms) override {
        now += ms;
        sleeps.push_back(ms);
    }
    uint64_t TickCount64() override { return now; }
    std::string ModuleFileName() override { return modulePath; }
    std::optional<std::string> GetEnv(const std::string& name) override {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::string LocalAppDataFolder() override { return localAppData; }
    bool FileExists(const std::string& path) override { return files.count(path) != 0; }
    bool Spawn(const std::string& path, const std::vector<std::string>& argv) override {
        spawned.push_back(path);
        spawnedArgs = argv;
        return spawnWorks;
    }
    void ShowMessageBox(const std::string& title, const std::string& text) override {
        boxes.push_back({title, text});
    }
    void Print(const std::string& text) override { printed += text; }

    std::deque<double> loads;
    bool failReadings = false;
    size_t runningFromCheck = 0;  // the program runs from this lookup on (0: never)
    std::string modulePath = "/opt/ivra/bin/ivra-launch";
    std::map<std::string, std::string> env;
    std::string localAppData = "/home/u/.config/ivra-root/AppData/Local";
    std::set<std::string> files = {"/opt/ivra/bin/ivra"};
    bool spawnWorks = true;

    std::vector<std::string> checks;
    uint64_t now = 1000000;
    std::vector<uint32_t> sleeps;
    int samples = 0;
    std::vector<std::string> spawned;
    std::vector<std::string> spawnedArgs;
    std::vector<std::pair<std::string, std::string>> boxes;
    std::string printed;

private:
    SystemTimes times;
    int readingInSample = 0;
    double sampleLoad = 0;
};

}  // namespace

TEST(Launcher, TheArgumentSetsTheLongestWait) {
    struct Case {
        const char* argument;
        long seconds;
        bool announced;
    } cases[] = {{"", 30, false},    {"1", 30, false},    {"0", 30, false},    {"abc", 30, false},
                 {"2", 2, true},     {"45", 45, true},    {"  45s", 45, true}, {"+7", 7, true},
                 {"30", 30, true},   {"-5", -5, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(Launcher::WaitSeconds(c.argument), c.seconds) << c.argument;
        ScriptedSystem system;
        system.loads.assign(100, 0.9);  // never idle: the whole wait passes
        Launcher launcher(system);
        EXPECT_EQ(launcher.launcherMain(c.argument), 0) << c.argument;
        EXPECT_EQ(system.printed.find("Time parameter:  " + std::to_string(c.seconds) + "\n") != std::string::npos,
                  c.announced)
            << c.argument;
        // Samples begin while the wait lasts, 2 s apart, and the one under way is finished.
        const long expectedSamples = c.seconds <= 0 ? 0 : (c.seconds * 1000 + 2599) / 2600;
        EXPECT_EQ(system.samples, expectedSamples) << c.argument;
    }
}

TEST(Launcher, SixIdleSamplesInARowEndTheWait) {
    ScriptedSystem system;
    system.loads = {0.1, 0.1, 0.25, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
    Launcher launcher(system);
    EXPECT_EQ(launcher.launcherMain(""), 0);
    EXPECT_EQ(system.samples, 9);
    EXPECT_NE(system.printed.find("Idle samples:  6\n"), std::string::npos);
    // A sample: 2 s apart, each six readings 100 ms apart.
    ASSERT_GE(system.sleeps.size(), 7u);
    EXPECT_EQ(std::vector<uint32_t>(system.sleeps.begin(), system.sleeps.begin() + 7),
              (std::vector<uint32_t>{2000, 100, 100, 100, 100, 100, 100}));
}

TEST(Launcher, CpuLoadIsTheMeanOfFiveIntervalsAndAFailedReadingIsBusy) {
    ScriptedSystem system;
    Launcher launcher(system);
    system.loads = {0.25};
    EXPECT_NEAR(launcher.getCpuLoad(), 0.25, 1e-9);
    system.loads = {0.0};
    EXPECT_NEAR(launcher.getCpuLoad(), 0.0, 1e-9);
    system.failReadings = true;
    EXPECT_EQ(launcher.getCpuLoad(), 1.0);

    // No time passed at all counts as busy.
    class Frozen : public ScriptedSystem {
        bool GetSystemTimes(SystemTimes* t) override {
            *t = SystemTimes{5, 10, 10};
            return true;
        }
    } frozen;
    Launcher idleLess(frozen);
    EXPECT_EQ(idleLess.getCpuLoad(), 1.0);
}

TEST(Launcher, ProcStatGivesIdleKernelAndUserTimes) {
    SystemTimes t;
    ASSERT_TRUE(ParseProcStat("cpu  100 20 30 400 50 6 7 8 0 0", &t));
    EXPECT_EQ(t.idle, 450u);
    EXPECT_EQ(t.kernel, 30u + 6 + 7 + 8 + 450);
    EXPECT_EQ(t.user, 120u);
    EXPECT_FALSE(ParseProcStat("cpu0 1 2 3 4", &t));
    EXPECT_FALSE(ParseProcStat("intr 1 2", &t));
    // The machine's own times read and move forward.
    LinuxLauncherSystem real;
    SystemTimes a, b;
    ASSERT_TRUE(real.GetSystemTimes(&a));
    real.Sleep(20);
    ASSERT_TRUE(real.GetSystemTimes(&b));
    EXPECT_GE(b.kernel + b.user, a.kernel + a.user);
}

TEST(Launcher, AProgramThatRunsAlreadyOrStartsDuringTheWaitIsNotStartedAgain) {
    {
        ScriptedSystem system;
        system.runningFromCheck = 1;
        Launcher launcher(system);
        EXPECT_EQ(launcher.launcherMain(""), 1);
        EXPECT_EQ(system.printed,
                  "Preparing to launch Ivra Display for Windows.\nIvra Display was already launched.\n");
        EXPECT_EQ(system.samples, 0);
    }
    {
        ScriptedSystem system;
        system.runningFromCheck = 2;  // it appears while the launcher waits
        Launcher launcher(system);
        EXPECT_EQ(launcher.launcherMain("2"), 1);
        EXPECT_NE(system.printed.find("Ivra Display is already running.\n"), std::string::npos);
        EXPECT_TRUE(system.spawned.empty());
        EXPECT_EQ(system.checks, (std::vector<std::string>{"ivra", "ivra"}));
    }
}

TEST(Launcher, StartsTheProgramBesideItWithTheMinimizedOption) {
    ScriptedSystem system;
    Launcher launcher(system);
    EXPECT_EQ(launcher.launcherMain("2"), 0);
    EXPECT_EQ(system.spawned, std::vector<std::string>{"/opt/ivra/bin/ivra"});
    EXPECT_EQ(system.spawnedArgs, (std::vector<std::string>{"/opt/ivra/bin/ivra", "/SHOW_MINIMIZED"}));
    EXPECT_EQ(system.printed,
              "Preparing to launch Ivra Display for Windows.\n"
              "Time parameter:  2\n"
              "Idle samples:  1\n"
              "Program directory:  '/opt/ivra/bin'\n"
              "Program file:  /opt/ivra/bin/ivra\n"
              "Launch program '/opt/ivra/bin/ivra' with args '/SHOW_MINIMIZED'\n"
              "Launch OK.\n");
    EXPECT_TRUE(system.boxes.empty());
}

TEST(Launcher, StoreInstallationsStartTheAliasInTheLocalApplicationData) {
    EXPECT_TRUE(Launcher::IsStorePath("C:\\Program Files\\WindowsApps\\Ivra\\IvraLaunch.exe"));
    EXPECT_TRUE(Launcher::IsStorePath("/opt/WindowsApps.Ivra/ivra-launch"));
    EXPECT_FALSE(Launcher::IsStorePath("C:\\WindowsApps\\IvraLaunch.exe"));
    EXPECT_FALSE(Launcher::IsStorePath("/WindowsApps/ivra-launch"));
    EXPECT_FALSE(Launcher::IsStorePath("/opt/windowsapps/ivra-launch"));
    EXPECT_FALSE(Launcher::IsStorePath("ivra-launch"));

    struct Case {
        const char* module;
        std::optional<std::string> forced;
        bool store;
    } cases[] = {
        {"/opt/WindowsApps/ivra/ivra-launch", std::nullopt, true},
        {"/opt/ivra/bin/ivra-launch", "1", true},
        {"/opt/ivra/bin/ivra-launch", "0", false},
        {"/opt/ivra/bin/ivra-launch", "-1", false},
        {"/opt/ivra/bin/ivra-launch", "yes", false},
        {"/opt/WindowsApps/ivra/ivra-launch", "0", true},
    };
    for (const Case& c : cases) {
        ScriptedSystem system;
        system.modulePath = c.module;
        if (c.forced) system.env["IVRA_FORCE_MSSTORE_MODE"] = *c.forced;
        const std::string alias = system.localAppData + "/Microsoft/WindowsApps/ivra";
        system.files = {alias, "/opt/ivra/bin/ivra", "/opt/WindowsApps/ivra/ivra"};
        Launcher launcher(system);
        EXPECT_EQ(launcher.launcherMain("2"), 0) << c.module;
        ASSERT_EQ(system.spawned.size(), 1u);
        EXPECT_EQ(system.spawned[0] == alias, c.store) << c.module << " " << c.forced.value_or("-");
        if (c.store) {
            EXPECT_NE(system.printed.find("Program was installed via Microsoft Store, so using alias folder path '" +
                                          system.localAppData + "'\n"),
                      std::string::npos);
        }
    }
    // No local application-data folder.
    ScriptedSystem system;
    system.env["IVRA_FORCE_MSSTORE_MODE"] = "1";
    system.localAppData.clear();
    Launcher launcher(system);
    EXPECT_EQ(launcher.launcherMain("2"), 1);
    EXPECT_NE(system.printed.find("SHGetFolderPath system call failed!  Unable to start.\n"), std::string::npos);
    EXPECT_TRUE(system.spawned.empty());
}

TEST(Launcher, AMissingOrFailingProgramIsToldInABox) {
    {
        ScriptedSystem system;
        system.files.clear();
        Launcher launcher(system);
        EXPECT_EQ(launcher.launcherMain("2"), 1);
        ASSERT_EQ(system.boxes.size(), 1u);
        EXPECT_EQ(system.boxes[0].first, "Ivra Display: Missing Program File");
        EXPECT_EQ(system.boxes[0].second,
                  "The program file '/opt/ivra/bin/ivra' could not be found.  This may indicate a damaged or "
                  "incomplete installation of the software.  You may need to uninstall and reinstall the Ivra "
                  "Display application.");
        EXPECT_NE(system.printed.find("Ivra Display program file was not found!  Exiting.\n"), std::string::npos);
        EXPECT_TRUE(system.spawned.empty());
    }
    {
        ScriptedSystem system;
        system.spawnWorks = false;
        Launcher launcher(system);
        EXPECT_EQ(launcher.launcherMain("2"), 1);
        ASSERT_EQ(system.boxes.size(), 1u);
        EXPECT_EQ(system.boxes[0].first, "Ivra Display: Launch Error");
        EXPECT_NE(system.boxes[0].second.find("' could not be launched.  "), std::string::npos);
        EXPECT_NE(system.printed.find("System failed spawning program.\nFailed launching Ivra Display application!  "
                                      "Exiting.\n"),
                  std::string::npos);
    }
    {
        // A launcher whose own path is no absolute one never starts a program found by name alone.
        ScriptedSystem system;
        system.modulePath = "ivra-launch";
        system.files = {"/ivra", "ivra"};
        Launcher launcher(system);
        EXPECT_EQ(launcher.launcherMain("2"), 1);
        EXPECT_TRUE(system.spawned.empty());
        ASSERT_EQ(system.boxes.size(), 1u);
    }
}
