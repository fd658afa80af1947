// fidoconfig reader: the echo areas of a fidoconfig file, the area list that
// the Husky mail tools share. It owns the file's syntax only (comments after
// '#', keywords in any case, set/[VAR] variables, if/ifdef/ifndef/elseif/
// else/endif, Include, EchoAreaDefaults, EchoArea) and hands back plain
// records; building the area table from them is the configuration module's
// job. A reading keeps no state of its own beyond its call: it runs on the
// thread that reads the area list (start-up, rescans).
#pragma once
#include <string>
#include <vector>

// One echo area as the file gives it.
struct FidoArea_ {
  std::string tag;    // as written
  std::string path;   // base path as written, without extension
  std::string desc;   // -d value; "" when none
  char fmt = 'S';     // base format: 'S' Squish, 'J' JAM
  std::string aka;    // -a address the area is fed from; "" when none
};

struct FidoList_ {
  std::vector<FidoArea_> areas;   // areas of served formats, in file order
  int pass = 0;                   // passthrough areas, skipped
  int other = 0;                  // areas of base formats not served, skipped
  std::vector<std::string> notes; // "FILE:LINE: reason" for each line skipped
  // The node's own lines, for the messages it writes: every Address in
  // order, the Sysop, Origin, EchoTossLog, SeqDir and SeqOutrun values as
  // written (the last line of each counts; "" when none).
  std::vector<std::string> addresses;
  std::string sysop, origin, tosslog, seqdir, seqoutrun;
};

// The base formats that become area records: Squish and JAM.
inline bool FidoFormatServed(char fmt) { return fmt == 'S' || fmt == 'J'; }

// Reads a fidoconfig file and the files it includes. 0 on success; -1 when
// the file cannot be used as a whole (a missing include, an include loop, an
// unbalanced conditional, a file that is not a regular file, a line longer
// than 64 KB as read or once its variables are expanded, more than 64 MB
// read from the files together, no memory): *err then says where and why.
int ReadFidoConfig(const std::string& file, FidoList_* out, std::string* err);
