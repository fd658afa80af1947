// The log line writer and the log's settings.
#include "platform/log.h"

#include <cstdio>
#include <cstring>

#include "platform/logout.h"

int ELogS = -1;
int ELogF = -1;
char LogPath[256] = "";
thread_local char SessLogin[72] = "";

// The screen counts only while its output keeps what it is sent.
bool Logged(int mask) {
  return ((mask & ELogS) != 0 && LogOutScreenKeeps()) || ((mask & ELogF) != 0 && LogPath[0]);
}

void WLog(int tid, int mask, const char* lstr) {
  bool scr = (mask & ELogS) != 0 && LogOutScreenKeeps();
  bool fil = (mask & ELogF) != 0 && LogPath[0];
  if (!scr && !fil) return;
  // The line is put together first, so that it goes out in one piece.
  char line[1024];
  int n = tid == -1 ? snprintf(line, sizeof line, "____ ")
          : SessLogin[0] ? snprintf(line, sizeof line, "Line [%d] (%s) ", tid + 1, SessLogin)
                         : snprintf(line, sizeof line, "Line [%d] ", tid + 1);
  size_t len = strlen(lstr);
  if (n + len < sizeof line) {
    memcpy(line + n, lstr, len);
    LogOutPut(scr, fil, line, static_cast<size_t>(n) + len, "", 0);
  } else {
    // too long to join: prefix and text go out one after the other
    LogOutPut(scr, fil, line, static_cast<size_t>(n), lstr, len);
  }
}
