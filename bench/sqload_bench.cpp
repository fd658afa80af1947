// Area loading benchmarks.
//
//   BM_PlainRead      open, size, allocate and read the data file of one large
//                     area (100,000 messages of about 1.5 KB): the floor.
//   BM_SqLoad         the same area through modes 1 and 2 and the unload;
//                     counters give its MB/s, the plain read's MB/s measured in
//                     the same iterations, their ratio, and "budget", the load
//                     time over 1.5 x read time + 0.5 us per message (at most 1
//                     meets the target).
//   BM_SqLoadGateway  BM_SqLoad with Headers rfc5536 and Charset UTF-8.
//   BM_SqLoadGateway500  an area of 500 messages (as each session of the
//                     16-session measure loads one) with Headers rfc5536,
//                     Charset UTF-8 and Commands rfc3977, sizes and overview
//                     lines included, as the server loads it.
//   BM_SqRefresh      the start-up pass over 1,000 small areas.
//   BM_JamLoad        the same 100,000 messages as a JAM area (each with a
//                     SEEN-BY and a PATH line, which the writer moves into
//                     subfields) through modes 1 and 2 and the unload, against
//                     a plain read of its .jhr, .jdt and .jdx in the same
//                     iterations ("ratio" is load time over read time).
//   BM_JamCount       mode 1 alone (index and headers, no texts) against a
//                     plain read of .jhr and .jdx.
//
// The bases are written once per run into a scratch directory, which becomes
// the current directory and is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfg.h"
#include "areas/snapshot.h"
#include "form/form.h"
#include "jamwrite.h"
#include "sqwrite.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBigMsgs = 100000;
constexpr int kSmallAreas = 1000;
constexpr int kSmallMsgs = 20;
constexpr int kMidMsgs = 500;

fs::path ScratchDir() {
  static fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "sqload_bench.XXXXXX").string();
    if (!mkdtemp(t.data())) {
      perror("mkdtemp");
      exit(1);
    }
    // Bases are named as a Squish configuration names them: upper-case
    // paths relative to the current directory, lower-case files on disk.
    fs::create_directory(fs::path(t) / "msgbase");
    if (chdir(t.c_str()) != 0) {
      perror("chdir");
      exit(1);
    }
    return fs::path(t);
  }();
  return dir;
}

// Deterministic echomail-like text of about `size` bytes, CR line ends.
std::string Text(uint32_t& seed, size_t size) {
  static const char* const kWords[] = {"the", "node", "echo", "mail", "packet", "tosser",
                                       "point", "system", "region", "net", "modem", "line",
                                       "reply", "message", "area", "origin", "board", "zone"};
  std::string t;
  t.reserve(size + 80);
  size_t line = 0;
  while (t.size() < size) {
    seed = seed * 1103515245u + 12345u;
    const char* w = kWords[(seed >> 16) % (sizeof kWords / sizeof kWords[0])];
    t += w;
    line += strlen(w) + 1;
    if (line > 70) {
      t += '\r';
      line = 0;
    } else {
      t += ' ';
    }
  }
  t += "\r--- bench\r * Origin: bench (2:5020/1)\r";
  return t;
}

std::vector<SqwMsg> Msgs(int n, size_t textsize, uint32_t seed) {
  std::vector<SqwMsg> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    SqwMsg& m = v[size_t(i)];
    m.from = "Sender " + std::to_string(seed % 97 + uint32_t(i) % 13);
    m.to = "All";
    m.subj = "Subject of message " + std::to_string(i + 1);
    m.datew = SqwDate(2005, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60);
    char serial[16];
    snprintf(serial, sizeof serial, "%08x", unsigned(i + 1));
    m.ctrl = SqwCtrl("2:5020/1", serial, {"PID: bench", "TZUTC: 0300"});
    m.text = Text(seed, textsize);
  }
  return v;
}

struct Table {
  Area_* areas = nullptr;
  int n = 0;
  void Use() const {
    pAreas = areas;
    NArTot = NAreas = n;
  }
};

// One area of n messages of about `size` bytes, written once into the
// scratch directory as msgbase/FILE and named NAME.
Table OneArea(const char* file, const char* name, const char* path, int n, size_t size,
              uint32_t seed) {
  fs::path base = ScratchDir() / "msgbase" / file;
  if (SqwWrite(base.string(), Msgs(n, size, seed)) != 0) {
    fprintf(stderr, "cannot write %s\n", base.c_str());
    exit(1);
  }
  Table r;
  r.n = 1;
  r.areas = new Area_[1];
  snprintf(r.areas[0].name, sizeof r.areas[0].name, "%s", name);
  snprintf(r.areas[0].path, sizeof r.areas[0].path, "%s", path);
  return r;
}

const Table& Big() {
  static Table t = OneArea("big", "BENCH.BIG", "MSGBASE/BIG", kBigMsgs, 1400, 1);
  return t;
}

const Table& Mid() {
  static Table t = OneArea("mid", "BENCH.MID", "MSGBASE/MID", kMidMsgs, 1400, 7);
  return t;
}

const Table& Small() {
  static Table t = [] {
    Table r;
    r.n = kSmallAreas;
    r.areas = new Area_[kSmallAreas];
    for (int i = 0; i < kSmallAreas; i++) {
      char name[16];
      snprintf(name, sizeof name, "s%04d", i);
      fs::path base = ScratchDir() / "msgbase" / name;
      if (SqwWrite(base.string(), Msgs(kSmallMsgs, 300, uint32_t(i))) != 0) {
        fprintf(stderr, "cannot write %s\n", base.c_str());
        exit(1);
      }
      snprintf(r.areas[i].name, sizeof r.areas[i].name, "BENCH.S%04d", i);
      snprintf(r.areas[i].path, sizeof r.areas[i].path, "MSGBASE/S%04d", i);
    }
    return r;
  }();
  return t;
}

const Table& BigJam() {
  static Table t = [] {
    fs::path base = ScratchDir() / "msgbase/bigjam";
    std::vector<JamwMsg> jm;
    for (const SqwMsg& m : Msgs(kBigMsgs, 1400, 1)) {
      JamwMsg j;
      j.from = m.from;
      j.to = m.to;
      j.subj = m.subj;
      j.datew = 1104537600u + uint32_t(jm.size()) * 60;
      j.ctrl = m.ctrl;
      j.text = m.text + "SEEN-BY: 5020/1 5020/52 5020/113 5030/115\r\x01PATH: 5020/1\r";
      jm.push_back(std::move(j));
    }
    if (JamwWrite(base.string(), jm) != 0) {
      fprintf(stderr, "cannot write %s\n", base.c_str());
      exit(1);
    }
    Table r;
    r.n = 1;
    r.areas = new Area_[1];
    snprintf(r.areas[0].name, sizeof r.areas[0].name, "BENCH.BIGJAM");
    snprintf(r.areas[0].path, sizeof r.areas[0].path, "MSGBASE/BIGJAM");
    r.areas[0].fmt = 'J';
    return r;
  }();
  return t;
}

// A plain read of the whole file into a fresh block, as a loader at best does.
size_t PlainRead(const char* name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  fstat(fd, &st);
  size_t n = size_t(st.st_size);
  char* buf = static_cast<char*>(malloc(n + 1));
  size_t got = 0;
  while (buf && got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  benchmark::DoNotOptimize(buf);
  free(buf);
  return got;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_PlainRead(benchmark::State& state) {
  Big();
  const std::string sqd = (ScratchDir() / "msgbase/big.sqd").string();
  size_t bytes = 0;
  for (auto _ : state) bytes += PlainRead(sqd.c_str());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void LoadBench(benchmark::State& state, const Table& t, const char* file) {
  t.Use();
  const std::string sqd = (ScratchDir() / file).string();
  double load_s = 0, read_s = 0;
  int64_t bytes = 0, msgs = 0;
  for (auto _ : state) {
    // The plain read of the same file, in the same iteration, untimed.
    state.PauseTiming();
    auto r0 = std::chrono::steady_clock::now();
    PlainRead(sqd.c_str());
    read_s += Seconds(std::chrono::steady_clock::now() - r0);
    state.ResumeTiming();

    auto l0 = std::chrono::steady_clock::now();
    if (SqLoad(0, 1) != 0 || SqLoad(0, 2) != 0) {
      state.SkipWithError("load failed");
      break;
    }
    bytes += t.areas[0].sqdsize.load();
    msgs += t.areas[0].nmes.load();
    SqLoad(0, 0);
    load_s += Seconds(std::chrono::steady_clock::now() - l0);
  }
  if (load_s <= 0 || read_s <= 0) return;
  const double it = double(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["load_MB/s"] = double(bytes) / load_s / 1e6;
  state.counters["read_MB/s"] = double(bytes) / read_s / 1e6;
  state.counters["ratio"] = load_s / read_s;
  state.counters["budget"] = (load_s / it) / (1.5 * read_s / it + 0.5e-6 * double(msgs) / it);
  state.counters["ns/msg"] = load_s / double(msgs) * 1e9;
}

void BM_SqLoad(benchmark::State& state) { LoadBench(state, Big(), "msgbase/big.sqd"); }
BENCHMARK(BM_SqLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same load building the gateway form: every header, its overview spans
// and the exact size of every body converted to UTF-8.
void BM_SqLoadGateway(benchmark::State& state) {
  HeadersMode = HDR_RFC5536;
  FormChoose();
  snprintf(CharsetN, sizeof CharsetN, "UTF-8");
  snprintf(HostN, sizeof HostN, "bench.example");
  LoadBench(state, Big(), "msgbase/big.sqd");
  CfgDefaults();
  FormChoose();
}
BENCHMARK(BM_SqLoadGateway)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What the full command set adds to a load under the gateway form (the
// server's hook, which lives in the command layer): sizes and overview lines.
void FullSetLoad(Area_& a) {
  TheForm().Sizes(a, ArtAt);
  BuildOverview(a, ArtAt);
}

// The settings of the 16-session measure's gateway server, and back.
void UseGatewayFullSet() {
  HeadersMode = HDR_RFC5536;
  CmdSet = CMDS_RFC3977;
  FormChoose();
  snprintf(CharsetN, sizeof CharsetN, "UTF-8");
  snprintf(HostN, sizeof HostN, "bench.example");
  SummaryHook = FullSetLoad;
}
void UseDefaults() {
  SummaryHook = nullptr;
  CfgDefaults();
  FormChoose();
}

void BM_SqLoadGateway500(benchmark::State& state) {
  UseGatewayFullSet();
  LoadBench(state, Mid(), "msgbase/mid.sqd");
  UseDefaults();
}
BENCHMARK(BM_SqLoadGateway500)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same build on several threads at once, each its own snapshot of the
// same base, as sessions that enter their groups together have them built:
// the time of one build when others run beside it (the machine's memory and
// caches are shared). The builds are freed one thread at a time, untimed.
// The settings change before the threads' common start and are put back
// after their common end (the loop's start and end wait for every thread).
void BM_SqBuildGateway500Side(benchmark::State& state) {
  static std::mutex freeing;
  const Table& t = Mid();
  if (state.thread_index() == 0) {
    UseGatewayFullSet();
    t.Use();
  }
  for (auto _ : state) {
    SqBuilt_ b;
    if (SqBuild(t.areas[0], &b) != 0 || !b.snap) {
      state.SkipWithError("build failed");
      break;
    }
    state.PauseTiming();
    {
      std::lock_guard<std::mutex> lk(freeing);
      SnapHold(b.snap);
      SnapDrop(b.snap);
    }
    state.ResumeTiming();
  }
  if (state.thread_index() == 0) UseDefaults();
}
BENCHMARK(BM_SqBuildGateway500Side)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8)
    ->Threads(16);

void BM_SqRefresh(benchmark::State& state) {
  const Table& t = Small();
  t.Use();
  // The spinner goes to standard output; keep it off the report.
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  for (auto _ : state) SqRefresh();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  for (int i = 0; i < t.n; i++)
    if (t.areas[i].avail.load() != 'U') state.SkipWithError("an area did not refresh");
  state.counters["areas/s"] =
      benchmark::Counter(double(state.iterations()) * t.n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqRefresh)->Unit(benchmark::kMillisecond);

// Modes 1 and 2 (texts) or mode 1 alone, against plain reads of the files
// the same work needs, measured in the same iterations.
void JamBench(benchmark::State& state, bool texts) {
  const Table& t = BigJam();
  t.Use();
  const fs::path b = ScratchDir() / "msgbase/bigjam";
  const std::string jhr = b.string() + ".jhr", jdt = b.string() + ".jdt", jdx = b.string() + ".jdx";
  double load_s = 0, read_s = 0;
  int64_t bytes = 0, msgs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto r0 = std::chrono::steady_clock::now();
    int64_t got = int64_t(PlainRead(jhr.c_str()) + PlainRead(jdx.c_str()));
    if (texts) got += int64_t(PlainRead(jdt.c_str()));
    read_s += Seconds(std::chrono::steady_clock::now() - r0);
    state.ResumeTiming();

    auto l0 = std::chrono::steady_clock::now();
    if (SqLoad(0, 1) != 0 || (texts && SqLoad(0, 2) != 0)) {
      state.SkipWithError("load failed");
      break;
    }
    bytes += got;
    msgs += t.areas[0].nmes.load();
    SqLoad(0, 0);
    load_s += Seconds(std::chrono::steady_clock::now() - l0);
  }
  if (load_s <= 0 || read_s <= 0) return;
  state.SetBytesProcessed(bytes);
  state.counters["load_MB/s"] = double(bytes) / load_s / 1e6;
  state.counters["read_MB/s"] = double(bytes) / read_s / 1e6;
  state.counters["ratio"] = load_s / read_s;
  state.counters["ns/msg"] = load_s / double(msgs) * 1e9;
}

void BM_JamLoad(benchmark::State& state) { JamBench(state, true); }
BENCHMARK(BM_JamLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JamCount(benchmark::State& state) { JamBench(state, false); }
BENCHMARK(BM_JamCount)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pAreas = nullptr;
  NArTot = NAreas = 0;
  std::error_code ec;
  fs::remove_all(ScratchDir(), ec);
  return 0;
}
