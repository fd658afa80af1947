// The replies of the command handlers: the fixed ones by name, in one table,
// the status lines of an article fetch, and the one way a reply goes out
// (logged under its category, then sent on the session's socket). Session
// threads only.
#pragma once
#include "nntp/server.h"
#include "nntp/tcp.h"

// ---- Fixed replies: name, text.
inline constexpr char s_HELLO[] = "201 orvex server ready - no posting allowed\r\n";
inline constexpr char s_HELLO_POST[] = "200 orvex server ready - posting allowed\r\n";
inline constexpr char s_QUIT[] = "205 closing connection - goodbye!\r\n";
inline constexpr char s_LI1[] = "215 list of newsgroups follows\r\n";
inline constexpr char s_LI2[] = "215 Order of fields in overview database.\r\n";
inline constexpr char s_DESC[] = "215 descriptions follow\r\n";
inline constexpr char s_HDRS[] = "215 headers and metadata items supported:\r\n";
inline constexpr char s_XO1[] = "224 data follows \r\n";
inline constexpr char s_OVER[] = "224 overview information follows\r\n";
inline constexpr char s_HDR[] = "225 headers follow\r\n";
inline constexpr char s_NEWNEWS[] = "230 list of new articles by message-id follows\r\n";
inline constexpr char s_NEWGR[] = "231 list of new newsgroups follows\r\n";
inline constexpr char s_SEND[] = "340 send article to be posted, end with <CR-LF>.<CR-LF>\r\n";
inline constexpr char s_GR1[] = "411 No such news group\r\n";
inline constexpr char s_G1[] = "412 no newsgroup has been selected\r\n";
inline constexpr char s_A2[] = "420 no current article has been selected\r\n";
inline constexpr char s_NEXT[] = "421 no next article in this group\r\n";
inline constexpr char s_LAST[] = "422 no previous article in this group\r\n";
inline constexpr char s_A1[] = "423 no such article number in this group\r\n";
inline constexpr char s_RANGE[] = "423 no articles in that range\r\n";
inline constexpr char s_A3[] = "430 no such article found\r\n";
inline constexpr char s_POST[] = "440 posting not permitted\r\n";
inline constexpr char s_NOTYOURS[] = "441 posting not permitted to this user\r\n";
inline constexpr char s_LIMIT[] = "441 posting limit reached\r\n";
inline constexpr char s_LOGIN[] = "480 authentication required\r\n";
inline constexpr char s_AUTHOK[] = "281 authentication accepted\r\n";
inline constexpr char s_NOLOGINS[] = "281 logins are not used here\r\n";
inline constexpr char s_PASSREQ[] = "381 password required\r\n";
inline constexpr char s_TLSGO[] = "382 continue with TLS negotiation\r\n";
inline constexpr char s_AUTHBAD[] = "481 authentication failed\r\n";
inline constexpr char s_ORDER[] = "482 authentication commands issued out of sequence\r\n";
inline constexpr char s_ENCRYPT[] = "483 encryption required: use STARTTLS or the TLS port\r\n";
inline constexpr char s_AGAIN[] = "502 command unavailable\r\n";
inline constexpr char s_LOCKED[] = "502 too many failed logins, try again later\r\n";
inline constexpr char s_ADM[] = "Admin mode\r\n";
inline constexpr char s_DOWN[] = "Down\r\n";
inline constexpr char s_END[] = ".\r\n";

// ---- Status lines of ARTICLE, HEAD, BODY and STAT (in the order of
// FetchKind): the code, then "n <id", then the rest.
struct FetchLine_ {
  const char* code;
  const char* rest;
};
inline constexpr FetchLine_ s_FETCH[4] = {
    {"220 ", "> article retrieved - head and body follow\r\n"},
    {"221 ", "> article retrieved - head follows\r\n"},
    {"222 ", "> article retrieved - body follows\r\n"},
    {"223 ", "> article retrieved - request text separately\r\n"},
};

inline int Sock(int id) { return pTId[id].socket.load(std::memory_order_relaxed); }

// Logs text under mask and sends it (up to its NUL) to session id's client.
inline void Reply(int id, int mask, const char* text) {
  WLog(id, mask, text);
  SendStr(text, Sock(id));
}
