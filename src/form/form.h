// The article form: how a message of a base is shown to clients. Two forms
// stand behind one interface: the classic form (the summary's fields, a
// fixed head of seven lines, the text with its line ends widened) and the
// gateway form of Headers rfc5536 (a full Usenet head built at load, the
// body in the clients' charset; see article.h). TheForm gives the one
// chosen at start-up (FormChoose); the command handlers only ask it, and
// never which one it is.
//
// Threads: the forms are constant objects. The load side (Records, Build,
// Sizes, BuildOverview) runs on the thread that builds a snapshot, one
// snapshot at a time per call; the request side (Id through XhdrLine) runs
// on session threads and only reads the snapshot the session holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct Loaded_;
struct Sqh_;
struct ArtRec_;
struct MsgView;
class BaseView;

// Where a form writes what a client is sent: the session's output, which
// belongs to the command layer. A part is logged under its own category.
class FormOut {
 public:
  enum Part { HEAD, BODY };
  virtual ~FormOut() = default;
  // Whether lines of part p reach any log (they must then be given to Log).
  virtual bool Logged(Part p) const = 0;
  // Logs text (NUL-terminated) as one line of part p; sends nothing.
  virtual void Log(Part p, const char* text) = 0;
  // Sends text up to its NUL.
  virtual void Send(const char* text) = 0;
  // Sends n bytes as they stand.
  virtual void Bytes(const char* b, size_t n) = 0;
  // Free space of the output buffer for writing in place (at least want
  // bytes after a flush), its size in *room; null when there is none, and
  // Bytes is the way out.
  virtual char* Room(size_t want, size_t* room) = 0;
  // Counts n bytes written at the pointer Room gave as sent.
  virtual void Commit(size_t n) = 0;
};

// One article as a command names it, looked up once by the command layer.
struct FormArt {
  const Sqh_* s = nullptr;      // its summary
  const ArtRec_* r = nullptr;   // its record of the gateway form; null under the classic form
  int n = 0;                    // its number in the group
  const char* group = "";       // the group's name as clients see it
  bool nul = false;             // its text may hold a NUL byte (a base other than Squish)
};

class Form {
 public:
  virtual ~Form() = default;

  // ---- Load side, called by the snapshot build.
  // True when the form builds records of its own at load; their bodies
  // point into the texts, which the snapshot then keeps.
  virtual bool Records() const = 0;
  // Builds the records of snapshot record a from its view (in the order of
  // the summaries); at as for Sizes. False when out of memory.
  virtual bool Build(Loaded_& a, const BaseView& v, int (*at)(const Loaded_&, int32_t)) const = 0;
  // Sets the bytes and lines of every summary of a; at(a, pos) is the
  // number of the article at summary position pos.
  virtual void Sizes(Loaded_& a, int (*at)(const Loaded_&, int32_t)) const = 0;
  // The id under which the message m of the area named areaname is shown,
  // without angle brackets.
  virtual std::string MessageId(const MsgView& m, const char* areaname) const = 0;
  // The id of summary position pos of a loaded snapshot record, as shown.
  virtual std::string_view LoadedId(const Loaded_& a, int32_t pos) const = 0;

  // ---- Request side.
  // The article's id without angle brackets.
  virtual std::string_view Id(const FormArt& x) const = 0;
  // The head: its lines, each ended by CR LF.
  virtual void Head(const FormArt& x, FormOut& o) const = 0;
  // The body of text (the stored text; the gateway form sends its record's),
  // dot-stuffed, without the terminating lines of BodyEnd.
  virtual void Body(const FormArt& x, std::string_view text, FormOut& o) const = 0;
  // What follows a body: the final line end (the classic body has none) and
  // the terminator.
  virtual const char* BodyEnd() const = 0;
  // The overview line, with its CR LF, as it is sent, appended to out.
  virtual void OverLine(const FormArt& x, std::string* out) const = 0;
  // The value of header field (or of :bytes, :lines) on one line, as it is
  // sent, into out; false when the head has no such field.
  virtual bool HeaderValue(const FormArt& x, const char* field, std::string* out) const = 0;
  // The XHDR line of field vn (0 subject, 1 from, 2 date, 3 message-id,
  // 4 xref), "n value" with its CR LF, as sent, into out.
  virtual void XhdrLine(const FormArt& x, int vn, std::string* out) const = 0;
};

// Takes the form the settings choose: the gateway form under Headers
// rfc5536, else the classic form, whose overview lines carry the sizes under
// the full command set. Called once the configuration is read, before any
// load and before any other thread starts (and again by a test that changes
// the settings); the settings are not read again.
void FormChoose();
// The form FormChoose took (the classic form of the default settings before
// the first choice). Any thread.
const Form& TheForm();

// The overview lines of every article of snapshot record a, built at load
// into a.pOvr and a.pOvo; at as for Form::Sizes. Both stay null when there
// is no memory.
void BuildOverview(Loaded_& a, int (*at)(const Loaded_&, int32_t));

// The outgoing character translation of the classic form (the Encoding
// setting's table), in place up to the NUL; bytes below 0x80 never change.
void Encod(unsigned char* str);

// The forms FormChoose chooses from (classic.cpp, gateway.cpp). sizes: the
// classic overview lines carry :bytes and :lines.
const Form& ClassicForm(bool sizes);
const Form& GatewayForm();
