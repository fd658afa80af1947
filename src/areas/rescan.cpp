#include "areas/rescan.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/cfg.h"
#include "areas/msgid.h"
#include "nntp/server.h"
#include "base/sq.h"

int RescanAreas() {
  std::vector<AreaDef_> defs;
  std::string why;
  const int got = ReadAreaDefs(&defs, &why);
  char line[600];
  // An area list that cannot be read, or holds no area at all, is taken for
  // one being rewritten: the table stays as it is until the next pass.
  const bool listok = got > 0;
  if (!listok && why.empty()) {
    WLog(-1, LOG_ERROR, "Rescan: the area list cannot be read, areas kept as they are\r\n");
  } else if (!listok) {
    snprintf(line, sizeof line, "Rescan: the area list cannot be read (%.400s), areas kept as they are\r\n",
             why.c_str());
    WLog(-1, LOG_ERROR, line);
  }
  int added = 0, removed = 0, changed = 0;
  int total = NArTot.load(std::memory_order_relaxed);
  if (listok) {
    std::unordered_map<std::string, size_t> want;
    for (size_t i = 0; i < defs.size(); i++) want.emplace(defs[i].name, i);
    std::vector<bool> have(defs.size(), false);
    // A record stays offered while the list names it with the same base; a
    // base moved to another path or format becomes a new record.
    for (int i = 0; i < total; i++) {
      Area_& a = pAreas[i];
      auto it = want.find(a.name);
      const bool same = it != want.end() && !have[it->second] &&
                        strcmp(defs[it->second].path, a.path) == 0 && defs[it->second].fmt == a.fmt;
      if (same) have[it->second] = true;
      if (same == !a.gone.load()) continue;
      a.gone.store(!same);
      if (a.enabl == 'Y') NAreas.fetch_add(same ? 1 : -1);
      if (same) {
        added++;
      } else {
        removed++;
      }
    }
    for (size_t k = 0; k < defs.size(); k++) {
      if (have[k]) continue;
      if (total >= AreaRoom) {
        snprintf(line, sizeof line, "Rescan: no room for area %.128s until a restart\r\n",
                 defs[k].name);
        WLog(-1, LOG_ERROR, line);
        continue;
      }
      // The record is complete, with its counts, before the table's count
      // publishes it.
      Area_& a = pAreas[total];
      FillAreaDef(a, defs[k]);
      AreaFilling = total;
      if (SqLoad(total, 1) == 0) SqLoad(total, 0);
      AreaFilling = -1;
      if (a.enabl == 'Y') NAreas.fetch_add(1);
      NArTot.store(++total, std::memory_order_release);
      if (CmdSet == CMDS_RFC3977) MsgIdxArea(total - 1);
      added++;
    }
  }
  for (int i = 0; i < total; i++) {
    Area_& a = pAreas[i];
    if (a.gone.load() || a.enabl != 'Y') continue;
    const char st = a.avail.load();
    if (st == 'E') {
      if (!SqFilesChanged(a)) continue;
      if (a.links.load() == 0 && SqLoad(i, 1) == 0) SqLoad(i, 0);
      changed++;
      continue;
    }
    if (!SqFilesMoved(a)) continue;
    changed++;
    if (CmdSet == CMDS_RFC3977) MsgIdxArea(i);  // its ids are indexed anew
    if (a.links.load() == 0 && !a.cur) {
      if (SqLoad(i, 1) == 0) SqLoad(i, 0);
    } else {
      SqRecount(i);  // held: its snapshot stays, the counts are new
    }
  }
  if (added || removed || changed) {
    snprintf(line, sizeof line, "Rescan: %d areas added, %d removed, %d changed\r\n", added,
             removed, changed);
    WLog(-1, LOG_MAIN, line);
  }
  return added + removed + changed;
}
