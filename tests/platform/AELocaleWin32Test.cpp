// Which bytes a text file gets in code page 1252 (Wine's for an English or C locale): the
// ANSI bytes where every character has its own, the UTF-8 mark and text where one would
// become a near match or "?".
#include <windows.h>

#include <gtest/gtest.h>

#include "AELocale.h"

namespace {

struct TTextCase {
  const char* Utf8;
  std::string Bytes;
  bool Exact;
};

const std::string kMark = "\xEF\xBB\xBF";

}  // namespace

TEST(TextFileBytes, AnsiWhereExactElseMarkedUtf8) {
  ASSERT_EQ(GetACP(), 1252u) << "the cases below are those of code page 1252";
  const TTextCase cases[] = {
      {"", "", true},
      {"DataRoot=C:\\Velkarn\\Data\r\n", "DataRoot=C:\\Velkarn\\Data\r\n", true},
      {"Caf\xC3\xA9 \xE2\x82\xAC 5\xC2\xB5V", "Caf\xE9 \x80 5\xB5V", true},
      // Best fit would give "Lodz" and "?": a near match is a loss as well.
      {"\xC5\x81\xC3\xB3\x64\xC5\xBA", kMark + "\xC5\x81\xC3\xB3\x64\xC5\xBA", false},
      {"C:\\\xE6\x95\xB0\xE6\x8D\xAE\\Data", kMark + "C:\\\xE6\x95\xB0\xE6\x8D\xAE\\Data", false},
      {"\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1", kMark + "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
       false},
      // Outside the basic plane (a surrogate pair in UTF-16).
      {"x\xF0\x9F\x98\x80", kMark + "x\xF0\x9F\x98\x80", false},
      // Not UTF-8 at all: kept byte for byte rather than guessed at.
      {"a\xC3(", kMark + "a\xC3(", false},
  };
  for (const TTextCase& c : cases) {
    SCOPED_TRACE(c.Utf8);
    EXPECT_EQ(AnsiOrMarkedUtf8(c.Utf8), c.Bytes);
    EXPECT_EQ(ExactAnsi(c.Utf8).has_value(), c.Exact);
  }
}
