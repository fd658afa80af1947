// The fidoconfig reader: echo areas, includes, variables and conditionals
// (see fidocfg.h).
#include "config/fidocfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace {

constexpr int INCLUDE_DEPTH_MAX = 32;
constexpr int VAR_EXPAND_MAX = 64;  // expansions per line: a value holding its own name stops

// What one line may hold as read and once its variables are expanded: a
// line that doubles a variable forty times must fail, not take all memory.
constexpr size_t FIDO_LINE_MAX = 64 * 1024;
// What one reading of the area list may take from its files, includes
// together (a file included again and again counts each time).
constexpr long long FIDO_READ_MAX = 64LL * 1024 * 1024;

// Closes the file of one reading whichever way the reading ends.
struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f) fclose(f);
  }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A value in double quotes loses them.
std::string Unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// '#' starts a comment at the start of a line or after a blank, so that a
// tag like FIDO#1 stays whole.
void StripComment(std::string& s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '#' && (i == 0 || IsBlank(s[i - 1]))) {
      s.resize(i);
      return;
    }
}

// Splits a line at blanks; a token that starts with '"' runs to the next '"'
// and loses its quotes. False for a quote that is never closed.
bool Tokens(const std::string& s, std::vector<std::string>* out) {
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) break;
    if (s[i] == '"') {
      size_t e = s.find('"', i + 1);
      if (e == std::string::npos) return false;
      out->push_back(s.substr(i + 1, e - i - 1));
      i = e + 1;
    } else {
      size_t e = i;
      while (e < s.size() && !IsBlank(s[e])) ++e;
      out->push_back(s.substr(i, e - i));
      i = e;
    }
  }
  return true;
}

// Options an EchoArea line takes from EchoAreaDefaults and may override.
struct AreaOpts_ {
  char type = 'M';     // 'S' Squish, 'J' JAM, 'M' *.MSG (the format's default), 'P' passthrough
  std::string desc;
  std::string aka;     // -a address
};

// One branch of a conditional: whether lines are taken now, whether any
// branch was taken already, whether "else" was seen.
struct Cond_ {
  bool active;
  bool taken;
  bool in_else;
  int line;
};

class Reader {
 public:
  Reader(FidoList_* out, std::string* err) : out_(out), err_(err) {
    vars_.emplace("OS", "UNIX");
    vars_.emplace("MODULE", "orvex");
  }

  bool File(const std::string& name, int depth) {
    if (depth > INCLUDE_DEPTH_MAX) return Fail(name, 0, "includes nested too deeply");
    // Only a regular file is read: a device never ends and a FIFO may never
    // speak. It is looked at before it is opened (opening a FIFO waits for
    // a writer) and again once open, in case it was replaced in between.
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return Fail(name, 0, "cannot open file");
    if (!S_ISREG(st.st_mode)) return Fail(name, 0, "cannot open file: not a regular file");
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat fst;
    if (fd < 0) return Fail(name, 0, "cannot open file");
    FileCloser in{fdopen(fd, "rb")};
    if (!in.f) {
      close(fd);
      return Fail(name, 0, "cannot open file");
    }
    if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode))
      return Fail(name, 0, "cannot open file: not a regular file");
    if (fst.st_size > FIDO_READ_MAX - used_) return TooLarge(name);
    std::pair<dev_t, ino_t> id{fst.st_dev, fst.st_ino};
    for (const auto& o : open_)
      if (o == id) return Fail(name, 0, "include loop: the file includes itself");
    open_.push_back(id);
    std::vector<Cond_> conds;
    std::string raw;
    int ln = 0;
    bool ok = true;
    int more = 0;
    while (ok && (more = GetLine(in.f, &raw)) > 0) {
      ++ln;
      if (more == 2) {
        ok = Fail(name, ln, "line longer than " + std::to_string(FIDO_LINE_MAX) + " bytes");
      } else if (used_ > FIDO_READ_MAX) {
        ok = TooLarge(name);
      } else {
        ok = Line(name, ln, raw, depth, conds);
      }
    }
    if (ok && more < 0) ok = Fail(name, ln + 1, std::string("read error: ") + strerror(errno));
    if (ok && !conds.empty()) ok = Fail(name, conds.back().line, "if without endif");
    open_.pop_back();
    return ok;
  }

 private:
  bool Fail(const std::string& file, int ln, const std::string& why) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
    // "literal" + string temporaries in optimised builds.
    std::string e = file;
    if (ln > 0) {
      e += ':';
      e += std::to_string(ln);
    }
    e += ": ";
    e += why;
    *err_ = std::move(e);
    return false;
  }
  bool TooLarge(const std::string& file) {
    return Fail(file, 0, "too large: the area list and its includes may hold at most " +
                             std::to_string(FIDO_READ_MAX >> 20) + " MB");
  }

  // Reads the next line without its LF into *line, counting its bytes in
  // used_. 1: a line; 2: a line longer than FIDO_LINE_MAX (the reading
  // stops there); 0: the end of the file; -1: a read error. A last line
  // without LF is a line.
  int GetLine(FILE* f, std::string* line) {
    line->clear();
    bool any = false;
    for (;;) {
      const int c = getc_unlocked(f);  // the reading's own stream
      if (c == EOF) return ferror(f) ? -1 : any ? 1 : 0;
      any = true;
      ++used_;
      if (c == '\n') return 1;
      if (line->size() >= FIDO_LINE_MAX) return 2;
      line->push_back(char(c));
    }
  }

  void Note(const std::string& file, int ln, const std::string& why) {
    out_->notes.push_back(file + ":" + std::to_string(ln) + ": " + why);
  }

  bool Active(const std::vector<Cond_>& conds) const { return conds.empty() || conds.back().active; }

  // Variable names are kept upper-cased: looked up regardless of case in
  // one step however many there are.
  static std::string Key(const std::string& name) {
    std::string k = name;
    for (char& c : k)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return k;
  }
  const std::string* Var(const std::string& name) const {
    auto it = vars_.find(Key(name));
    return it == vars_.end() ? nullptr : &it->second;
  }
  bool Defined(const std::string& name) const { return Var(name) || getenv(name.c_str()); }

  // [NAME] becomes the variable's value, else the environment variable's,
  // else nothing. A '[' without a closing ']' stays as it is. False when the
  // line would grow beyond FIDO_LINE_MAX.
  bool Expand(const std::string& s, std::string* out) const {
    std::string& r = *out;
    r.clear();
    size_t i = 0;
    int n = 0;
    while (i < s.size()) {
      size_t e;
      if (s[i] == '[' && n < VAR_EXPAND_MAX && (e = s.find(']', i + 1)) != std::string::npos &&
          e > i + 1) {
        std::string name = s.substr(i + 1, e - i - 1);
        const char* env = nullptr;
        const std::string* v = Var(name);
        if (!v) env = getenv(name.c_str());
        const size_t add = v ? v->size() : env ? strlen(env) : 0;
        if (add > FIDO_LINE_MAX - r.size()) return false;
        if (v)
          r += *v;
        else if (env)
          r += env;
        ++n;
        i = e + 1;
      } else {
        if (r.size() >= FIDO_LINE_MAX) return false;
        r += s[i++];
      }
    }
    return true;
  }
  // Expands the rest of a line, trimmed, or fails the reading at it.
  bool ExpandLine(const std::string& file, int ln, const std::string& s, std::string* out) {
    if (Expand(s, out)) {
      *out = Trim(*out);
      return true;
    }
    return Fail(file, ln,
                "line expands to more than " + std::to_string(FIDO_LINE_MAX) + " bytes");
  }

  // "A==B", "A!=B" (text compared regardless of case), "A=~PAT", "A!~PAT"
  // (a shell pattern, regardless of case). -1 when there is no operator.
  static int Compare(const std::string& expr) {
    static const char* const ops[] = {"==", "!=", "=~", "!~"};
    for (const char* op : ops) {
      size_t p = expr.find(op);
      if (p == std::string::npos) continue;
      std::string a = Unquote(Trim(expr.substr(0, p)));
      std::string b = Unquote(Trim(expr.substr(p + 2)));
      bool eq = op[1] == '=' ? Same(a, b.c_str())
                             : fnmatch(b.c_str(), a.c_str(), FNM_CASEFOLD) == 0;
      return (op[0] == '!') ? !eq : eq;
    }
    return -1;
  }

  bool Line(const std::string& file, int ln, std::string s, int depth, std::vector<Cond_>& conds) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
    StripComment(s);
    s = Trim(s);
    if (s.empty()) return true;
    size_t kend = 0;
    while (kend < s.size() && !IsBlank(s[kend])) ++kend;
    const std::string kw = s.substr(0, kend);
    const bool on = Active(conds);
    // Conditionals are followed even in lines that are not taken, so that
    // nesting stays right; their conditions are looked at only when taken.
    if (Same(kw, "if") || Same(kw, "ifdef") || Same(kw, "ifndef")) {
      bool v = false;
      if (on) {
        std::string arg;
        if (!ExpandLine(file, ln, s.substr(kend), &arg)) return false;
        if (arg.empty()) return Fail(file, ln, kw + " without a condition");
        if (Same(kw, "if")) {
          int c = Compare(arg);
          if (c < 0) return Fail(file, ln, "condition without ==, !=, =~ or !~: " + arg);
          v = c == 1;
        } else {
          v = Defined(arg) == Same(kw, "ifdef");
        }
      }
      conds.push_back({on && v, on ? v : true, false, ln});
      return true;
    }
    if (Same(kw, "elseif") || Same(kw, "else")) {
      if (conds.empty() || conds.back().in_else) return Fail(file, ln, kw + " without if");
      Cond_& c = conds.back();
      bool parent = conds.size() < 2 || conds[conds.size() - 2].active;
      if (Same(kw, "else")) {
        c.in_else = true;
        c.active = parent && !c.taken;
        c.taken = true;
        return true;
      }
      c.active = false;
      if (parent && !c.taken) {
        std::string arg;
        if (!ExpandLine(file, ln, s.substr(kend), &arg)) return false;
        int v = Compare(arg);
        if (v < 0) return Fail(file, ln, "condition without ==, !=, =~ or !~: " + arg);
        c.active = c.taken = v == 1;
      }
      return true;
    }
    if (Same(kw, "endif")) {
      if (conds.empty()) return Fail(file, ln, "endif without if");
      conds.pop_back();
      return true;
    }
    if (!on) return true;

    std::string rest;
    if (!ExpandLine(file, ln, s.substr(kend), &rest)) return false;
    if (Same(kw, "set")) {
      size_t eq = rest.find('=');
      std::string name = Trim(rest.substr(0, eq));
      if (name.empty()) {
        Note(file, ln, "set without a variable name, line skipped");
        return true;
      }
      // "set NAME" alone removes the variable.
      if (eq == std::string::npos)
        vars_.erase(Key(name));
      else
        vars_[Key(name)] = Unquote(Trim(rest.substr(eq + 1)));
      return true;
    }
    if (Same(kw, "include")) {
      std::vector<std::string> t;
      if (!Tokens(rest, &t) || t.size() != 1) return Fail(file, ln, "Include needs one file name");
      // As written (relative to the current directory, like base paths);
      // a relative name not found so is looked for beside the including file.
      std::string inc = t[0];
      struct stat st;
      if (inc[0] != '/' && stat(inc.c_str(), &st) != 0) {
        size_t slash = file.rfind('/');
        if (slash != std::string::npos) {
          std::string beside = file.substr(0, slash + 1) + inc;
          if (stat(beside.c_str(), &st) == 0) inc = beside;
        }
      }
      if (stat(inc.c_str(), &st) != 0) return Fail(file, ln, "cannot open include file " + t[0]);
      return File(inc, depth + 1);
    }
    if (Same(kw, "echoareadefaults")) {
      std::vector<std::string> t;
      if (!Tokens(rest, &t)) {
        Note(file, ln, "unclosed quote, line skipped");
        return true;
      }
      if (t.size() == 1 && Same(t[0], "off")) {
        defaults_ = AreaOpts_();
        return true;
      }
      AreaOpts_ d;
      std::string why;
      if (!Options(t, 0, &d, &why)) {
        Note(file, ln, why + ", line skipped");
        return true;
      }
      defaults_ = d;
      return true;
    }
    if (Same(kw, "echoarea")) {
      std::vector<std::string> t;
      if (!Tokens(rest, &t)) {
        Note(file, ln, "unclosed quote, line skipped");
        return true;
      }
      if (t.size() < 2) {
        Note(file, ln, "EchoArea without " + std::string(t.empty() ? "a tag" : "a path") +
                           ", line skipped");
        return true;
      }
      // A quoted tag may be empty or hold blanks and control bytes: such a
      // name cannot be a group name, nor an empty path a base.
      if (t[0].empty() || t[1].empty()) {
        Note(file, ln, std::string("EchoArea with an empty ") + (t[0].empty() ? "tag" : "path") +
                           ", line skipped");
        return true;
      }
      // No file name holds a NUL: one in the path would cut it short where
      // the base is opened, naming another base than the line shows.
      if (t[1].find('\0') != std::string::npos) {
        Note(file, ln, "EchoArea path holds a NUL byte, line skipped");
        return true;
      }
      for (unsigned char c : t[0])
        if (c <= ' ' || c == 0x7F) {
          Note(file, ln, "EchoArea tag holds a blank or a control character, line skipped");
          return true;
        }
      AreaOpts_ o = defaults_;
      std::string why;
      if (!Options(t, 2, &o, &why)) {
        Note(file, ln, why + ", area " + t[0] + " skipped");
        return true;
      }
      if (Same(t[1], "passthrough")) o.type = 'P';
      if (o.type == 'P') {
        ++out_->pass;
      } else if ((o.type == 'S' || o.type == 'J') && FidoFormatServed(o.type)) {
        out_->areas.push_back({t[0], t[1], o.desc, o.type, o.aka});
      } else {
        ++out_->other;
      }
      return true;
    }
    // The node's own lines, which a message it writes carries.
    if (Same(kw, "address")) {
      std::vector<std::string> t;
      if (Tokens(rest, &t) && !t.empty()) out_->addresses.push_back(t[0]);
      return true;
    }
    static const struct {
      const char* kw;
      std::string FidoList_::*field;
    } kNode[] = {{"sysop", &FidoList_::sysop},     {"origin", &FidoList_::origin},
                 {"echotosslog", &FidoList_::tosslog}, {"seqdir", &FidoList_::seqdir},
                 {"seqoutrun", &FidoList_::seqoutrun}};
    for (const auto& k : kNode)
      if (Same(kw, k.kw)) {
        out_->*k.field = Unquote(rest);
        return true;
      }
    return true;  // the many other keywords of the format are not ours
  }

  // Reads the options from t[from] on: -b TYPE, -pass, -d TEXT; every other
  // option and link address is left alone.
  static bool Options(const std::vector<std::string>& t, size_t from, AreaOpts_* o,
                      std::string* why) {
    for (size_t i = from; i < t.size(); ++i) {
      const std::string& w = t[i];
      if (Same(w, "-pass")) {
        o->type = 'P';
      } else if (Same(w, "-b")) {
        if (i + 1 >= t.size()) return *why = "-b without a base type", false;
        const std::string& b = t[++i];
        if (Same(b, "squish"))
          o->type = 'S';
        else if (Same(b, "jam"))
          o->type = 'J';
        else if (Same(b, "msg"))
          o->type = 'M';
        else if (Same(b, "passthrough"))
          o->type = 'P';
        else
          return *why = "unknown base type " + b, false;
      } else if (Same(w, "-d")) {
        if (i + 1 >= t.size()) return *why = "-d without a description", false;
        o->desc = t[++i];
      } else if (Same(w, "-a") && i + 1 < t.size()) {
        o->aka = t[++i];
      }
    }
    return true;
  }

  FidoList_* out_;
  std::string* err_;
  std::unordered_map<std::string, std::string> vars_;  // upper-cased name -> value
  std::vector<std::pair<dev_t, ino_t>> open_;
  long long used_ = 0;  // bytes read from every file so far
  AreaOpts_ defaults_;
};

}  // namespace

int ReadFidoConfig(const std::string& file, FidoList_* out, std::string* err) {
  *out = FidoList_();
  err->clear();
  Reader r(out, err);
  // Memory running out part way is a failure of this reading, never of the
  // server that asked for it: a rescan keeps the areas it has.
  try {
    return r.File(file, 0) ? 0 : -1;
  } catch (const std::exception& e) {
    *out = FidoList_();
    *err = file + ": cannot be read whole (" + e.what() + ")";
    return -1;
  }
}
