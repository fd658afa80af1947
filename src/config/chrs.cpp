// CHRS names as FidoNet software writes them.
#include "config/chrs.h"

#include <cstring>
#include <strings.h>

namespace {

// Translates charset names in both directions by scanning constant tables from the top, comparing
// whole names with case ignored. Each direction has its own table, because several CHRS spellings
// lead to one charset while the way back needs a single spelling with its level. Results point to
// string literals, so callers must not free them.
struct ChrsName {
  const char* chrs;
  const char* mime;
};

// CHRS names as FidoNet software writes them, with the spellings seen in
// practice, and the charset each stands for.
const ChrsName kChrs[] = {
    {"ASCII", "US-ASCII"},         {"IBMPC", "IBM437"},          {"CP437", "IBM437"},
    {"CP850", "IBM850"},           {"CP852", "IBM852"},          {"CP866", "IBM866"},
    {"+7_FIDO", "IBM866"},         {"+7FIDO", "IBM866"},         {"FIDO7", "IBM866"},
    {"CP-866", "IBM866"},          {"CP848", "IBM848"},          {"CP1250", "windows-1250"},
    {"CP1251", "windows-1251"},    {"CP1252", "windows-1252"},   {"LATIN-1", "ISO-8859-1"},
    {"LATIN-2", "ISO-8859-2"},     {"LATIN-5", "ISO-8859-9"},    {"LATIN-9", "ISO-8859-15"},
    {"MAC", "macintosh"},          {"CP10000", "macintosh"},     {"KOI8-R", "KOI8-R"},
    {"UTF-8", "UTF-8"},
};

// Code pages a CODEPAGE line may give for IBMPC.
const struct {
  int cp;
  const char* mime;
} kCodepages[] = {{437, "IBM437"}, {850, "IBM850"}, {852, "IBM852"}, {866, "IBM866"},
                  {848, "IBM848"}};

// The length test comes first because a need not end in NUL, and because strncasecmp alone would
// let the prefix "CP86" match "CP866".
bool SameName(std::string_view a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

const char* ChrsToMime(std::string_view chrs, int codepage) {
  // IBMPC with codepage 850 gives IBM850; an unlisted number such as 855 falls through to the
  // table below and gives IBM437. Other names ignore codepage.
  if (codepage && SameName(chrs, "IBMPC"))
    for (const auto& c : kCodepages)
      if (c.cp == codepage) return c.mime;
  for (const ChrsName& c : kChrs)
    if (SameName(chrs, c.chrs)) return c.mime;
  return nullptr;
}

const char* MimeToChrs(const char* mime) {
  static const struct {
    const char* mime;
    const char* chrs;
  } kLevels[] = {{"US-ASCII", "ASCII 1"},      {"IBM437", "CP437 2"},       {"IBM850", "CP850 2"},
                 {"IBM852", "CP852 2"},        {"IBM866", "CP866 2"},       {"IBM848", "CP848 2"},
                 {"windows-1250", "CP1250 2"}, {"windows-1251", "CP1251 2"}, {"windows-1252", "CP1252 2"},
                 {"ISO-8859-1", "LATIN-1 2"},  {"ISO-8859-2", "LATIN-2 2"},  {"ISO-8859-9", "LATIN-5 2"},
                 {"ISO-8859-15", "LATIN-9 2"}, {"macintosh", "MAC 2"},       {"KOI8-R", "KOI8-R 2"},
                 {"UTF-8", "UTF-8 4"}};
  // mime must not be null, since it becomes a string_view here. Aliases don't survive a round
  // trip: "+7_FIDO" maps to IBM866, which comes back as "CP866 2".
  for (const auto& l : kLevels)
    if (SameName(mime, l.mime)) return l.chrs;
  return nullptr;
}
