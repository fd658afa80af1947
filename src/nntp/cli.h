// Command line of the server and the configuration check it can ask for.
// Main thread only, before anything else starts.
#pragma once

struct CliOpts_ {
  const char* cfg = nullptr;  // -c FILE: main configuration; null = beside the program
  bool check = false;         // -t: read and report, do not listen
};

// Parses argv. -1: go on with *o filled; otherwise the process's exit status,
// after the version (-V) or the usage (-h: on standard output; a wrong
// command line: on standard error, status 2) was printed.
int ParseCli(int argc, char** argv, CliOpts_* o);

// Takes FILE as the main configuration: MainConfigN = FILE, and GenN (where
// the translation table is looked for) = its directory. -1 if too long.
int SetConfigFile(const char* file);

// The -t report: every area of the table built from the area list, with its
// state (offered, excluded, failed and why) after a full load of each offered
// one. Returns the exit status: 0 when every offered area loads, else 1.
int CheckAreas(const char* listname);
