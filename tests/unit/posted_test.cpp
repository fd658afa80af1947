// Posted articles taken apart: header decoding, From forms, MIME bodies,
// flowed text, charsets; and the reasons given for what cannot be taken.
#include <gtest/gtest.h>

#include <string>

#include "form/posted.h"

namespace {

// Builds a whole article around the two parts a case varies. extra_head must end each of its
// fields with CRLF, because the empty line that closes the header is appended straight after it.
// The Newsgroups value names su.test twice and spaces its commas unevenly on purpose, and from
// goes in verbatim, so a case can pass a malformed one.
std::string Art(const std::string& extra_head, const std::string& body,
                const std::string& from = "Anna <anna@example.org>") {
  return "From: " + from + "\r\nNewsgroups: su.test, ru.test,su.test\r\nSubject: Hi\r\n" + extra_head +
         "\r\n" + body;
}

TEST(Posted, HeaderFieldsAndIds) {
  Posted_ p;
  std::string why;
  ASSERT_TRUE(ParsePosted(Art("Message-ID: <a1@example.org>\r\nReferences: <p1@x.y>\r\n <p2@x.y> junk\r\n"
                              "X-Comment-To: =?KOI8-R?B?6dfBzg==?=\r\n",
                              "Text\r\n"),
                          &p, &why))
      << why;
  // The repeated su.test is dropped and the order of first mention is kept.
  EXPECT_EQ(p.groups, (std::vector<std::string>{"su.test", "ru.test"}));
  EXPECT_EQ(p.msgid, "<a1@example.org>");
  // The References field is folded over two lines, so this also checks unfolding; the word that is
  // no message id is skipped.
  EXPECT_EQ(p.refs, (std::vector<std::string>{"<p1@x.y>", "<p2@x.y>"}));
  EXPECT_EQ(p.comment_to, "Иван");
  EXPECT_EQ(p.from_name, "Anna");
  EXPECT_EQ(p.from_addr, "anna@example.org");
  EXPECT_EQ(p.text, "Text\n");
}

TEST(Posted, FromForms) {
  const struct {
    const char* from;
    const char* name;
  } cases[] = {
      {"Anna Smirnova <anna@example.org>", "Anna Smirnova"},
      {"\"Smirnova, Anna \\\"A\\\"\" <anna@example.org>", "Smirnova, Anna \"A\""},
      {"anna@example.org (Anna Smirnova)", "Anna Smirnova"},
      {"anna@example.org", "anna"},
      {"=?UTF-8?Q?=D0=90=D0=BD=D0=BD=D0=B0?= =?UTF-8?B?INCh0LzQuNGA0L3QvtCy0LA=?= <a@b.c>",
       "Анна Смирнова"},
      {"=?ISO-8859-1?Q?J=F6rg?= <j@b.c>", "Jörg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Posted_ p;
    std::string why;
    // A refused article ends the whole test here, while a wrong name below lets the remaining
    // cases run.
    ASSERT_TRUE(ParsePosted(Art("", "x\r\n", c.from), &p, &why)) << why;
    EXPECT_EQ(p.from_name, c.name);
  }
}

// In quoted-printable, blanks before a line end are dropped but an encoded =20 survives. In flowed
// text, a line ending in a space joins the next only at the same quote depth: "> quoted " and ">
// more" become one line, ">> deeper" stays apart. The "-- " line ends in a space too, yet is never
// joined. With delsp=yes the joining space goes as well, giving "Wortteil".
TEST(Posted, Bodies) {
  const struct {
    const char* name;
    // The expected text is UTF-8 with bare LF line ends, whatever charset and line ends the body
    // used.
    std::string head, body, text;
  } cases[] = {
      {"8bit UTF-8", "Content-Type: text/plain; charset=utf-8\r\n", "Привет\r\nмир\r\n", "Привет\nмир\n"},
      {"no MIME: UTF-8", "", "Привет\n", "Привет\n"},
      {"KOI8-R", "Content-Type: text/plain; charset=\"koi8-r\"\r\n", "\xf0\xd2\xc9\xd7\xc5\xd4\r\n",
       "Привет\n"},
      {"quoted-printable", "Content-Transfer-Encoding: quoted-printable\r\n",
       "caf=C3=A9 =3D soft=\r\nbreak   \r\nend=20\r\n", "café = softbreak\nend \n"},
      {"base64", "Content-Transfer-Encoding: base64\r\n", "0J/RgNC4\r\n0LLQtdGCCg==\r\n", "Привет\n"},
      {"flowed", "Content-Type: text/plain; format=flowed\r\n",
       "one \r\ntwo\r\n> quoted \r\n> more\r\n>> deeper\r\n \r\n-- \r\nsig\r\n",
       "one two\n> quoted more\n>> deeper\n\n-- \nsig\n"},
      {"flowed delsp", "Content-Type: text/plain; format=flowed; delsp=yes\r\n", "Wort \r\nteil\r\n",
       "Wortteil\n"},
      {"alternative", "Content-Type: multipart/alternative; boundary=\"b1\"\r\n",
       "preamble\r\n--b1\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\nJ\xf6rg\r\n--b1\r\n"
       "Content-Type: text/html\r\n\r\n<p>x</p>\r\n--b1--\r\n",
       "Jörg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Posted_ p;
    std::string why;
    ASSERT_TRUE(ParsePosted(Art(c.head, c.body), &p, &why)) << why;
    EXPECT_EQ(p.text, c.text);
  }
}

// Cases with a broken header spell out the article themselves, since Art always supplies the
// required fields and the closing empty line.
TEST(Posted, RefusalsSayWhy) {
  const struct {
    const char* name;
    // A fragment of the reason, not all of it, so messages can be reworded around it; it must not
    // be empty, as that would match anything.
    std::string art, why;
  } cases[] = {
      {"only a header", "From: a <a@b.c>\r\nNewsgroups: x\r\nSubject: y\r\n", "without an end"},
      {"continuation first", " x\r\nFrom: a\r\n\r\nb\r\n", "continuation"},
      {"no colon", "From a\r\n\r\nb\r\n", "field name"},
      {"no address", Art("", "b\r\n", "Anna"), "address"},
      {"8-bit local part as the name", Art("", "b\r\n", "\"\xa3\xa3@x.y>"), "invalid bytes in From"},
      {"bad group", "From: a <a@b.c>\r\nNewsgroups: a*b\r\nSubject: y\r\n\r\nb\r\n", "group name"},
      {"bad base64", Art("Content-Transfer-Encoding: base64\r\n", "!!!!\r\n"), "base64"},
      {"unknown encoding", Art("Content-Transfer-Encoding: x-uue\r\n", "b\r\n"), "Transfer-Encoding"},
      {"text not in charset", Art("Content-Type: text/plain; charset=us-ascii\r\n", "\xe9\r\n"), "not valid"},
      {"alternative without text", Art("Content-Type: multipart/alternative; boundary=q\r\n",
                                       "--q\r\nContent-Type: text/html\r\n\r\nx\r\n--q--\r\n"),
       "text/plain"},
      {"unclosed multipart", Art("Content-Type: multipart/alternative; boundary=q\r\n", "--q\r\n\r\nx\r\n"),
       "closing boundary"},
      {"bad Message-ID", Art("Message-ID: <no at sign>\r\n", "b\r\n"), "Message-ID"},
      {"attachment disposition", Art("Content-Disposition: attachment; filename=a\r\n", "b\r\n"),
       "attachments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Posted_ p;
    std::string why;
    EXPECT_FALSE(ParsePosted(c.art, &p, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// An underscore in Q encoding is a space, so "a_b" followed by "c" gives "a bc". Space between an
// encoded word and plain text stays. One bad word, control character or invalid byte refuses the
// whole value.
TEST(Posted, EncodedWords) {
  const struct {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"plain text", true, "plain text"},
      {"=?UTF-8?Q?a_b?= =?UTF-8?Q?c?=", true, "a bc"},
      {"x =?UTF-8?B?0J8=?= y", true, "x П y"},
      {"=?UTF-8*ru?Q?=D0=9F?=", true, "П"},
      {"=?UTF-8?X?abc?=", false, ""},
      {"=?UTF-8?B?***?=", false, ""},
      {"=?no-such-charset?Q?a?=", false, ""},
      {"=?UTF-8?Q?=01?=", false, ""},
      {"=?UTF-8?Q?unclosed", false, ""},
      {"bad \xff bytes", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(DecodeHeaderText(c.in, &out), c.ok);
    // After a refusal the output is not compared, so the empty strings in those rows are only
    // fillers.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
