// sqchurn: rewrites one Squish base again and again, as a mail processor
// tossing mail beside a running server would, for tests of readers.
//
//   sqchurn BASE FIRST LAST [PAUSE_US [GAP_US [unlocked]]]
//
// Writes generations FIRST..LAST of BASE (.sqd/.sqi), each in place under
// the write lock on the first byte of the data file, frames then index then
// header, with PAUSE_US microseconds after each step and GAP_US between
// generations (lock released). Generation k holds k messages; message i has
// the subject "Generation k message i" and the text "Generation k body i\r".
// "unlocked" writes the same steps without the lock. Exit 0, or 1 when a
// write fails.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sqwrite.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) {
    fprintf(stderr, "usage: sqchurn BASE FIRST LAST [PAUSE_US [GAP_US [unlocked]]]\n");
    return 1;
  }
  const int first = atoi(argv[2]), last = atoi(argv[3]);
  SqwOptions opt;
  opt.in_place = true;
  opt.lock = !(argc > 6 && strcmp(argv[6], "unlocked") == 0);
  opt.step_pause_us = argc > 4 ? atoi(argv[4]) : 0;
  const int gap = argc > 5 ? atoi(argv[5]) : 0;
  for (int k = first; k <= last; k++) {
    std::vector<SqwMsg> v(static_cast<size_t>(k < 0 ? 0 : k));
    for (int i = 0; i < k; i++) {
      SqwMsg& m = v[size_t(i)];
      m.from = "Writer";
      m.to = "All";
      m.subj = "Generation " + std::to_string(k) + " message " + std::to_string(i + 1);
      m.datew = SqwDate(2020, 1, 2, 3, 4, 6);
      m.ctrl = SqwCtrl("2:5020/1", std::to_string(k) + "." + std::to_string(i + 1));
      m.text = "Generation " + std::to_string(k) + " body " + std::to_string(i + 1) + "\r";
    }
    if (SqwWrite(argv[1], v, opt) != 0) {
      fprintf(stderr, "sqchurn: cannot write generation %d\n", k);
      return 1;
    }
    if (gap > 0) usleep(useconds_t(gap));
  }
  return 0;
}
