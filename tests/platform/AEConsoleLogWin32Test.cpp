// The log file of a node without standard output keeps every name: a new log is UTF-8
// with its mark; one begun by an earlier version (no mark) goes on in code page 1252 where
// a line converts exactly, in UTF-8 where it does not.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "AEConsole.h"
#include "common/AETestTemp.h"

namespace {

const std::string kMark = "\xEF\xBB\xBF";
const std::string kPolish = "Waveforms -> C:\\\xC5\x81\xC3\xB3\x64\xC5\xBA_\xE6\x95\xB0\xE6\x8D\xAE\\Data";  // Łódź_数据
const std::string kWestern = "Company: Caf\xC3\xA9";                                                        // Café

struct TLogCase {
  const char* Name;
  const char* FileName;
  bool Exists;
  std::string Before;
  std::string After;
};

}  // namespace

TEST(ConsoleLog, EveryLineKeepsItsCharacters) {
  ASSERT_EQ(GetACP(), 1252u) << "the cases below are those of code page 1252";
  const TLogCase cases[] = {
      {"new log", "new.log", false, "", kMark + kPolish + "\r\n" + kWestern + "\r\n"},
      {"empty log", "empty.log", true, "", kMark + kPolish + "\r\n" + kWestern + "\r\n"},
      {"marked log", "marked.log", true, kMark + "earlier\r\n",
       kMark + "earlier\r\n" + kPolish + "\r\n" + kWestern + "\r\n"},
      {"log of an earlier version", "ansi.log", true, "earlier\r\n",
       "earlier\r\n" + kPolish + "\r\nCompany: Caf\xE9\r\n"},
  };
  TAETempDir temp;
  for (const TLogCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = temp.Str(c.FileName);
    if (c.Exists) WriteFileBytes(path, c.Before);
    RedirectConsoleToFile(path);  // the handle stays open, as for the program's life
    ConsoleWriteLine(kPolish);
    ConsoleWriteLine(kWestern);
    EXPECT_EQ(ReadFileBytes(path), c.After);
  }
}
