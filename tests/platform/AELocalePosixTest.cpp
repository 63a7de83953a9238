// Linux files are UTF-8: text goes out as it is, with no mark, whatever it holds.
#include <gtest/gtest.h>

#include "AELocale.h"

TEST(TextFileBytes, Utf8UnchangedWithoutMark) {
  for (const char* text : {"", "DataRoot=/srv/velkarn/Data", "Caf\xC3\xA9", "\xC5\x81\xC3\xB3\x64\xC5\xBA_\xE6\x95\xB0"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AnsiOrMarkedUtf8(text), text);
    EXPECT_EQ(ExactAnsi(text), std::optional<std::string>(text));
  }
}
