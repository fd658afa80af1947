// sqwrite: builds a Squish message base from a plain-text description.
//
//   sqwrite BASEPATH [FILE]
//   sqwrite -a BASEPATH [FILE]
//
// With -a the messages are appended to the existing base instead, one at a
// time, each under the mail processor's write lock, the way a tosser adds
// mail (the server's own appending writer; the date written is the one
// described, the message numbers and Id lines are the base's next ones).
//
// Reads the description from FILE, or from standard input when FILE is
// missing or "-", and writes BASEPATH.sqd and BASEPATH.sqi (BASEPATH is used
// as given; its case is kept). Exit status 0 on success, 1 on a bad
// description or a file that cannot be read or written; every complaint names
// the line it is about.
//
// The description, one message per record:
//
//   # Lines starting with '#' in a header block are comments.
//   From: Lidia Korneeva
//   To: All
//   Subject: Echo rules
//   Date: 1996-03-02 09:15:40
//   MsgId: 2:5030/204 31c8a0f4
//   Kludge: REPLY: 2:5030/204 31c8a0e1
//   Kludge: PID: QuillEdit 1.4
//   Id: 7
//
//   Hello All!
//   %%
//   From: ...
//
// - Records are separated by a line that is exactly "%%". Empty lines before
//   the first header line of a record are skipped; a record with neither a
//   header line nor text (e.g. after a final "%%") is ignored, so an input
//   with no record at all gives an empty base (0 messages).
// - A record begins with its header lines, "Key: value", up to the first
//   empty line; keys are matched without regard to case and the value starts
//   after the colon and the blanks following it. Keys:
//     From, To, Subject  the header fields (at most 36, 36 and 72 bytes; a
//                        longer value is cut with a warning)
//     Date               "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD HH:MM", the date
//                        written; every part is taken as long as it fits its
//                        bit field (years 1980-2107, month 0-15, day 0-31,
//                        hours 0-31, minutes 0-63, seconds 0-63, kept in
//                        2-second steps), so odd dates can be written on
//                        purpose. Without it the packed date is 0.
//     MsgId              "ADDRESS SERIAL": the MSGID control line. Without it
//                        the message has no MSGID.
//     Kludge             any other control line, given without its SOH;
//                        repeated in order, after the MSGID line
//     Id                 the message's unique number (decimal); default: its
//                        position in the base, from 1
//   The control information is the MSGID line and the kludges, each begun by
//   SOH (0x01), followed by a NUL that is counted in its length; a message
//   with neither has no control information (length 0).
// - After the empty line comes the text, up to the next "%%" line or the end
//   of the input. Every text line, the last included, is stored followed by
//   a CR (0x0D), the way a base stores lines; the text ends in a NUL. A text
//   line that begins with "%%" loses its first '%' (so "%%%" stands for a
//   line "%%"). One CR before each LF of the input is dropped, so CR LF
//   sources work the same.
// - Bytes are taken raw: an 8-bit (e.g. CP866) description gives the same
//   bytes in the base. Nothing is translated.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/append.h"
#include "base/msgbase.h"
#include "msgdesc.h"
#include "sqwrite.h"

namespace {

bool ReadAll(FILE* f, std::string& out) {
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return !ferror(f);
}

}  // namespace

// Appends the described messages to the base, each under the lock.
static int Append(const std::string& base, const std::vector<SqwMsg>& msgs) {
  static BaseId_ a;
  snprintf(a.path, sizeof a.path, "%s", base.c_str());
  a.fmt = 'S';
  for (const SqwMsg& s : msgs) {
    AppendMsg_ m;
    m.from = s.from;
    m.to = s.to;
    m.subj = s.subj;
    m.written = SqUnpackDate(s.datew);
    m.ctrl = s.ctrl;
    m.text = s.text;
    uint32_t n = 0;
    if (BaseAppend(a, m, 10000, &n) != APPEND_OK) {
      fprintf(stderr, "sqwrite: cannot append to %s\n", base.c_str());
      return 1;
    }
  }
  printf("sqwrite: %s: %zu message(s) appended\n", base.c_str(), msgs.size());
  return 0;
}

int main(int argc, char** argv) {
  const bool append = argc > 1 && strcmp(argv[1], "-a") == 0;
  if (append) {
    argv++;
    argc--;
  }
  if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
    fprintf(stderr, "usage: sqwrite [-a] BASEPATH [FILE]   (description on standard input without FILE)\n");
    return 1;
  }
  const std::string base = argv[1];
  const bool from_stdin = argc == 2 || strcmp(argv[2], "-") == 0;
  const char* file = from_stdin ? "<stdin>" : argv[2];

  std::string in;
  FILE* f = from_stdin ? stdin : fopen(argv[2], "rb");
  if (!f) {
    fprintf(stderr, "sqwrite: cannot open %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  bool ok = ReadAll(f, in);
  if (!from_stdin) fclose(f);
  if (!ok) {
    fprintf(stderr, "sqwrite: cannot read %s\n", file);
    return 1;
  }

  std::vector<DescMsg> recs;
  const int errors = ParseDescription({"sqwrite", 36, 36, 72, {}}, file, in, &recs);
  if (errors) {
    fprintf(stderr, "sqwrite: %d error(s), nothing written\n", errors);
    return 1;
  }
  // The control information is the MSGID line and the kludges, each begun by
  // SOH and followed by a counted NUL; none at all without either.
  std::vector<SqwMsg> msgs;
  for (DescMsg& d : recs) {
    SqwMsg m;
    m.from = d.from;
    m.to = d.to;
    m.subj = d.subj;
    if (d.has_date) m.datew = SqwDate(d.year, d.mon, d.day, d.hour, d.min, d.sec);
    if (d.has_id) m.id = d.id;
    if (d.has_msgid) {
      m.ctrl = SqwCtrl(d.msgid_addr, d.msgid_serial, d.kludges);
    } else {
      for (const std::string& k : d.kludges) m.ctrl += "\x01" + k;
    }
    m.ctrl_nul = !m.ctrl.empty();
    m.text = std::move(d.text);
    m.text_nul = true;
    msgs.push_back(std::move(m));
  }
  if (append) return Append(base, msgs);
  if (SqwWrite(base, msgs) != 0) {
    fprintf(stderr, "sqwrite: cannot write %s.sqd / %s.sqi\n", base.c_str(), base.c_str());
    return 1;
  }
  printf("sqwrite: %s: %zu message(s)\n", base.c_str(), msgs.size());
  return 0;
}
