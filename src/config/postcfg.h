// Posting settings: whether readers may post, into which groups, the charset
// and size limits of a post, and the node's own data that a new message
// carries (addresses, Origin text, echo toss log, serial generator). The
// keywords are read from the main configuration and the node's data from the
// area list's configuration (fidoconfig or Squish's), both on the main thread
// during start-up; everything here is read-only once sessions exist.
#pragma once
#include <cstdint>
#include <string>
#include <vector>


extern bool PostingOn;             // Posting yes
extern char PostAreasN[512];       // PostAreas wildmat ("*")
extern char PostCharsetN[64];      // iconv name of the charset written ("" = DefaultCharset)
extern int MaxPostSize;            // bytes of an article (65536)
extern char OriginN[256];          // Origin text ("" = from the area list's configuration)
extern char EchoTossN[256];        // echo toss log ("" = from the area list's configuration)

// The node as the area list's configuration describes it (PostSetup).
struct PostNode_ {
  std::string addr;                // the first Address ("" = none known)
  std::string origin;              // Origin text to write
  std::string tosslog;             // echo toss log path ("" = none)
  std::string seqdir;              // SeqDir: the MSGID serial generator's directory ("" = none)
  int64_t outrun = 3 * 365 * 86400; // SeqOutrun: how far serials may run ahead of the time, seconds
  struct Aka_ {
    std::string tag;               // area tag as written
    std::string addr;              // the area's -a address ("" = the first Address)
  };
  std::vector<Aka_> areas;
};
extern PostNode_ PostNode;

// Reads one keyword of the main configuration (kw upper-cased). -1: not a
// keyword of this module; 0: bad value (complaint printed); 1: taken.
int PostKeyword(const char* kw, const char* value);
// Puts every setting above back to its default.
void PostDefaults();
// Start-up, after the area list is read: checks the posting settings against
// the others and reads the node's data from fidoconfig (fido true) or
// Squish's configuration at cfgname. 0, or -1 with a "- " complaint printed.
int PostSetup(bool fido, const char* cfgname);
// True when group (an area tag, any case) takes posts.
bool PostAllowed(const char* tag);
// The address a message of area tag is written from.
const std::string& PostAddrFor(const char* tag);
// The area tag as the area list writes it (for the echo toss log).
std::string PostTagFor(const char* tag);
