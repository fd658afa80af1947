// msgidx_bench: the message-id index on a generated base, in process.
//
//   msgidx_bench DIR
//
// DIR holds a base made by gen_bench_base (squish.cfg and msgbase/). Reads
// the area list, runs the start-up pass over the areas, then builds the
// message-id index as the server does on its own thread, and prints the time
// of each step, the index's entries and bytes, and the growth of the
// process's resident memory over the build (the bases read for it are freed
// again, so the growth is the index and the heap kept for reuse).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "areas/arealist.h"
#include "config/cfg.h"
#include "areas/msgid.h"
#include "nntp/server.h"
#include "areas/snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;
double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long RssKb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
  fclose(f);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: msgidx_bench DIR\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    perror(argv[1]);
    return 1;
  }
  CmdSet = CMDS_RFC3977;
  FormChoose();
  auto t0 = Clock::now();
  int r = ReadSquishCfg("squish.cfg");
  if (r <= 0) {
    fprintf(stderr, "msgidx_bench: no areas in %s/squish.cfg\n", argv[1]);
    return 1;
  }
  NAreas = r & 0xFFFF;
  NArTot = int(unsigned(r) >> 16);
  SqRefresh();
  double startup = Secs(Clock::now() - t0);
  long messages = 0;
  for (int i = 0; i < NArTot; i++) messages += pAreas[i].nmes.load();
  printf("\nmsgidx_bench: %d areas, %ld messages; start-up pass %.1f ms\n", NArTot.load(), messages,
         startup * 1e3);

  long rss0 = RssKb();
  auto b0 = Clock::now();
  MsgIdxStart();
  for (int guard = 0; guard < 600000 && !MsgIdxReady(); guard++)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  double wall = Secs(Clock::now() - b0);
  if (!MsgIdxReady()) {
    fprintf(stderr, "msgidx_bench: the index was not ready after 60 s\n");
    return 1;
  }
  MsgIdxStats_ st = MsgIdxStats();
  long rss1 = RssKb();
  printf("index build: %.1f ms (%.1f ms inside the builder), %zu entries, %.2f MB held "
         "(%.1f bytes per message), resident memory +%.1f MB after the build\n",
         wall * 1e3, st.build_s * 1e3, st.entries, double(st.bytes) / 1e6,
         double(st.bytes) / double(std::max<long>(messages, 1)), double(rss1 - rss0) / 1024.0);
  return 0;
}
