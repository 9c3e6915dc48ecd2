// Logger lines against plain fprintf, and the event-signalled queue against a mutex + condition queue.
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Queue.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string TempPath(const char* name) { return std::string("/tmp/ivra-bench-") + std::to_string(getpid()) + name; }

void BM_Fprintf(benchmark::State& state) {
    const std::string path = TempPath("-fprintf.log");
    FILE* f = fopen(path.c_str(), "w");
    int i = 0;
    for (auto _ : state) fprintf(f, "[12-00-00.000        bench]: frame %d sent in %d ms\n", ++i, 16);
    fclose(f);
    unlink(path.c_str());
}
BENCHMARK(BM_Fprintf);

void BM_LogLine(benchmark::State& state) {
    const bool enabled = state.range(0) != 0;
    const std::string path = TempPath("-log.log");
    log_enable_all_modules(true);
    log_start(std::wstring(path.begin(), path.end()).c_str(), enabled ? 1 : 0);
    static const Ivra::Logger::UnitLog s_log{L"bench"};
    int i = 0;
    for (auto _ : state) s_log.Normal("frame %d sent in %d ms", ++i, 16);
    log_stop();
    unlink(path.c_str());
    state.SetLabel(enabled ? "enabled" : "disabled (level 0)");
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1);

// A plain queue for comparison.
template <class T>
class CvQueue {
public:
    void Push(const T& v) {
        {
            std::lock_guard<std::mutex> l(m);
            q.push_back(v);
        }
        cv.notify_one();
    }
    bool Pop(T& out) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return !q.empty() || stop; });
        if (q.empty()) return false;
        out = q.front();
        q.pop_front();
        return true;
    }
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> q;
    bool stop = false;
};

constexpr int kItems = 100000;

void BM_QueueThroughput_Ivra(benchmark::State& state) {
    for (auto _ : state) {
        Platform::sync::Event stop(true, false);
        Ivra::Utility::Ivra_Queue<int> q;
        q.SetStopEvent(&stop);
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i) q.Push(i);
        });
        int v = 0;
        for (int i = 0; i < kItems; ++i) q.WaitAndPop(v);
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_QueueThroughput_Ivra)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueueThroughput_CondVar(benchmark::State& state) {
    for (auto _ : state) {
        CvQueue<int> q;
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i) q.Push(i);
        });
        int v = 0;
        for (int i = 0; i < kItems; ++i) q.Pop(v);
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_QueueThroughput_CondVar)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wake-up latency: one item bounced between two threads through two queues.
constexpr int kRounds = 10000;

void BM_QueuePingPong_Ivra(benchmark::State& state) {
    for (auto _ : state) {
        Platform::sync::Event stop(true, false);
        Ivra::Utility::Ivra_Queue<int> ping, pong;
        ping.SetStopEvent(&stop);
        pong.SetStopEvent(&stop);
        std::thread echo([&] {
            int v = 0;
            for (int i = 0; i < kRounds; ++i) {
                ping.WaitAndPop(v);
                pong.Push(v);
            }
        });
        int v = 0;
        for (int i = 0; i < kRounds; ++i) {
            ping.Push(i);
            pong.WaitAndPop(v);
        }
        echo.join();
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_QueuePingPong_Ivra)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueuePingPong_CondVar(benchmark::State& state) {
    for (auto _ : state) {
        CvQueue<int> ping, pong;
        std::thread echo([&] {
            int v = 0;
            for (int i = 0; i < kRounds; ++i) {
                ping.Pop(v);
                pong.Push(v);
            }
        });
        int v = 0;
        for (int i = 0; i < kRounds; ++i) {
            ping.Push(i);
            pong.Pop(v);
        }
        echo.join();
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_QueuePingPong_CondVar)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
