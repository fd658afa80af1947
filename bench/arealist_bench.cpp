// Area list reading benchmarks.
//
//   BM_FidoVars   a fidoconfig of N "set" lines, each a new variable, then
//                 one EchoArea line per 100 variables naming two of them:
//                 the cost per line must stay flat as N grows (a rescan
//                 reads the whole list at every pass).
//
// The list is written once per size into a scratch directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/fidocfg.h"

namespace fs = std::filesystem;

namespace {

std::string WriteVars(int n) {
  static std::string dir;
  if (dir.empty()) {
    std::string t = (fs::temp_directory_path() / "orvex-bench-arealist-XXXXXX").string();
    if (!mkdtemp(t.data())) abort();
    dir = t;
    atexit([] { fs::remove_all(dir); });
  }
  const std::string name = dir + "/vars" + std::to_string(n) + ".cfg";
  std::ofstream o(name, std::ios::binary);
  for (int i = 0; i < n; ++i) {
    o << "set Var" << i << "=value" << i << "\n";
    if (i % 100 == 99) o << "EchoArea AREA." << i << " [var" << i << "]/[VAR" << i / 2 << "] -b Squish\n";
  }
  return name;
}

void BM_FidoVars(benchmark::State& st) {
  const int n = int(st.range(0));
  const std::string file = WriteVars(n);
  FidoList_ list;
  std::string err;
  for (auto _ : st) {
    if (ReadFidoConfig(file, &list, &err) != 0 || list.areas.size() != size_t(n / 100)) {
      st.SkipWithError(err.c_str());
      break;
    }
  }
  st.counters["lines/s"] =
      benchmark::Counter(double(n + n / 100), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FidoVars)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
