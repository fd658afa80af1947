// fidoconfig reader: a table of small files (includes, variables, defaults,
// conditionals, quoted descriptions, bad lines) and the areas each must give;
// then the area table built from one, with AreaIncl/AreaExcl and the check
// that FidoConfig and SquishConfig exclude each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "areas/arealist.h"
#include "config/cfg.h"
#include "config/fidocfg.h"
#include "nntp/server.h"
#include "areas/snapshot.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a scratch directory as its current directory and puts the program's global
// settings back to their defaults before and after. The current directory, the environment and
// globals such as pAreas and FidoConfigN belong to the whole process, so two of these tests must
// not run at the same time in one process.
class FidoCfgTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvex-fido-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer that ends with a NUL;
    // the vector provides both.
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    ASSERT_NE(mkdtemp(b.data()), nullptr);
    dir_ = b.data();
    // Taken before the move into the scratch directory, as TearDown needs it to get back out.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    setenv("ORVEX_FIDO_TEST_ENV", "fromenv", 1);
    // Removed in case the caller's environment has it: the rows in kCases that use this name count
    // on it expanding to nothing and on ifndef finding it undefined.
    unsetenv("ORVEX_FIDO_TEST_UNSET");
    CfgDefaults();
  }
  void TearDown() override {
    FreeAreas();
    CfgDefaults();
    unsetenv("ORVEX_FIDO_TEST_ENV");
    // Leave the scratch directory before deleting it. Otherwise the process would stand in a
    // directory that no longer exists, and the next SetUp could not read its current path.
    fs::current_path(old_cwd_);
    // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Releases the global area table: descriptions with free(), the array with delete[]. The loop
  // reaches only NArTot entries, so a test that fills pAreas through ReadFidoAreas has to set
  // NArTot from the result first, or the descriptions are not released. A second call finds pAreas
  // null and does nothing, so a test may call this itself and still let TearDown run it.
  static void FreeAreas() {
    for (int i = 0; pAreas && i < NArTot; ++i) free(pAreas[i].desc);
    delete[] pAreas;
    pAreas = nullptr;
    NArTot = NAreas = 0;
  }
  // The name is taken from dir_, not from the current directory; Snippets moves into a
  // subdirectory and therefore passes names with that subdirectory in front. Parent directories
  // are made as needed, and an existing file is replaced.
  void Write(const std::string& name, const std::string& text) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    // Binary mode writes the text byte for byte, which the rows with CR LF line ends, a lone CR or
    // a NUL byte depend on.
    std::ofstream o(p, std::ios::binary);
    o << text;
    ASSERT_TRUE(o.good()) << name;
  }
  std::string dir_;
  fs::path old_cwd_;
};

// Areas as "TAG PATH fmt [desc]", one per area, in order.
std::vector<std::string> Show(const FidoList_& l) {
  std::vector<std::string> v;
  for (const FidoArea_& a : l.areas)
    v.push_back(a.tag + " " + a.path + " " + a.fmt + (a.desc.empty() ? "" : " [" + a.desc + "]"));
  return v;
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}
// "set vK=valueK" for K below n.
std::string ManyVars(int n) {
  // For 100000 variables this comes to a little over 2 MB, well below the 64 MB bound on what is
  // read, so the row tests the variable lookup and not that bound.
  std::string r;
  for (int i = 0; i < n; ++i) r += "set v" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
  return r;
}

struct Case {
  const char* name;
  // File name to content, the names relative to the row's own directory; a slash in a name makes a
  // subdirectory.
  std::map<std::string, std::string> files;  // "config" is read
  std::vector<std::string> areas;
  // Expected counts of areas left out of the list: pass for passthrough ones, however that is
  // written, and other for those with no base type or one such as Msg. In the first row three PASS
  // areas give 3, and MSG.AREA with NO.TYPE gives 2.
  int pass, other;
  const char* note;   // a skipped line's complaint must hold this; "" = none
  // When this is set, the areas, counts and note of the row are not compared.
  const char* error;  // the whole file fails with this in the reason; "" = reads
};

// Sizes here are exact. The 28 taken from 65536 are the bytes around the description, 27 up to and
// including the opening quote and 1 for the closing one, so that line is just at the limit. The
// NUL row passes its length, 64, because a plain literal would end at the NUL; change the text and
// the length must follow. mb.cfg has 1024 lines of 1025 bytes, 1049600 in all, so 63 inclusions
// fit in 64 MB and the 64th does not; 70 are written.
const Case kCases[] = {
    {"base types, keywords in any case, paths as written, links and options ignored",
     {{"config",
       "EchoArea Fido.Test /var/Spool/Fido/Test -b Squish -a 2:5020/1 2:5020/2\n"
       "ECHOAREA RU.GENERAL msgbase/ru.general -b squish -$m 200 -p 30 2:5020/1\n"
       "echoarea JAM.AREA msgbase/jam -b Jam\n"
       "EchoArea MSG.AREA msgbase/msg -b Msg\n"
       "EchoArea NO.TYPE msgbase/notype\n"
       "EchoArea PASS.ONE passthrough\n"
       "EchoArea PASS.TWO msgbase/p2 -b Squish -pass\n"
       "EchoArea PASS.THREE msgbase/p3 -b passthrough\n"
       "NetmailArea NETMAIL msgbase/netmail -b Squish\n"
       "BadArea BAD msgbase/bad -b Squish\n"
       "DupeArea DUPE msgbase/dupe -b Squish\n"
       "Address 2:5020/1\n"}},
     {"Fido.Test /var/Spool/Fido/Test S", "RU.GENERAL msgbase/ru.general S", "JAM.AREA msgbase/jam J"},
     3, 2, "", ""},
    {"comments: a line, after a blank, not inside a word",
     {{"config",
       "# EchoArea OFF.ONE a -b Squish\n"
       "   # EchoArea OFF.TWO b -b Squish\n"
       "EchoArea FIDO#1 msgbase/f#1 -b Squish # -b Jam\n"
       "EchoArea CUT msgbase/cut #-b Squish\n"}},
     {"FIDO#1 msgbase/f#1 S"}, 0, 1, "", ""},
    {"descriptions: quoted with blanks, bare word, last wins, CR LF line ends",
     {{"config",
       "EchoArea A a -b Squish -d \"Talk about   everything\"\r\n"
       "EchoArea B b -d Word -b Squish\r\n"
       "EchoArea C c -b Squish -d \"first\" -d \"second\"\r\n"
       "EchoArea D d -b Squish -d \"\"\r\n"}},
     {"A a S [Talk about   everything]", "B b S [Word]", "C c S [second]", "D d S"}, 0, 0, "",
     ""},
    {"EchoAreaDefaults: base type and description for later lines, overridden, OFF",
     {{"config",
       "EchoArea BEFORE before\n"
       "EchoAreaDefaults -b Squish -d \"default text\"\n"
       "EchoArea ONE one\n"
       "EchoArea TWO two -b Jam\n"
       "EchoArea THREE three -d own\n"
       "EchoAreaDefaults -b Squish\n"
       "EchoArea FOUR four\n"
       "EchoAreaDefaults OFF\n"
       "EchoArea AFTER after\n"}},
     {"ONE one S [default text]", "TWO two J [default text]", "THREE three S [own]", "FOUR four S"},
     0, 2, "", ""},
    {"variables: set, [VAR] in paths and options, environment, unset, any case",
     {{"config",
       "set base=/srv/fido\n"
       "set TYPE = \"Squish\"\n"
       "EchoArea A [base]/a -b [type]\n"
       "EchoArea B [ORVEX_FIDO_TEST_ENV]/b -b Squish\n"
       "EchoArea C x[ORVEX_FIDO_TEST_UNSET]y -b Squish\n"
       "set base\n"
       "EchoArea D [base]/d -b Squish\n"
       "EchoArea E [base/e -b Squish\n"}},
     {"A /srv/fido/a S", "B fromenv/b S", "C xy S", "D /d S", "E [base/e S"}, 0, 0, "", ""},
    {"if, elseif, else with == and != regardless of case; nesting; [OS]",
     {{"config",
       "set sys=Linux\n"
       "if [sys]==linux\n"
       "  EchoArea YES.ONE a -b Squish\n"
       "elseif [sys]==Linux\n"
       "  EchoArea NO.ONE b -b Squish\n"
       "else\n"
       "  EchoArea NO.TWO c -b Squish\n"
       "endif\n"
       "IF [sys] != linux\n"
       "  EchoArea NO.THREE d -b Squish\n"
       "ElseIf [OS]==unix\n"
       "  EchoArea YES.TWO e -b Squish\n"
       "  if [sys]==bsd\n"
       "    EchoArea NO.FOUR f -b Squish\n"
       "  else\n"
       "    EchoArea YES.THREE g -b Squish\n"
       "  endif\n"
       "Else\n"
       "  EchoArea NO.FIVE h -b Squish\n"
       "EndIf\n"
       "if [module]=~orv*\n"
       "  EchoArea YES.FOUR i -b Squish\n"
       "endif\n"}},
     {"YES.ONE a S", "YES.TWO e S", "YES.THREE g S", "YES.FOUR i S"}, 0, 0, "", ""},
    {"ifdef and ifndef on variables and the environment; an untaken branch is not looked at",
     {{"config",
       "set here=1\n"
       "ifdef here\n EchoArea A a -b Squish\nendif\n"
       "ifndef here\n EchoArea NO.A x -b Squish\n Include missing.cfg\n if nonsense\n endif\nendif\n"
       "ifdef ORVEX_FIDO_TEST_ENV\n EchoArea B b -b Squish\nendif\n"
       "ifndef ORVEX_FIDO_TEST_UNSET\n EchoArea C c -b Squish\nelse\n EchoArea NO.C y -b Squish\n"
       "endif\n"}},
     {"A a S", "B b S", "C c S"}, 0, 0, "", ""},
    {"Include: as written, else beside the including file; variables cross files",
     {{"config", "set dir=areas\nInclude [dir]/one.cfg\nEchoArea MAIN main -b Squish\n"},
      {"areas/one.cfg", "EchoAreaDefaults -b Squish\nEchoArea ONE one\ninclude two.cfg\n"},
      {"areas/two.cfg", "set x=2\nEchoArea TWO.[x] two\n"}},
     {"ONE one S", "TWO.2 two S", "MAIN main S"}, 0, 0, "", ""},
    {"bad EchoArea lines are skipped with a complaint",
     {{"config",
       "EchoArea\n"
       "EchoArea LONELY\n"
       "EchoArea Q q -b Squish -d \"never closed\n"
       "EchoArea T t -b Hudson\n"
       "EchoArea U u -b\n"
       "EchoArea V v -b Squish -d\n"
       "EchoArea GOOD good -b Squish\n"
       "set =value\n"}},
     {"GOOD good S"}, 0, 0, "config:4: unknown base type Hudson, area T skipped", ""},
    {"bad tags: empty, with a blank, with a CR; an empty path",
     {{"config",
       "EchoArea \"\" empty.tag -b Squish\n"
       "EchoArea \"A B\" blank -b Squish\n"
       "EchoArea \"A\rB\" cr -b Squish\n"
       "EchoArea \"A\tB\" tab -b Squish\n"
       "EchoArea EMPTY.PATH \"\" -b Squish\n"
       "EchoArea GOOD good -b Squish\n"}},
     {"GOOD good S"}, 0, 0, "config:5: EchoArea with an empty path, line skipped", ""},
    {"bad path: one holding a NUL byte",
     {{"config", std::string("EchoArea NUL msgbase/a\0b -b Squish\nEchoArea GOOD good -b Squish\n", 64)}},
     {"GOOD good S"}, 0, 0, "config:1: EchoArea path holds a NUL byte, line skipped", ""},
    {"missing include", {{"config", "EchoArea A a -b Squish\nInclude nothere.cfg\n"}}, {}, 0, 0,
     "", "config:2: cannot open include file nothere.cfg"},
    {"include loop", {{"config", "Include b.cfg\n"}, {"b.cfg", "Include config\n"}}, {}, 0, 0, "",
     "config: include loop"},
    {"a file including itself", {{"config", "include config\n"}}, {}, 0, 0, "", "include loop"},
    {"if without endif", {{"config", "if a==a\nEchoArea A a -b Squish\n"}}, {}, 0, 0, "",
     "config:1: if without endif"},
    {"endif without if", {{"config", "endif\n"}}, {}, 0, 0, "", "config:1: endif without if"},
    {"else twice", {{"config", "ifdef x\nelse\nelse\nendif\n"}}, {}, 0, 0, "",
     "config:3: else without if"},
    {"if without an operator", {{"config", "if something\nendif\n"}}, {}, 0, 0, "",
     "config:1: condition without"},
    {"Include without a name", {{"config", "Include\n"}}, {}, 0, 0, "",
     "config:1: Include needs one file name"},
    {"a directory as the file", {{"config", "Include areas\n"}, {"areas/x", ""}}, {}, 0, 0, "",
     "areas: cannot open file"},
    {"a device as the file: refused, not read without end",
     {{"config", "EchoArea A a -b Squish\nInclude /dev/zero\n"}}, {}, 0, 0, "",
     "/dev/zero: cannot open file: not a regular file"},
    {"a variable doubled line after line stops at 64 KB",
     {{"config", "set A=x\n" + Repeat("set A=[A][A]\n", 40) + "EchoArea A [A] -b Squish\n"}}, {},
     0, 0, "", "config:17: line expands to more than 65536 bytes"},
    {"a line of 64 KB is read, a longer one stops the reading",
     {{"config", "EchoArea A a -b Squish -d \"" + std::string(65536 - 28, 'd') + "\"\n"}},
     {"A a S [" + std::string(65536 - 28, 'd') + "]"}, 0, 0, "", ""},
    {"a line longer than 64 KB", {{"config", "EchoArea B b\n" + std::string(65537, 'x') + "\n"}},
     {}, 0, 0, "", "config:2: line longer than 65536 bytes"},
    {"a file included again and again stops at 64 MB read",
     {{"config", Repeat("Include mb.cfg\n", 70)}, {"mb.cfg", Repeat("#" + std::string(1023, 'c') + "\n", 1024)}},
     {}, 0, 0, "", "mb.cfg: too large: the area list and its includes may hold at most 64 MB"},
    {"many variables: each name keeps its last value, regardless of case",
     {{"config", ManyVars(100000) + "set v7=last\nset V99999\n"
                 "EchoArea A [v0]/[V7]/[v99998]/[v99999] -b Squish\n"}},
     {"A value0/last/value99998/ S"}, 0, 0, "", ""},
};

TEST_F(FidoCfgTest, Snippets) {
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string sub = "case" + std::to_string(n++);
    // A directory per row keeps an Include from finding a file that an earlier row left behind.
    fs::create_directories(fs::path(dir_) / sub);
    fs::current_path(fs::path(dir_) / sub);
    for (const auto& [name, text] : c.files) Write(sub + "/" + name, text);
    FidoList_ list;
    std::string err;
    // The bare relative name matters: complaints begin with the name as given, and the rows expect
    // "config:" and a line number.
    int rc = ReadFidoConfig("config", &list, &err);
    if (*c.error) {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      continue;
    }
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(Show(list), c.areas);
    EXPECT_EQ(list.pass, c.pass);
    EXPECT_EQ(list.other, c.other);
    // One matching complaint is enough here; how many there are is checked below.
    if (*c.note) {
      bool found = false;
      for (const std::string& s : list.notes) found = found || s.find(c.note) != std::string::npos;
      EXPECT_TRUE(found) << testing::PrintToString(list.notes);
    }
    // The start of a row's name selects the check. A row named "bad..." must hold exactly one line
    // that draws no complaint and end each line with a newline: eight lines with one good one must
    // give seven notes. Rows with any other name must give no notes.
    if (std::string(c.name).rfind("bad", 0) == 0) {
      // Every bad line but the last good one was named.
      EXPECT_EQ(list.notes.size(), std::count(c.files.at("config").begin(),
                                              c.files.at("config").end(), '\n') - 1)
          << testing::PrintToString(list.notes);
    } else {
      EXPECT_TRUE(list.notes.empty()) << testing::PrintToString(list.notes);
    }
  }
}

// JAM areas are read as such; whether they are served is one decision.
TEST_F(FidoCfgTest, JamAreasFollowTheServedFormats) {
  Write("config", "EchoArea J.ONE msgbase/j -b Jam -d \"jam area\"\n");
  FidoList_ list;
  std::string err;
  ASSERT_EQ(ReadFidoConfig("config", &list, &err), 0);
  // Either answer of FidoFormatServed is accepted, but the reader has to agree with it: a served
  // JAM area is listed with its description, an unserved one is only counted in other.
  if (FidoFormatServed('J')) {
    ASSERT_EQ(Show(list), std::vector<std::string>{"J.ONE msgbase/j J [jam area]"});
    EXPECT_EQ(list.other, 0);
  } else {
    EXPECT_TRUE(list.areas.empty());
    EXPECT_EQ(list.other, 1);
  }
  EXPECT_TRUE(FidoFormatServed('S'));
}

// The JAM sample's area list (a copy of the shared fixture) reads as two
// JAM areas.
TEST_F(FidoCfgTest, SharedJamSampleList) {
  // Built from ORVEX_SOURCE_DIR because the fixture has moved the current directory away from
  // wherever the test was started.
  const fs::path cfg = fs::path(ORVEX_SOURCE_DIR) / "tests/fixtures/jam-sample/areas.cfg";
  FidoList_ list;
  std::string err;
  ASSERT_EQ(ReadFidoConfig(cfg.string(), &list, &err), 0) << err;
  // The sum is 2 whether JAM areas are listed or only counted as other, so this test does not
  // depend on that choice.
  EXPECT_EQ(int(list.areas.size()) + list.other, 2);
  EXPECT_EQ(list.pass, 0);
}

// The area table from a fidoconfig: tags upper-cased, paths kept, format and
// description set, AreaIncl/AreaExcl applied, the skipped areas counted;
// errors reported with a "- " line.
TEST_F(FidoCfgTest, AreaTableFromFidoConfig) {
  // LOCAL.SYSOP falls under AreaExcl alone and ends up 'n'. LOCAL.NEWS falls under both, and the
  // longer AreaIncl entry keeps it at 'Y'. FIDO.TEST matches neither and stays enabled.
  Write("orvex.cfg", "FidoConfig  fido/Config\nAreaExcl LOCAL\nAreaIncl LOCAL.NEWS\n");
  Write("fido/Config",
        "EchoAreaDefaults -b Squish\n"
        "EchoArea fido.test Base/Fido.Test -d \"Test area\"\n"
        "EchoArea local.sysop base/local.sysop\n"
        "EchoArea local.news base/local.news\n"
        "EchoArea PASS passthrough\n"
        "EchoArea OLD base/old -b Msg\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(ReadConfig("orvex.cfg"), 0);
  EXPECT_STREQ(FidoConfigN, "fido/Config");
  int r = ReadFidoAreas(FidoConfigN);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  // The result packs two counts: all areas in the upper 16 bits, enabled ones in the lower. Three
  // areas with one excluded give 3 and 2. This is an ASSERT because the lines below index
  // pAreas[0] to pAreas[2].
  ASSERT_EQ(r, (3 << 16) | 2);
  // The test sets the total itself so that FreeAreas reaches all three descriptions.
  NArTot = 3;
  EXPECT_STREQ(pAreas[0].name, "FIDO.TEST");
  EXPECT_STREQ(pAreas[0].path, "Base/Fido.Test");
  EXPECT_EQ(pAreas[0].fmt, 'S');
  ASSERT_NE(pAreas[0].desc, nullptr);
  EXPECT_STREQ(pAreas[0].desc, "Test area");
  EXPECT_EQ(pAreas[0].enabl, 'Y');
  EXPECT_STREQ(pAreas[1].name, "LOCAL.SYSOP");
  // Without a description the pointer is null, not an empty string.
  EXPECT_EQ(pAreas[1].desc, nullptr);
  EXPECT_EQ(pAreas[1].enabl, 'n');
  EXPECT_STREQ(pAreas[2].name, "LOCAL.NEWS");
  EXPECT_EQ(pAreas[2].enabl, 'Y');
  EXPECT_EQ(FidoPass, 1);
  EXPECT_EQ(FidoOther, 1);

  // A file that cannot be used, lines skipped, an empty list.
  FreeAreas();
  // FidoConfigN still holds fido/Config from the ReadConfig above, so each row only rewrites that
  // file, and the complaints carry that name. A file that cannot be used gives -1, while a
  // readable one with nothing to list gives 0 and prints nothing.
  struct Bad {
    const char* text;
    int rc;
    const char* out;
  } const bad[] = {
      {"Include nowhere\n", -1, "- fido/Config:1: cannot open include file nowhere\n"},
      {"EchoArea X x -b Squish -d \"open\nEchoArea Y y -b Squish\n", 1 << 16 | 1,
       "- fido/Config:1: unclosed quote, line skipped\n"},
      {"EchoArea ONLY.MSG x\n", 0, ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    Write("fido/Config", b.text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadFidoAreas(FidoConfigN), b.rc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), b.out);
    // Only a positive result carries a total; 1 << 16 | 1 gives back 1. Shifting -1 would put a
    // negative number into NArTot.
    if (b.rc > 0) NArTot = b.rc >> 16;
    FreeAreas();
  }
  // Both lengths are one past the limit, 128 for a tag of at most 127 and 252 for a path of at
  // most 251. Each line is dropped with its own complaint, which leaves no areas and a result of
  // 0.
  Write("fido/Config", "EchoArea " + std::string(128, 'T') + " x -b Squish\nEchoArea OK " +
                           std::string(252, 'p') + " -b Squish\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadFidoAreas(FidoConfigN), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "- Area tag longer than 127 characters, line skipped: " + std::string(128, 'T') +
                "\n- Base path longer than 251 characters, area OK skipped\n");
}

// A -d description reaches the area table as a Descriptions file's text
// does: one field of one LIST NEWSGROUPS line, whether read at start-up or
// at a rescan.
TEST_F(FidoCfgTest, DescriptionsAreCleanedAsTheEchoListIs) {
  // A tab or CR inside the text becomes a blank, and blanks at the ends are cut off. A text of
  // nothing else ends up as no description: null in pAreas, an empty string in AreaDef_.
  Write("config",
        "EchoArea TABS t -b Squish -d \"a\tb\rc\"\n"
        "EchoArea ENDS e -b Squish -d \" \t padded\t \"\n"
        "EchoArea BLANK b -b Squish -d \" \t \"\n");
  const char* const want[] = {"a b c", "padded", nullptr};
  testing::internal::CaptureStdout();
  const int r = ReadFidoAreas("config");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(r, (3 << 16) | 3);
  NArTot = 3;
  // ReadAreaDefs is given no file name and takes the list from FidoConfigN, whereas ReadFidoAreas
  // above got the name as an argument. Both must read the same file for the comparison to mean
  // anything.
  snprintf(FidoConfigN, sizeof FidoConfigN, "config");
  std::vector<AreaDef_> defs;
  ASSERT_EQ(ReadAreaDefs(&defs), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(pAreas[i].name);
    if (want[i]) {
      ASSERT_NE(pAreas[i].desc, nullptr);
      EXPECT_STREQ(pAreas[i].desc, want[i]);
      EXPECT_EQ(defs[size_t(i)].desc, want[i]);
    } else {
      EXPECT_EQ(pAreas[i].desc, nullptr);
      EXPECT_EQ(defs[size_t(i)].desc, "");
    }
  }
}

// The area list a rescan reads fails with its reason, whatever the reason:
// the caller keeps the areas it has.
TEST_F(FidoCfgTest, AFailedRereadSaysWhy) {
  snprintf(FidoConfigN, sizeof FidoConfigN, "config");
  struct Case {
    std::string text;
    const char* why;
  } const cases[] = {
      {"set A=x\n" + Repeat("set A=[A][A]\n", 40), "config:17: line expands to more than 65536 bytes"},
      {"Include /dev/zero\n", "/dev/zero: cannot open file: not a regular file"},
      {"if a==a\n", "config:1: if without endif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Write("config", c.text);
    // Starts with one element so that the check for an empty vector shows that a failed read
    // clears it.
    std::vector<AreaDef_> defs(1);
    std::string why;
    EXPECT_EQ(ReadAreaDefs(&defs, &why), -1);
    // The whole reason is compared, not a part of it as in Snippets, so extra text before or after
    // it would fail here.
    EXPECT_EQ(why, c.why);
    EXPECT_TRUE(defs.empty());
  }
}

TEST_F(FidoCfgTest, FidoConfigKeyword) {
  struct Case {
    const char* text;
    int rc;
    const char* out;
  } const cases[] = {
      {"FidoConfig /etc/fido/config\nSquishConfig squish.cfg\n", -1,
       "- FidoConfig and SquishConfig cannot both be given !\n"},
      {"SquishConfig squish.cfg\nfidoconfig /etc/fido/config\n", -1,
       "- FidoConfig and SquishConfig cannot both be given !\n"},
      {"FidoConfig\n", -1, "- FidoConfig needs a file name of at most 255 characters !\n"},
      {"FIDOCONFIG /etc/Fido/Config\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row starts from the defaults, so a file name read by an earlier row cannot count as the
    // second of the two keywords. The conflict is tried in both orders.
    CfgDefaults();
    Write("orvex.cfg", c.text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadConfig("orvex.cfg"), c.rc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    if (c.rc == 0) {
      EXPECT_STREQ(FidoConfigN, "/etc/Fido/Config");
    }
  }
  // 256 characters is one more than allowed, and it is refused with the same message as a missing
  // name.
  Write("orvex.cfg", "FidoConfig " + std::string(256, 'x') + "\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadConfig("orvex.cfg"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "- FidoConfig needs a file name of at most 255 characters !\n");
}

}  // namespace
