// gen_bench_base: writes the message base and the configuration that the
// network load benchmark serves.
//
//   gen_bench_base DIR PORT [--config-only] [--big N] [--small N] [--small-msgs N] [--jam]
//
// DIR receives msgbase/bench.big.{sqd,sqi} (one area of N messages, 100,000
// by default), msgbase/bench.sNN.{sqd,sqi} (50 areas of 500 messages by
// default), squish.cfg naming them as the areas BENCH.BIG and BENCH.S01 ...,
// and orvex.cfg (port PORT on 127.0.0.1 only, 32 sessions, no log file, a
// screen log without texts and bodies). With --config-only only the two
// configuration files are written, so that a base generated once can be
// served on another port.
// With --jam the large area is also written as a JAM base holding the same
// messages, msgbase/bench.bigjam.{jhr,jdt,jdx}, and the areas are named in a
// fidoconfig (fido.cfg) instead, BENCH.BIGJAM after BENCH.BIG, so that the
// same commands can be compared on the two formats.
//
// The messages look like echomail: sender names, subjects (half of them
// replies), a MSGID line with a FidoNet address and a unique serial, dates
// spread over three years, and texts of about 1.5 KB with quotes, a tear line
// and an origin line. Some texts hold lines that begin with '.', so the
// transfer has dot-stuffing to do. Everything follows from a fixed seed: the
// same arguments give the same bytes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jamwrite.h"
#include "sqwrite.h"

namespace {

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // 0 .. n-1
  unsigned Below(unsigned n) { return unsigned(Next() % n); }
  template <size_t N>
  const char* Pick(const char* const (&a)[N]) { return a[Below(N)]; }
};

const char* const kFirst[] = {
    "Alexey", "Boris", "Dmitry", "Elena", "Igor", "Irina", "Konstantin", "Lidia", "Maxim",
    "Natalia", "Oleg", "Pavel", "Roman", "Sergey", "Tatiana", "Vadim", "Victor", "Yuri",
    "Andrew", "Michael", "Peter", "Jan", "Kees", "Ronald", "Markus", "Stefan", "Ward",
    "Nick", "Janis", "Vladimir"};
const char* const kLast[] = {
    "Ivanov", "Korneeva", "Smirnov", "Kuznetsov", "Popov", "Sokolov", "Lebedev", "Kozlov",
    "Novikov", "Morozov", "Petrov", "Volkov", "Solovyov", "Vasiliev", "Zaitsev", "Pavlov",
    "Semenov", "Golubev", "Vinogradov", "Bogdanov", "van der Berg", "Jansen", "Mueller",
    "Schmidt", "Dekker", "Andersson", "Berzins", "Kowalski", "Horvath", "Novak"};
const char* const kTopic[] = {
    "Modem init strings for a USR Courier", "Echo rules", "Nodelist segment update",
    "Tosser crashes on a long MSGID", "Which editor handles KOI8 best?", "Zmodem resume problem",
    "Point setup howto", "Dupes in the area again", "Linux as a mailer host",
    "Old BBS software on modern hardware", "Areafix does not answer", "Netmail routing via hub",
    "Packet password mismatch", "Binkp over IPv6", "Moderator wanted", "Flood in the echo",
    "Uplink lost, looking for a new one", "Squish base maintenance", "Time zone in the header",
    "Reply linking across areas", "FTN address space question", "Mail bundle naming",
    "Crash mail at night", "Translation tables for CP866", "Weekly statistics"};
const char* const kWords[] = {
    "the", "mail", "node", "point", "echo", "area", "message", "base", "packet", "hub",
    "uplink", "tosser", "mailer", "modem", "line", "night", "session", "file", "request",
    "system", "sysop", "netmail", "routing", "address", "config", "index", "frame", "text",
    "reply", "quote", "nodelist", "segment", "zone", "net", "and", "of", "to", "in", "is",
    "it", "that", "for", "on", "with", "was", "not", "but", "we", "you", "this", "have",
    "from", "they", "will", "would", "there", "their", "what", "about", "which", "when",
    "again", "already", "every", "still", "never", "always", "yesterday", "today", "works",
    "broken", "fixed", "slow", "fast", "old", "new", "long", "short", "strange", "usual"};
const char* const kOrigin[] = {
    "Sleepless nights, Moscow", "The old station by the river", "Point of no return",
    "Somewhere in the nodelist", "Crash mail only, please", "Home of the 14400 modem"};

// A sender's name: first and last name, within the 35 characters of the field.
std::string Name(Rng& r) {
  std::string n = std::string(r.Pick(kFirst)) + " " + r.Pick(kLast);
  return n.substr(0, 35);
}

std::string Address(Rng& r) {
  char b[48];
  unsigned zone = 2, net = 5000 + r.Below(100), node = 1 + r.Below(400);
  if (r.Below(3) == 0)
    snprintf(b, sizeof b, "%u:%u/%u.%u", zone, net, node, 1 + r.Below(50));
  else
    snprintf(b, sizeof b, "%u:%u/%u", zone, net, node);
  return b;
}

// One line of running text of at most `width` characters (without the CR).
std::string Sentence(Rng& r, size_t width) {
  std::string s;
  for (;;) {
    const char* w = r.Pick(kWords);
    size_t add = strlen(w) + (s.empty() ? 0 : 1);
    if (s.size() + add > width) break;
    if (!s.empty()) s += ' ';
    s += w;
  }
  if (!s.empty()) s[0] = char(s[0] - 'a' + 'A');
  return s;
}

// A text of about `target` bytes, lines ending with CR as a base stores them.
std::string Body(Rng& r, size_t target, const std::string& from, const std::string& to,
                 const std::string& origin_addr, bool dots) {
  std::string t = "Hello " + to + "!\r\r";
  std::string initials;
  initials += to[0];
  size_t sp = to.find(' ');
  if (sp != std::string::npos && sp + 1 < to.size()) initials += to[sp + 1];
  while (t.size() < target) {
    unsigned kind = r.Below(10);
    if (kind < 2) {
      // A quoted paragraph.
      for (unsigned i = 0, n = 1 + r.Below(3); i < n; i++)
        t += " " + initials + "> " + Sentence(r, 60) + "\r";
      t += "\r";
    } else if (dots && kind == 2) {
      // Lines that begin with a dot: an ellipsis, a lone dot, a dot file.
      t += "...\r";
      t += ".\r";
      t += ".. " + Sentence(r, 50) + "\r";
      t += ".profile " + Sentence(r, 40) + "\r";
    } else {
      for (unsigned i = 0, n = 2 + r.Below(4); i < n; i++) t += Sentence(r, 72) + "\r";
      t += "\r";
    }
  }
  t += "With best regards, " + from.substr(0, from.find(' ')) + "\r\r";
  t += "--- QuillEdit 1.4\r";
  t += " * Origin: " + std::string(r.Pick(kOrigin)) + " (" + origin_addr + ")\r";
  return t;
}

std::vector<SqwMsg> Messages(uint64_t seed, int count) {
  Rng r(seed);
  std::vector<SqwMsg> v;
  v.reserve(size_t(count));
  // Dates run forward through three years, a few minutes apart on average.
  int64_t when = 0;
  for (int i = 0; i < count; i++) {
    SqwMsg m;
    m.from = Name(r);
    m.to = r.Below(4) == 0 ? Name(r) : "All";
    std::string topic = r.Pick(kTopic);
    m.subj = (r.Below(2) ? "Re: " : "") + topic;
    when += r.Below(1000);
    int64_t span = 3LL * 365 * 24 * 3600;
    int64_t t = when % span;
    int year = 2023 + int(t / (365 * 24 * 3600));
    int yday = int((t / 86400) % 365);
    int mon = 1 + yday / 31 % 12, day = 1 + yday % 28;
    int hour = int((t / 3600) % 24), min = int((t / 60) % 60), sec = int(t % 60);
    m.datew = SqwDate(year, mon, day, hour, min, sec);
    std::string addr = Address(r);
    char serial[16];
    snprintf(serial, sizeof serial, "%08llx",
             static_cast<unsigned long long>((seed * 0x1000193u + uint64_t(i) * 2654435761u) &
                                             0xFFFFFFFFu));
    std::vector<std::string> more;
    if (m.subj.rfind("Re: ", 0) == 0) more.push_back("REPLY: " + Address(r) + " 6a1b2c3d");
    more.push_back("PID: QuillEdit 1.4");
    m.ctrl = SqwCtrl(addr, serial, more);
    // Paragraphs are added up to the target, then the signature: texts of
    // about 0.6 to 2.4 KB, 1.5 KB on average.
    size_t target = 480 + r.Below(1600);
    m.text = Body(r, target, m.from, m.to, addr, r.Below(25) == 0);
    v.push_back(std::move(m));
  }
  return v;
}

bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

int Usage() {
  fprintf(stderr,
          "usage: gen_bench_base DIR PORT [--config-only] [--big N] [--small N] "
          "[--small-msgs N] [--jam]\n");
  return 2;
}

bool ParseCount(const char* s, int lo, int hi, int* out) {
  char* e = nullptr;
  errno = 0;
  long v = strtol(s, &e, 10);
  if (errno || !e || *e || v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string dir = argv[1];
  int port = 0;
  if (!ParseCount(argv[2], 1, 65535, &port)) return Usage();
  bool config_only = false, jam = false;
  int nbig = 100000, nsmall = 50, small_msgs = 500;
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--config-only") {
      config_only = true;
    } else if (a == "--jam") {
      jam = true;
    } else if (i + 1 < argc && (a == "--big" || a == "--small" || a == "--small-msgs")) {
      int* dst = a == "--big" ? &nbig : a == "--small" ? &nsmall : &small_msgs;
      if (!ParseCount(argv[++i], a == "--big" ? 1 : 0, a == "--small" ? 99 : 1000000, dst))
        return Usage();
    } else {
      return Usage();
    }
  }

  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "gen_bench_base: cannot create %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  const std::string mb = dir + "/msgbase";
  if (mkdir(mb.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "gen_bench_base: cannot create %s: %s\n", mb.c_str(), strerror(errno));
    return 1;
  }

  std::string squish =
      "; Areas of the network load benchmark.\n"
      "Address 2:5020/1\n"
      "EchoArea BENCH.BIG msgbase/bench.big -$ 2:5020/1\n";
  for (int k = 1; k <= nsmall; k++) {
    char line[96];
    snprintf(line, sizeof line, "EchoArea BENCH.S%02d msgbase/bench.s%02d -$ 2:5020/1\n", k, k);
    squish += line;
  }
  if (jam) {
    squish = "# Areas of the network load benchmark, Squish and JAM.\n"
             "EchoArea BENCH.BIG msgbase/bench.big -b Squish\n"
             "EchoArea BENCH.BIGJAM msgbase/bench.bigjam -b Jam\n";
    for (int k = 1; k <= nsmall; k++) {
      char line[96];
      snprintf(line, sizeof line, "EchoArea BENCH.S%02d msgbase/bench.s%02d -b Squish\n", k, k);
      squish += line;
    }
  }
  char cfg[512];
  // Screen log: program events, connections, command lines, status replies
  // and errors; neither texts (0x10) nor bodies (0x20). No log file.
  snprintf(cfg, sizeof cfg,
           "; Server configuration of the network load benchmark.\n"
           "%s\n"
           "NNTPPort %d\n"
           "Listen 127.0.0.1\n"
           "MaxThreads 32\n"
           "LogToScreen 10F\n"
           "LogToFile 10F\n",
           jam ? "FidoConfig fido.cfg" : "SquishConfig squish.cfg", port);
  if (!WriteText(dir + (jam ? "/fido.cfg" : "/squish.cfg"), squish) ||
      !WriteText(dir + "/orvex.cfg", cfg)) {
    fprintf(stderr, "gen_bench_base: cannot write the configuration in %s\n", dir.c_str());
    return 1;
  }
  if (config_only) return 0;

  size_t bytes = 0;
  {
    std::vector<SqwMsg> big = Messages(1, nbig);
    for (const SqwMsg& m : big) bytes += m.text.size();
    if (SqwWrite(mb + "/bench.big", big) != 0) {
      fprintf(stderr, "gen_bench_base: cannot write %s/bench.big\n", mb.c_str());
      return 1;
    }
    if (jam) {
      std::vector<JamwMsg> jm(big.size());
      for (size_t i = 0; i < big.size(); i++) {
        jm[i].from = big[i].from;
        jm[i].to = big[i].to;
        jm[i].subj = big[i].subj;
        jm[i].datew = 1104537600u + uint32_t(i) * 600;
        jm[i].ctrl = big[i].ctrl;
        jm[i].text = big[i].text;
      }
      if (JamwWrite(mb + "/bench.bigjam", jm) != 0) {
        fprintf(stderr, "gen_bench_base: cannot write %s/bench.bigjam\n", mb.c_str());
        return 1;
      }
    }
  }
  for (int k = 1; k <= nsmall; k++) {
    char name[32];
    snprintf(name, sizeof name, "/bench.s%02d", k);
    std::vector<SqwMsg> small = Messages(uint64_t(100 + k), small_msgs);
    if (SqwWrite(mb + name, small) != 0) {
      fprintf(stderr, "gen_bench_base: cannot write %s%s\n", mb.c_str(), name);
      return 1;
    }
  }
  printf("gen_bench_base: %s: BENCH.BIG %d messages (text %.1f MB, %.0f bytes each), "
         "%d areas of %d\n",
         dir.c_str(), nbig, bytes / 1e6, nbig ? double(bytes) / nbig : 0.0, nsmall, small_msgs);
  return 0;
}
