// Configuration readers: the server's own configuration and the mail
// processor's area list. Everything here is written on the main thread during
// start-up, before any other thread exists, and is read-only afterwards.
#pragma once
#include <string>
#include <vector>

#include "platform/log.h"

// Where the program found itself: its directory (GenN, up to and including
// the last '/') and its default configuration (MainConfigN).
extern char MainConfigN[256];
extern char GenN[256];
// Home directory of a program path: up to and including its last '/'.
void CGenNam(const char* mnam);
// Derives GenN and MainConfigN from the program path; -1 if too long.
int SetHome(const char* argv0);

// Settings of the main configuration file.
extern char SquishConfigN[256];   // area list file, upper-cased ("SQUISH.CFG")
extern char FidoConfigN[256];     // fidoconfig area list, as written ("" = none)
extern char LogFN[256];           // log file as configured, upper-cased ("" = none)
extern int NNTPPort;              // 119
extern int MaxThreads;            // 2
extern char EncN[256];            // translation table path
extern unsigned char enc_bf[128]; // translation table; entry 0 == 0 means off
extern int Rescan;                // seconds between rescans of the areas; 0 never
// Article numbers: 0 the index positions 1..n; 1 the base's unique message
// numbers (summaries sorted by them; duplicates and numbers below 1 left out).
extern int ArtNumbers;
extern int AreaCacheMb;           // megabytes of areas kept loaded that no session holds; 0 none
// false: a loaded area keeps only its summaries; each text is read from the
// base when it is sent.
extern bool KeepTexts;
// Command set: 0 classic (the default), 1 the full reader set of RFC 3977.
constexpr int CMDS_CLASSIC = 0;
constexpr int CMDS_RFC3977 = 1;
extern int CmdSet;
extern char DescN[256];           // echo list with area descriptions ("" = none)

// Article form: HDR_CLASSIC (default) or HDR_RFC5536, the form of a
// FidoNet-to-Usenet gateway (article.h).
constexpr int HDR_CLASSIC = 0;
constexpr int HDR_RFC5536 = 1;
extern int HeadersMode;
extern char CharsetN[64];         // charset clients receive ("" = bytes as stored)
extern char DefCharsetN[64];      // iconv name of the charset of a message without CHRS
extern char HostN[256];           // HostName of Path lines ("" = the machine's name)
extern int TzMin;                 // TimeZone in minutes east of UTC
extern bool TzSet;                // false: the server's local zone

// Include / exclude patterns for area tags, in file order.
struct ar_n_ {
  char artag[514];  // pattern, upper-cased
  char mod;         // '+' include, '-' exclude
};
constexpr int AR_NOTE_MAX = 100;
extern ar_n_ ar_note[AR_NOTE_MAX];
extern int notn;

// Reads the main configuration. 0 when read to its end, -1 on failure (the
// reason has been printed with a "- " line).
int ReadConfig(const char* cfgname);



extern int FidoPass;   // passthrough areas skipped
extern int FidoOther;  // areas of other base formats skipped

// One area of the area list, as a rescan reads it.
struct AreaDef_ {
  char name[128];   // tag, upper-cased
  char path[256];   // base path (upper-cased in a Squish area list)
  char fmt = 'S';
  std::string desc;
};
// Reads the configured area list again (Squish area list or fidoconfig),
// printing nothing: the areas it would take, in file order. -1 when it
// cannot be read (*why, when given, then says where and why; no failure,
// running out of memory included, goes further than the caller), else the
// number of areas.
int ReadAreaDefs(std::vector<AreaDef_>* out, std::string* why = nullptr);

// Puts every setting above back to its default (for tests).
void CfgDefaults();
