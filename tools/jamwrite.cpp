// jamwrite: builds a JAM message base from a plain-text description.
//
//   jamwrite BASEPATH [FILE]
//
// Reads the description from FILE, or from standard input when FILE is
// missing or "-", and writes BASEPATH.jhr, BASEPATH.jdt and BASEPATH.jdx.
// The description is sqwrite's (see sqwrite.cpp), with these differences:
//   From, To, Subject  kept whole up to 255 bytes
//   Date               the writer's wall clock, stored as Unix seconds
//   MsgId, Kludge      become subfields the way a tosser splits them
//                      (MSGID, REPLY, PID, TZUTC, FLAGS, Via; INTL, FMPT and
//                      TOPT dropped; any other line whole); SOH and SEEN-BY
//                      lines of the text are moved out into subfields too
//   Deleted: yes       the message is killed: its number stays a gap
//   Id                 refused: a JAM message's number is its index position
// Exit status 0 on success, 1 on a bad description or a file that cannot be
// read or written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jamwrite.h"
#include "msgdesc.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
    fprintf(stderr, "usage: jamwrite BASEPATH [FILE]   (description on standard input without FILE)\n");
    return 1;
  }
  const std::string base = argv[1];
  const bool from_stdin = argc == 2 || strcmp(argv[2], "-") == 0;
  const char* file = from_stdin ? "<stdin>" : argv[2];
  FILE* f = from_stdin ? stdin : fopen(argv[2], "rb");
  if (!f) {
    fprintf(stderr, "jamwrite: cannot open %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  std::string in;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) in.append(buf, n);
  const bool ok = !ferror(f);
  if (!from_stdin) fclose(f);
  if (!ok) {
    fprintf(stderr, "jamwrite: cannot read %s\n", file);
    return 1;
  }

  std::vector<DescMsg> recs;
  int errors = ParseDescription({"jamwrite", 255, 255, 255, {"Deleted"}}, file, in, &recs);
  std::vector<JamwMsg> msgs;
  for (size_t i = 0; i < recs.size(); i++) {
    DescMsg& d = recs[i];
    JamwMsg m;
    m.from = d.from;
    m.to = d.to;
    m.subj = d.subj;
    if (d.has_date) m.datew = JamwTime(d.year, d.mon, d.day, d.hour, d.min, d.sec);
    if (d.has_id) {
      fprintf(stderr, "jamwrite: %s: message %zu: Id has no meaning in a JAM base\n", file, i + 1);
      errors++;
    }
    for (const auto& [k, v] : d.extra) {
      if (v == "yes") {
        m.deleted = true;
      } else if (v != "no") {
        fprintf(stderr, "jamwrite: %s: message %zu: Deleted wants yes or no: %s\n", file, i + 1,
                v.c_str());
        errors++;
      }
    }
    if (d.has_msgid) m.ctrl = "\x01MSGID: " + d.msgid_addr + " " + d.msgid_serial;
    for (const std::string& k : d.kludges) m.ctrl += "\x01" + k;
    m.text = std::move(d.text);
    msgs.push_back(std::move(m));
  }
  if (errors) {
    fprintf(stderr, "jamwrite: %d error(s), nothing written\n", errors);
    return 1;
  }
  if (JamwWrite(base, msgs) != 0) {
    fprintf(stderr, "jamwrite: cannot write %s.jhr / .jdt / .jdx\n", base.c_str());
    return 1;
  }
  printf("jamwrite: %s: %zu message(s)\n", base.c_str(), msgs.size());
  return 0;
}
