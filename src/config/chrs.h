// The charset names of FidoNet CHRS control lines and the iconv names they
// stand for (a table, read-only; any thread).
#pragma once
#include <string_view>

// The iconv / MIME name of a CHRS charset name (as the control line gives
// it, level already cut off; any case), or null when the name is not known.
// codepage is the number of a CODEPAGE line (0: none); it refines IBMPC.
const char* ChrsToMime(std::string_view chrs, int codepage = 0);

// The CHRS line value ("CP866 2", "LATIN-1 2", "UTF-8 4", ...) that names
// the iconv charset mime, or null when no CHRS name stands for it.
const char* MimeToChrs(const char* mime);
