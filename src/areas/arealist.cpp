// Building the area table from a Squish area list or a fidoconfig file, and
// the descriptions of its areas.
#include "areas/arealist.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/cfgread.h"
#include "config/fidocfg.h"

namespace {

void FillArea(Area_& a, const char* tag, const char* path) {
  snprintf(a.name, sizeof a.name, "%s", tag);
  snprintf(a.path, sizeof a.path, "%s", path);
  a.nmes.store(0);
  a.sqdsize.store(0);
  a.first.store(0);
  a.last.store(0);
  a.avail.store('-');
  a.links.store(0);
  a.pSqi = nullptr;
  a.pSqh = nullptr;
  a.pSqb = nullptr;
  // Every pattern found in the tag sets the flag: the last match decides.
  char en = 'Y';
  int n = notn < 0 ? 0 : notn > AR_NOTE_MAX ? AR_NOTE_MAX : notn;
  for (int i = 0; i < n; ++i)
    if (strstr(tag, ar_note[i].artag)) en = ar_note[i].mod == '+' ? 'Y' : 'n';
  a.enabl = en;
}

// Records to allocate for count areas: with rescans, room for areas added
// while the server runs (the table never moves once sessions read it).
int TableRoom(int count) {
  AreaRoom = Rescan > 0 ? std::min(AREAS_MAX, count * 2 + 256) : count;
  return AreaRoom;
}

}  // namespace

void FillAreaDef(Area_& a, const AreaDef_& d) {
  FillArea(a, d.name, d.path);
  a.fmt = d.fmt;
  a.desc = d.desc.empty() ? nullptr : strdup(d.desc.c_str());
}

int ReadSquishCfg(const char* cfgname) {
  FILE* f = OpenConfig(cfgname);
  if (!f) return -1;
  char buf[LINE_BUF];
  char *tag, *path;
  // First pass: count the area lines that will be taken.
  long lines = 0;
  while (ReadLine(f, true, buf, nullptr))
    if (ParseAreaLine(buf, &tag, &path) == AREA_OK) ++lines;
  if (lines == 0) {
    fclose(f);
    return 0;
  }
  int count = lines > AREAS_MAX ? AREAS_MAX : int(lines);
  pAreas = new (std::nothrow) Area_[TableRoom(count)];
  if (!pAreas) {
    fclose(f);
    return -2;
  }
  rewind(f);
  // Second pass: fill the records, never more than counted.
  int total = 0, enabled = 0;
  while (ReadLine(f, true, buf, nullptr)) {
    switch (ParseAreaLine(buf, &tag, &path)) {
      case NOT_AREA:
        break;
      case AREA_TAG_LONG:
        printf("- Area tag longer than %d characters, line skipped: %s\n", TAG_MAX, tag);
        break;
      case AREA_PATH_LONG:
        printf("- Base path longer than %d characters, area %s skipped\n", PATH_MAX_LEN, tag);
        break;
      case AREA_OK:
        if (total < count) {
          FillArea(pAreas[total], tag, path);
          if (pAreas[total].enabl == 'Y') ++enabled;
          ++total;
        }
        break;
    }
  }
  fclose(f);
  if (total == 0) {  // the file changed between the passes
    delete[] pAreas;
    pAreas = nullptr;
    return 0;
  }
  if (lines > AREAS_MAX)
    printf("- Too many areas: %ld area lines, only the first %d are used\n", lines, AREAS_MAX);
  fflush(stdout);
  return (total << 16) | enabled;
}

int ReadDescriptions(const char* fname) {
  if (!fname || !*fname) return 0;
  FILE* f = OpenConfig(fname);
  if (!f) return -1;
  char buf[LINE_BUF];
  bool failed = false;
  // A line longer than the buffer goes on in the next read: only a read that
  // starts a line may be taken as a tag line.
  bool bol = true;
  for (;;) {
    bool more = ReadLine(f, false, buf, &failed);
    if (!more && !buf[0]) break;
    size_t n = strlen(buf);
    bool start = bol;
    bol = n > 0 && buf[n - 1] == '\n';
    if (!start) continue;
    buf[strcspn(buf, "\n")] = '\0';
    char* p = buf + strspn(buf, " \t");
    if (*p == ';' || !*p) continue;
    char* tag = p;
    p += strcspn(p, " \t");
    if (*p) *p++ = '\0';
    const std::string text = DescText(p);
    UpCase(tag);
    for (int i = 0; i < NArTot; ++i) {
      Area_& a = pAreas[i];
      if (strcmp(a.name, tag) != 0) continue;
      char* d = static_cast<char*>(malloc(text.size() + 1));
      if (!d) break;
      memcpy(d, text.c_str(), text.size() + 1);
      free(a.desc);
      a.desc = d;
    }
    if (!more) break;
  }
  fclose(f);
  if (failed) {
    printf("- Cannot read file: <%s>\n", fname);
    fflush(stdout);
    return -1;
  }
  return 0;
}

int ReadFidoAreas(const char* cfgname) {
  FidoList_ list;
  std::string err;
  FidoPass = FidoOther = 0;
  if (ReadFidoConfig(cfgname, &list, &err) != 0) {
    printf("- %s\n", err.c_str());
    fflush(stdout);
    return -1;
  }
  for (const std::string& n : list.notes) printf("- %s\n", n.c_str());
  FidoPass = list.pass;
  FidoOther = list.other;
  // Tags are upper-cased like those of the Squish area list, so that the
  // AreaIncl/AreaExcl patterns and the group names work alike; paths stay.
  std::vector<const FidoArea_*> take;
  for (const FidoArea_& a : list.areas) {
    if (a.tag.size() > size_t(TAG_MAX)) {
      printf("- Area tag longer than %d characters, line skipped: %s\n", TAG_MAX, a.tag.c_str());
    } else if (a.path.size() > size_t(PATH_MAX_LEN)) {
      printf("- Base path longer than %d characters, area %s skipped\n", PATH_MAX_LEN,
             a.tag.c_str());
    } else {
      take.push_back(&a);
    }
  }
  fflush(stdout);
  if (take.empty()) return 0;
  if (take.size() > size_t(AREAS_MAX)) {
    printf("- Too many areas: %zu area lines, only the first %d are used\n", take.size(),
           AREAS_MAX);
    take.resize(AREAS_MAX);
  }
  int count = int(take.size());
  pAreas = new (std::nothrow) Area_[TableRoom(count)];
  if (!pAreas) return -2;
  int enabled = 0;
  for (int i = 0; i < count; ++i) {
    char tag[TAG_MAX + 1];
    snprintf(tag, sizeof tag, "%s", take[i]->tag.c_str());
    UpCase(tag);
    FillArea(pAreas[i], tag, take[i]->path.c_str());
    pAreas[i].fmt = take[i]->fmt;
    const std::string desc = DescText(take[i]->desc.c_str());
    if (!desc.empty()) pAreas[i].desc = strdup(desc.c_str());
    if (pAreas[i].enabl == 'Y') ++enabled;
  }
  fflush(stdout);
  return (count << 16) | enabled;
}

