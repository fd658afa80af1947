// What the readers of a sysop's files share: line reading, the opening of a
// file a configuration names, the area line of a Squish area list, and the
// limits of tags, paths and the area table. Start-up and the rescan thread
// use them; nothing here keeps state.
#pragma once
#include <cstdio>
#include <string>

constexpr int LINE_BUF = 512;       // one read: at most 511 characters and a NUL
constexpr int TAG_MAX = 127;        // a tag without its NUL (BaseId_::name)
constexpr int PATH_MAX_LEN = 251;   // a base path, leaving room for ".SQD" (BaseId_::path)
// The result packs the total into the high 16 bits of an int. Up to 32767 it
// stays positive and can never be mistaken for one of the error codes -1, -2.
constexpr int AREAS_MAX = 32767;

// Reads one line: up to and including the next LF, at most LINE_BUF - 1
// characters, CR bytes dropped. False at the end of the file, on a read error
// (*failed set, when given) or, with ctrlz_ends, at a Ctrl-Z byte.
bool ReadLine(FILE* f, bool ctrlz_ends, char (&buf)[LINE_BUF], bool* failed);
// Opens a regular configuration file of bounded size for reading (its name
// found regardless of case), or prints a "- " line saying why not.
FILE* OpenConfig(const char* cfgname);
// A description as LIST NEWSGROUPS sends it: ends trimmed, tabs and line
// breaks inside made blanks.
std::string DescText(const char* p);
void UpCase(char* s);

// Outcome of looking at one line of the area list.
enum AreaLine { NOT_AREA, AREA_OK, AREA_TAG_LONG, AREA_PATH_LONG };
// Takes one line of a Squish area list apart (see cfg.cpp); on AREA_OK and
// the two refusals *tag and *path point into buf, upper-cased.
AreaLine ParseAreaLine(char* buf, char** tag, char** path);
