// A hit file replaced while a reader has the old one open (the wave server sending it):
// the reader reads the old bytes to their end and the path then holds the new ones.
// A reader that does not share delete access still blocks the replacement, cleanly.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "AEErrors.h"
#include "AEFileReplace.h"
#include "AEFileSystem.h"
#include "common/AEPollUntil.h"
#include "common/AETestTemp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Opens as the node's readers do (TryReadWholeFile, TryAppendFile).
HANDLE OpenLikeTheNodesReader(const fs::path& path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                                    FILE_SHARE_DELETE) {
  return CreateFileW(path.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

std::string ReadSome(HANDLE h, std::size_t n) {
  std::string out(n, '\0');
  DWORD got = 0;
  if (!ReadFile(h, out.data(), static_cast<DWORD>(n), &got, nullptr)) return "read failed";
  out.resize(got);
  return out;
}

}  // namespace

TEST(FileReplaceWin32, AReaderKeepsTheOldBytesAndThePathGetsTheNew) {
  TAETempDir temp;
  const fs::path path = temp.Path() / "00000001.aeh";
  const std::string older(64 * 1024, 'o');
  WriteFileBytes(path, older);
  const HANDLE reader = OpenLikeTheNodesReader(path);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::string got = ReadSome(reader, 1000);

  auto replaced = std::async(std::launch::async, [&] { return ReplaceFileContents(path.string(), "HEAD", "newer"); });
  // The replacement is under way (its temporary written, or already in place) while the
  // reader still holds the old file.
  const fs::path tmp = path.string() + ".tmp";
  EXPECT_TRUE(PollUntil([&] { return fs::exists(tmp) || ReadFileBytes(path) == "HEADnewer"; }, 5000ms));
  got += ReadSome(reader, older.size());
  CloseHandle(reader);
  EXPECT_EQ(got, older) << "the reader reads the old file to its end";

  ASSERT_EQ(replaced.wait_for(5000ms), std::future_status::ready);
  EXPECT_TRUE(replaced.get());
  EXPECT_EQ(ReadFileBytes(path), "HEADnewer");
  EXPECT_FALSE(fs::exists(tmp));
}

// The node's own reads share delete access: a file that someone holds with delete access
// (a rename or removal on its way) is still read whole.
TEST(FileReplaceWin32, TheNodesReadsShareDeleteAccess) {
  TAETempDir temp;
  const fs::path path = temp.Path() / "00000002.aeh";
  WriteFileBytes(path, "hit file");
  const HANDLE holder = CreateFileW(path.wstring().c_str(), GENERIC_READ | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::string whole;
  std::string appended = "HDR";
  EXPECT_TRUE(TryReadWholeFile(path.string(), whole));
  EXPECT_TRUE(TryAppendFile(path.string(), appended));
  CloseHandle(holder);
  EXPECT_EQ(whole, "hit file");
  EXPECT_EQ(appended, "HDRhit file");
}

TEST(FileReplaceWin32, AReaderThatDoesNotShareDeleteBlocksTheReplacementCleanly) {
  TAETempDir temp;
  const fs::path path = temp.Path() / "00000001.aeh";
  WriteFileBytes(path, "the older hit file");
  const HANDLE reader = OpenLikeTheNodesReader(path, FILE_SHARE_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW((void)ReplaceFileContents(path.string(), "HEAD", "body"), EAEFileError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the retry is bounded";
  CloseHandle(reader);
  EXPECT_EQ(ReadFileBytes(path), "the older hit file");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_TRUE(ReplaceFileContents(path.string(), "HEAD", "body"));
  EXPECT_EQ(ReadFileBytes(path), "HEADbody");
}
