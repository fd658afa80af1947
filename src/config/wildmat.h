// Wildmats: the group-name patterns of LIST ACTIVE, LIST NEWSGROUPS and
// NEWNEWS. A wildmat is a comma-separated list of patterns, each optionally
// preceded by '!'; a name matches when the last pattern that matches it is
// not negated. In a pattern '*' matches any run of bytes, '?' one byte,
// "[...]" one byte of a set (ranges a-z, a leading '^' negates, a ']' first
// in the set is literal) and '\' takes the next byte literally. Letters
// match regardless of case, as group names do.
#pragma once

// True when pat is a well-formed wildmat (no empty pattern, every '[' closed,
// no '\' at the end).
bool WildValid(const char* pat);
// True when name matches the wildmat pat (which must be valid).
bool WildMatch(const char* pat, const char* name);
