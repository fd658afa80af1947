// Command handlers. Each takes the upper-cased line and the slot index,
// sends its own replies and returns result bits.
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

int GetNum(char* msg, int id);
int ReadRange(const char* src, int* n1, int* n2);
void SendHead(int art, int id);
void SendBody(int art, int id);

extern const char* const OvFmt[6];

// Tokenizer with a per-thread position: blanks and tabs separate tokens; each
// returned token is ended in place. Tok(s) starts on s, Tok(nullptr) goes on.
char* Tok(char* s);
