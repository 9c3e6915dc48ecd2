// Paint time per tick of the orientation cue's windows, and the CPU an overlay costs while it shows.
#include "Platform/windows/windows.h"
#include "Subsystems/utility/Ivra_GDITopMostWindow.h"
#include "Subsystems/utility/Ivra_PrivacyMode.h"
#include "Subsystems/utility/tests/gdi_test_access.h"
#include "Subsystems/utility/tests/privacy_mode_test_access.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace pw = Platform::windows;
using namespace Ivra::Utility::GDI;
using GDIAccess = GDITopMostWindowTestAccess;

namespace {

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void ConfigureBand(Ivra_GDITopMostWindow& w) {
    w.m_alpha = 128;
    w.SetBackgroundColor(0x614D40);
    w.SetHatch(pw::kHatchBackwardDiagonal, 0xFFFFFF);
    w.SetBorder(pw::kPenDash, 4, 0xFFFFFF);
}

std::vector<pw::Point> Arrow(int w, int h) {
    std::vector<pw::Point> points;
    for (pw::Point p : std::vector<pw::Point>{{0, 0}, {25, 50}, {0, 100}, {100, 50}}) {
        points.push_back({w / 2 + p.x - 50, h / 2 + p.y - 50});
    }
    return points;
}

// One tick of a window: paint its canvas and show it (band 300 x 1080, arrow 1200 x 1080).
void BM_CueWindowTick(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X display");
        return;
    }
    const bool band = state.range(0) == 0;
    const int width = band ? 300 : 1200, height = 1080;
    Ivra_GDITopMostWindow window;
    Ivra_GDIPolygon arrow(Arrow(width, height));
    arrow.SetPen(7, 8, 0xFFFFFF);
    arrow.SetFillColor(0x010101);
    arrow.m_velocityX = 15;
    arrow.m_rotateOnBounce = true;
    if (band) ConfigureBand(window);
    else window.AddObject(&arrow);
    window.Start(0, 0, width, height);  // runs the drawables; its own ticks run beside the measured ones
    GDIAccess::WaitForPaints(window, 1, 5000);
    pw::WindowOptions options;
    options.useAlpha = band;
    options.alpha = 128;
    auto shown = pw::OverlayWindow::Create(0, 0, width, height, options);
    pw::Canvas canvas(width, height);
    const GDIRect client{0, 0, width, height};
    for (auto _ : state) {
        if (!band) arrow.Move(client);
        GDIAccess::PaintInto(window, canvas);
        if (shown) shown->Present(canvas);
    }
    window.Stop();
    window.ClearObjects();
    state.SetLabel(band ? "band 300x1080" : "arrow 1200x1080");
}
BENCHMARK(BM_CueWindowTick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// CPU share of one core used while a static band window shows for a second (it repaints every 10 ms).
void BM_OverlayIdleCpu(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X display");
        return;
    }
    double share = 0;
    for (auto _ : state) {
        Ivra_GDITopMostWindow window;
        ConfigureBand(window);
        window.Start(0, 0, 300, 1080);
        GDIAccess::WaitForPaints(window, 1, 5000);
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        share = (ProcessCpuSeconds() - cpu0) / wall * 100.0;
        window.Stop();
    }
    state.counters["cpu_percent"] = share;
}
BENCHMARK(BM_OverlayIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU share while privacy mode is on and idle (one window thread, one watcher).
void BM_PrivacyScreenIdleCpu(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X display");
        return;
    }
    Ivra::Utility::ScriptedPrivacyModeNeighbours neighbours;
    Ivra::Utility::ScriptedPrivacyModeNeighbours::Answers answers;
    answers.isUserSystem = [] { return true; };
    neighbours.Set(answers);
    Ivra::Utility::IvraPrivacyMode mode(neighbours);
    mode.SetSetting(true);
    double share = 0;
    for (auto _ : state) {
        mode.Enable();
        Ivra::Utility::PrivacyModeTestAccess::WaitForState(
            mode, [](const auto& s) { return s.desktops.size() == 1; }, 5000);
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        share = (ProcessCpuSeconds() - cpu0) / wall * 100.0;
        mode.Disable();
    }
    state.counters["cpu_percent"] = share;
}
BENCHMARK(BM_PrivacyScreenIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
