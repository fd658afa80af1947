// The posting service: turns an article a reader posted into one new
// message in the base of each area it names, as a FidoNet message editor
// writes it, so that the mail processor's next scan exports it. It owns the
// checks of the groups, the refusal of duplicates, the MSGID serials, the
// echo toss log and the notice to the area table that a base has grown.
//
// Threads: PostStart runs on the main thread at start-up; PostArticle on any
// session thread, several at a time (serials, the toss log and the ids taken
// are each guarded by a lock of their own, the bases by BaseAppend's).
#pragma once
#include <string>
#include <string_view>

struct Area_;

// Who posts. Without logins every field is empty: the From header's display
// name is written and PostAreas alone says where one may post.
struct PostIdentity_ {
  std::string name;     // the user's real name ("" = From's display name)
  std::string point;    // the user's own address, for the MSGID ("" = the area's)
  std::string wildmat;  // the groups the user may post to ("" = no limit beyond PostAreas)
};

// Start-up (main thread), after PostSetup: home is the directory that keeps
// the serial state file when no SeqDir is configured; version goes into the
// PID and the tearline.
void PostStart(const char* home, const char* version);

// Posts article art (dot-stuffing undone). held is the snapshot record of
// the session's group, or null: a reply's parent is looked for there to
// address the reply to its sender. Returns the reply line with its CR LF:
// "240 ..." when every message was written, else "441 reason".
std::string PostArticle(std::string_view art, const PostIdentity_& who, const Area_* held);

// How long a post waits for a base the mail processor holds locked.
constexpr int POST_LOCK_WAIT_MS = 3000;
