// Character sets of FidoNet messages: the names their CHRS control lines use,
// the iconv names those stand for, and conversion of message text into the
// charset clients receive.
//
// Threads: converters are made on first use by whichever thread asks
// (loader threads building articles, the main thread, sessions) and live
// until the settings change (ConvReset, tests only). One lock guards the list
// of converters and every iconv call; each thread keeps its last question and
// answer, so that asking again for the same charset takes no lock. A
// single-byte source charset gets a table of 256 entries, each the bytes
// iconv gives for that one byte, so that converting such a text is a table
// walk with no iconv call and no lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "config/chrs.h"
#include "platform/sys.h"



// Converter from one source charset into the clients' charset.
struct Conv_ {
  std::string src;       // iconv name of the source charset
  bool table = false;    // single-byte source: the table below is used
  bool ascii1 = false;   // table: every byte below 0x80 gives one byte
  bool ascii = false;    // table: every byte below 0x80 gives itself
  bool nul = false;      // table: a byte other than NUL gives bytes that hold one
  uint8_t len[256];      // bytes in the target for each source byte (1..4)
  char out[256][4];      // those bytes
  void* cd = nullptr;    // iconv descriptor of a source that is not single-byte
};

// The converter from charset `src` (an iconv name) into the clients'
// charset. Null when no target charset is set (bytes go out as stored) or
// src cannot be opened. Any thread; the result lives until the settings
// change.
const Conv_* ConvFor(const char* src);

// Converts text with c and appends it to out. Bytes iconv cannot convert
// become the replacement character (U+FFFD, or '?' in a target that has
// none). Any thread.
void ConvAppend(const Conv_& c, std::string_view text, std::string* out);

// Converts n bytes of p with the table converter c (c.table) into out,
// which has room for 4 n bytes, and returns the bytes written. Any thread.
size_t ConvTableInto(const Conv_& c, const unsigned char* p, size_t n, char* out);

// Converts all of in from charset `from` to charset `to` with a converter of
// the calling thread's own (any thread). False, out then unspecified, when
// a charset is unknown or some byte sequence is invalid in `from` or has no
// equivalent in `to`: nothing is replaced.
bool ConvStrict(const char* to, const char* from, std::string_view in, std::string* out);

// Drops every converter (for tests that change the settings).
void ConvReset();
