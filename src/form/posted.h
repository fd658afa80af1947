// Posted articles: an article a newsreader sends with POST, taken apart into
// what a FidoNet message needs. Headers (unfolded, RFC 2047 words decoded),
// the From display name, the groups, the ids, and the text: MIME
// (quoted-printable, base64, 8bit; multipart/alternative's text/plain part;
// format=flowed paragraphs joined) converted to UTF-8. Every byte of the
// article is untrusted: whatever cannot be taken gives a reason a person can
// read for the 441 reply. Pure functions; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct Posted_ {
  std::vector<std::string> groups;  // Newsgroups, in order, as written
  std::string from_name;            // display name (UTF-8), else the address's local part
  std::string from_addr;            // the address, as written
  std::string subject;              // UTF-8
  std::string msgid;                // Message-ID with angle brackets; "" when none
  std::vector<std::string> refs;    // References, ids with angle brackets, in order
  std::string comment_to;           // X-Comment-To (UTF-8); "" when none
  std::string text;                 // the text in UTF-8, lines ended by LF
};

// The value of a hex digit (either case), or -1: the "=XX" escapes of
// quoted-printable and of the gateway's ids.
int HexDigit(char c);

// Longest line of an article (RFC 5322's limit without its CR LF).
constexpr size_t POST_LINE_MAX = 998;

// Takes an article apart: header and body as sent (dot-stuffing already
// undone), lines ended by CR LF or LF. True, or false with *why set.
bool ParsePosted(std::string_view art, Posted_* out, std::string* why);

// The display name of a From value ("Name <addr>", "addr (Name)", encoded
// words decoded) in UTF-8, else the address's local part. False when the
// value has no address or cannot be decoded.
bool FromName(std::string_view from, std::string* name);

// An unstructured header value with its RFC 2047 encoded-words decoded, in
// UTF-8. False for an invalid encoded-word or bytes that are not UTF-8.
bool DecodeHeaderText(std::string_view v, std::string* out);
