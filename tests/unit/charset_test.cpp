// Converters asked for and used from several threads at once, as loader
// threads building articles of different areas do: under ThreadSanitizer a
// converter list or last-answer cache without its lock is reported here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg.h"
#include "form/charset.h"

namespace {

TEST(Charset, ConvertersFromManyThreadsAgree) {
  CfgDefaults();
  strcpy(CharsetN, "UTF-8");
  ConvReset();
  // Single-byte sources (tables) and a multi-byte one (an iconv descriptor).
  const char* const srcs[] = {"IBM866", "KOI8-R", "ISO-8859-1", "CP1251", "SHIFT_JIS"};
  const std::string cyr = "\x8F\xE0\xA8\xA2\xA5\xE2";  // "Привет" in CP866
  const std::string want = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  std::vector<std::thread> ts;
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const Conv_* c = ConvFor(srcs[(t + i) % 5]);
        if (!c) {
          bad[size_t(t)]++;
          continue;
        }
        std::string out;
        ConvAppend(*c, "plain ascii", &out);
        if (out != "plain ascii") bad[size_t(t)]++;
        const Conv_* d = ConvFor("IBM866");
        out.clear();
        if (d) ConvAppend(*d, cyr, &out);
        if (out != want) bad[size_t(t)]++;
      }
    });
  for (auto& t : ts) t.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(bad[size_t(t)], 0) << "thread " << t;
  ConvReset();
  CfgDefaults();
}

// A thread that asked for the same source before gets the converter into
// the clients' charset as it is now, not the one it was given then.
TEST(Charset, AnswerFollowsTheClientsCharset) {
  CfgDefaults();
  ConvReset();
  static const char kSrc[] = "IBM866";  // the same pointer every time
  const std::string cyr = "\x80";       // "А" in CP866
  const struct {
    const char* target;
    std::string want;
  } steps[] = {{"UTF-8", "\xD0\x90"}, {"KOI8-R", "\xE1"}, {"UTF-8", "\xD0\x90"}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.target);
    strcpy(CharsetN, st.target);
    for (int again = 0; again < 2; again++) {
      const Conv_* c = ConvFor(kSrc);
      ASSERT_NE(c, nullptr);
      std::string out;
      ConvAppend(*c, cyr, &out);
      EXPECT_EQ(out, st.want);
    }
  }
  ConvReset();
  CfgDefaults();
}

}  // namespace
