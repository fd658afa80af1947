// The command line and the configuration check of -t (see cli.h).
#include "nntp/cli.h"

#include <cstdio>
#include <cstring>

#include "config/cfg.h"
#include "config/users.h"
#include "nntp/server.h"
#include "areas/snapshot.h"

namespace {

void Usage(FILE* f) {
  fputs("usage: orvex [-c FILE] [-t] [-V] [-h]\n"
        "       orvex -p\n"
        "  -c FILE  read the main configuration from FILE instead of the .cfg file\n"
        "           beside the program\n"
        "  -t       read the configuration and the area list, report every area\n"
        "           (offered, excluded, failed and why) and exit: 0 when all is well\n"
        "  -p       read a password (without echo) and print its hash for the\n"
        "           users file\n"
        "  -V       print the version and exit\n"
        "  -h       print this help and exit\n",
        f);
  fflush(f);
}

// Returns the status as well as printing, so that ParseCli can report and leave in one statement.
int Wrong(const char* what, const char* arg) {
  fprintf(stderr, "orvex: %s: %s\n", what, arg);
  Usage(stderr);
  return 2;
}

// Only a nonzero result of SqLoad comes here; -3 and other unlisted codes share the default text.
const char* LoadFailure(int rc) {
  switch (rc) {
    case -1: return "cannot open the .sqd or .sqi file";
    case -2: return "short read: the base is truncated or damaged";
    case -4: return "locked by a writer too long, or changing while it was read";
    default: return "damaged base header, or not enough memory";
  }
}

}  // namespace

// Arguments are taken left to right, and -p, -V, -h or an error ends the parse at once: "-t -V"
// prints the version and returns 0 without a check.
int ParseCli(int argc, char** argv, CliOpts_* o) {
  *o = CliOpts_();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!strcmp(a, "-c")) {
      if (i + 1 >= argc) return Wrong("option needs a file name", a);
      // Keeps a pointer into argv, not a copy. The next argument is taken whatever it looks like,
      // so "-c -t" names a file "-t"; a repeated -c overrides the earlier one.
      o->cfg = argv[++i];
    } else if (!strcmp(a, "-t")) {
      o->check = true;
    } else if (!strcmp(a, "-p")) {
      return PrintPasswordHash();
    } else if (!strcmp(a, "-V")) {
      printf("orvex %s\n", VerStr);
      fflush(stdout);
      return 0;
    } else if (!strcmp(a, "-h")) {
      Usage(stdout);
      return 0;
    } else if (a[0] == '-') {
      return Wrong("unknown option", a);
    } else {
      return Wrong("unexpected argument", a);
    }
  }
  return -1;
}

int SetConfigFile(const char* file) {
  // The >= keeps room for the terminating NUL that strcpy writes. A refused name leaves
  // MainConfigN as it was.
  if (!file || !*file || strlen(file) >= sizeof MainConfigN) return -1;
  strcpy(MainConfigN, file);
  CGenNam(file);
  return 0;
}

int CheckAreas(const char* listname) {
  printf("Main configuration: %s\n", MainConfigN);
  printf("Area list: %s (%s)\n", listname, FidoConfigN[0] ? "fidoconfig" : "Squish");
  int offered = 0, excluded = 0, failed = 0;
  for (int i = 0; i < NArTot; ++i) {
    Area_& a = pAreas[i];
    // Excluded areas are never loaded, so a damaged base among them cannot change the exit status.
    if (a.enabl != 'Y') {
      ++excluded;
      printf("excluded %s %s\n", a.name, a.path);
      continue;
    }
    int rc = SqLoad(i, 1);
    // Runs only when the first step gave 0, so rc names the step that failed first.
    if (rc == 0) rc = SqLoad(i, 2);
    if (rc != 0) {
      ++failed;
      printf("failed   %s %s: %s\n", a.name, a.path, LoadFailure(rc));
    } else {
      ++offered;
      printf("offered  %s %s (%d messages)\n", a.name, a.path, a.nmes.load());
    }
    // Reached after success and failure alike, once the line above has read the message count.
    SqLoad(i, 0);
  }
  // The three counts add up to the areas visited: five with one excluded and one failed give 3/1/1
  // and status 1.
  printf("Areas offered/excluded/failed: %d/%d/%d", offered, excluded, failed);
  if (FidoConfigN[0]) printf(", skipped passthrough/other: %d/%d", FidoPass, FidoOther);
  printf("\n");
  fflush(stdout);
  return failed ? 1 : 0;
}
