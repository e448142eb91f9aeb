// The cost of one admission's password work: the scrypt derivation
// (N = 32768, r = 8, p = 1; 32 MiB) that the viewer does once or twice and the
// host once per attempt, and a whole Check of a right one-time proof.
#include <benchmark/benchmark.h>

#include "session/password.h"

namespace {

using namespace tazu;
using namespace tazu::session;

void Derive(benchmark::State& state) {
  Bytes salt = randomBytes(16);
  for (auto _ : state) benchmark::DoNotOptimize(derive("correct horse battery", salt));
}
BENCHMARK(Derive)->Unit(benchmark::kMillisecond);

void CheckOneTime(benchmark::State& state) {
  Passwords pw;
  Challenge ch = pw.Challenge();
  std::string b = Binding("sid", "AA:BB", "CC:DD");
  auto proofs = Proofs(pw.OneTime(), ch, b);
  for (auto _ : state) benchmark::DoNotOptimize(pw.Check(ch, b, proofs, "123456789", true));
}
BENCHMARK(CheckOneTime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
