// The area table built from the area list at start-up (main thread, before
// any other thread), and one record filled from an area definition (for the
// rescan thread's new records).
#pragma once

#include "areas/snapshot.h"
#include "config/cfg.h"

// Reads the area list and builds pAreas. -1: cannot open; 0: no area line;
// -2: no memory; otherwise (total << 16) | enabled.
int ReadSquishCfg(const char* cfgname);

// Reads the echo list named by Descriptions into the areas' desc fields:
// one area per line, the tag, blanks, the description; ';' starts a comment
// line. A description from this file replaces one the area already has.
// Unknown tags are ignored. 0, or -1 (with a "- " complaint) when the file
// cannot be read. Called after ReadSquishCfg, before any session exists.
int ReadDescriptions(const char* fname);

// Reads the echo areas of a fidoconfig file and builds pAreas; results as
// ReadSquishCfg's, -1 also for a file that cannot be used (reason printed with
// a "- " line). The areas it skipped are counted in FidoPass and FidoOther.
int ReadFidoAreas(const char* cfgname);

// Fills a record of the area table from d, with the AreaIncl/AreaExcl
// patterns applied.
void FillAreaDef(Area_& a, const AreaDef_& d);
