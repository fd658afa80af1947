// CHRS names, the iconv converters and the conversion of message texts into
// the clients' charset (see charset.h).
#include "form/charset.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <memory>
#include <mutex>
#include <vector>

#include "config/cfg.h"

namespace {

bool SameName(std::string_view a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Converters for the current target; rebuilt when the target changes.
std::vector<std::unique_ptr<Conv_>> Convs;
std::string ConvTarget;
std::string Replacement;  // the replacement character in the target
// Raised whenever the converters are dropped, so that no thread keeps an
// answer about one (written under ConvLock, read by any thread).
std::atomic<uint64_t> ConvGen{0};

// Each thread's last question and its answer: the names come from one table
// or the settings, so the same pointer asks again and again, once for every
// message a loader builds. Kept per thread, the answer needs no lock.
struct ConvMemo {
  const char* src = nullptr;
  std::string name;    // the name's text then (the settings' text may change)
  std::string target;  // the clients' charset then
  uint64_t gen = ~uint64_t(0);
  const Conv_* conv = nullptr;
};
thread_local ConvMemo Memo;

void Close(Conv_& c) {
  if (c.cd) iconv_close(static_cast<iconv_t>(c.cd));
  c.cd = nullptr;
}

// One iconv call over the whole input; false when it stopped early.
// *used tells how far it got.
bool Run(iconv_t cd, const char* in, size_t n, std::string* out, size_t* used, int* err) {
  char* ip = const_cast<char*>(in);
  size_t il = n;
  char buf[4096];
  for (;;) {
    char* op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out->append(buf, size_t(op - buf));
    if (r != size_t(-1)) break;
    if (errno == E2BIG) continue;
    *err = errno;
    *used = n - il;
    return false;
  }
  // Flush any shift state.
  char* op = buf;
  size_t ol = sizeof buf;
  iconv(cd, nullptr, nullptr, &op, &ol);
  out->append(buf, size_t(op - buf));
  *used = n;
  return true;
}

// Fills the byte table of c from iconv, or leaves c.table false when the
// source is not a single-byte charset (some byte alone is an incomplete
// sequence).
void BuildTable(Conv_& c, iconv_t cd) {
  for (int b = 0; b < 256; b++) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const char in = char(b);
    std::string o;
    size_t used = 0;
    int err = 0;
    bool ok = Run(cd, &in, 1, &o, &used, &err);
    if (!ok && err == EINVAL) return;  // a lead byte: multi-byte charset
    if (!ok || o.empty() || o.size() > 4) o = Replacement;
    c.len[b] = uint8_t(o.size());
    memcpy(c.out[b], o.data(), o.size());
    if (b != 0 && memchr(o.data(), 0, o.size())) c.nul = true;
  }
  c.table = true;
  c.ascii1 = c.ascii = true;
  for (int b = 0; b < 0x80; b++) {
    if (c.len[b] != 1) c.ascii1 = false;
    if (c.len[b] != 1 || c.out[b][0] != char(b)) c.ascii = false;
  }
}

// Drops every converter; ConvLock is held.
void DropAll() {
  for (auto& c : Convs) Close(*c);
  Convs.clear();
  ConvTarget.clear();
  ConvGen.fetch_add(1, std::memory_order_release);
}

void Refresh() {
  if (ConvTarget == CharsetN) return;
  DropAll();
  ConvTarget = CharsetN;
  Replacement.assign(1, '?');
  if (!CharsetN[0]) return;
  iconv_t cd = iconv_open(CharsetN, "UTF-8");
  if (cd == iconv_t(-1)) return;
  std::string o;
  size_t used;
  int err;
  if (Run(cd, "\xEF\xBF\xBD", 3, &o, &used, &err) && !o.empty() && o.size() <= 4) Replacement = o;
  iconv_close(cd);
}

}  // namespace



namespace {
// Guards the converter list and every use of an iconv descriptor (which
// keeps state between calls): loader threads build articles at the same
// time, and sessions may convert while they do.
std::mutex& ConvLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
}  // namespace

const Conv_* ConvFor(const char* src) {
  if (src && src == Memo.src && Memo.gen == ConvGen.load(std::memory_order_acquire) &&
      Memo.name == src && Memo.target == CharsetN)
    return Memo.conv;
  std::lock_guard<std::mutex> lk(ConvLock());
  Refresh();
  if (!ConvTarget.size() || !src || !*src) return nullptr;
  const Conv_* r = nullptr;
  for (const auto& c : Convs)
    if (SameName(c->src, src)) {
      r = c.get();
      break;
    }
  if (!r) {
    auto c = std::make_unique<Conv_>();
    c->src = src;
    iconv_t cd = iconv_open(ConvTarget.c_str(), src);
    if (cd != iconv_t(-1)) {
      BuildTable(*c, cd);
      if (c->table)
        iconv_close(cd);
      else
        c->cd = cd;
    }
    Convs.push_back(std::move(c));
    r = Convs.back().get();
  }
  if (!r->cd && !r->table) r = nullptr;
  Memo.src = src;
  Memo.name = src;
  Memo.target = ConvTarget;
  Memo.gen = ConvGen.load(std::memory_order_relaxed);
  Memo.conv = r;
  return r;
}


void ConvAppend(const Conv_& c, std::string_view text, std::string* out) {
  if (c.table) {
    const size_t at = out->size();
    out->resize(at + 4 * text.size());
    out->resize(at + ConvTableInto(c, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size(), out->data() + at));
    return;
  }
  iconv_t cd = static_cast<iconv_t>(c.cd);
  if (!cd) {
    out->append(text);
    return;
  }
  std::lock_guard<std::mutex> lk(ConvLock());
  size_t pos = 0;
  // Each failure skips one byte, so the loop ends within text.size() rounds.
  while (pos < text.size()) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t used = 0;
    int err = 0;
    if (Run(cd, text.data() + pos, text.size() - pos, out, &used, &err)) break;
    pos += used;
    out->append(Replacement);
    pos++;
  }
}

size_t ConvTableInto(const Conv_& c, const unsigned char* p, size_t n, char* out) {
  char* o = out;
  for (size_t i = 0; i < n; ++i) {
    if (c.ascii) {
      // Eight bytes below 0x80 at a time go as they are.
      uint64_t w;
      while (i + 8 <= n && (memcpy(&w, p + i, 8), !(w & 0x8080808080808080ull))) {
        memcpy(o, &w, 8);
        o += 8;
        i += 8;
      }
      if (i == n) break;
    }
    const unsigned char b = p[i];
    if (c.len[b] == 1) {
      *o++ = c.out[b][0];
      continue;
    }
    memcpy(o, c.out[b], c.len[b]);
    o += c.len[b];
  }
  return size_t(o - out);
}

bool ConvStrict(const char* to, const char* from, std::string_view in, std::string* out) {
  out->clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) return false;
  size_t used = 0;
  int err = 0;
  bool ok = Run(cd, in.data(), in.size(), out, &used, &err);
  iconv_close(cd);
  return ok;
}

void ConvReset() {
  std::lock_guard<std::mutex> lk(ConvLock());
  DropAll();
}
