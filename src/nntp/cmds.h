// Command handlers. Each takes the command line (upper-cased under the
// classic set, as the client sent it under the full one) and the slot
// index, sends its own replies and returns result bits.
#pragma once

int F_HELLO(char* rstr, int id);
int F_MODE(char* rstr, int id);
int F_QUIT(char* rstr, int id);
int F_LIST(char* rstr, int id);
int F_GROUP(char* rstr, int id);
int F_HEAD(char* rstr, int id);
int F_ARTICLE(char* rstr, int id);
int F_XOVER(char* rstr, int id);
int F_XHDR(char* rstr, int id);
int F_ADMIN(char* rstr, int id);
int F_LINES(char* rstr, int id);
int F_AREAS(char* rstr, int id);
int F_DOWN(char* rstr, int id);

// The full command set (Commands rfc3977).
int F_ARTICLE3(char* rstr, int id);
int F_HEAD3(char* rstr, int id);
int F_BODY3(char* rstr, int id);
int F_STAT3(char* rstr, int id);
int F_GROUP3(char* rstr, int id);
int F_LISTGROUP(char* rstr, int id);
int F_NEXT(char* rstr, int id);
int F_LAST(char* rstr, int id);
int F_OVER(char* rstr, int id);
int F_HDR(char* rstr, int id);
int F_LIST3(char* rstr, int id);
int F_NEWGROUPS(char* rstr, int id);
int F_NEWNEWS(char* rstr, int id);
int F_CAPS(char* rstr, int id);
int F_HELP(char* rstr, int id);
int F_DATE(char* rstr, int id);
int F_POST(char* rstr, int id);
// Before each command of the full set: a GROUP answered before its area was
// loaded is finished (the session waits for the load, and the group's first
// article becomes the current one; a load that failed after all gives the
// group up).
void SettleSelect(int id);
struct Area_;
// Start-up of the command set, before the listener and any load: what the
// loads add to each snapshot for it (SummaryHook), and under the full set
// the data files' times for NEWGROUPS and the message-id index (built on a
// thread of its own).
void CommandsStart();
void FullSetStart();  // the full set's part of it (reader.cpp)


int GetNum(char* msg, int id);
int ReadRange(const char* src, int* n1, int* n2);

// Tokenizer with a per-thread position: blanks and tabs separate tokens; each
// returned token is ended in place. Tok(s) starts on s, Tok(nullptr) goes on.
char* Tok(char* s);
