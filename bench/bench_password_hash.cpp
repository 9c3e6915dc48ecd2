// Time of one account-password hash, in process and by the openssl command line on the same
// parameters (the command's time includes starting the process, a few milliseconds).
#include "Subsystems/utility/IvraPasswordHash.h"

#include "Subsystems/utility/tests/openssl_cli.h"

#include <benchmark/benchmark.h>

namespace {

void BM_HashAccountPassword(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(HashAccountPassword("correct horse battery staple"));
}
BENCHMARK(BM_HashAccountPassword)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_OpenSslKdfCommand(benchmark::State& state) {
    std::string key;
    for (auto _ : state) {
        if (!IvraTest::OpenSslPbkdf2("correct horse battery staple", IVRA_ACCOUNT_PASSWORD_SALT,
                                     kAccountPasswordIterations, int(kAccountPasswordHashBytes), &key)) {
            state.SkipWithError("openssl kdf failed");
            return;
        }
    }
}
BENCHMARK(BM_OpenSslKdfCommand)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
