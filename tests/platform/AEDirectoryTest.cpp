// Folder listing and deletion on real folders in a temp tree.
#include "AEDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stop_token>

#include "AEErrors.h"
#include "AEUndeletableFile.h"
#include "common/AETestTemp.h"

namespace fs = std::filesystem;

namespace {

struct TMaskCase {
  const char* Name;
  const char* Mask;
  bool Matches;
};

TEST(Directory, MatchesMaskWithoutRegardToCase) {
  const TMaskCase cases[] = {
      {"Ch0001", "Ch*", true},   {"ch0001", "Ch*", true},   {"CHART", "Ch*", true},   {"Ch", "Ch*", true},
      {"Data", "Ch*", false},    {"xCh1", "Ch*", false},    {"C", "Ch*", false},      {"", "*", true},
      {"anything", "*", true},   {"07", "??", true},        {"7", "??", false},       {"abc", "a?c", true},
      {"abbbc", "a*c", true},    {"abcd", "a*c", false},    {"aXbYc", "*b*c", true},  {"ab", "a*b*", true},
      {"Ch0001.aeh", "*.AEH", true}, {"x.aehx", "*.aeh", false},
  };
  for (const TMaskCase& c : cases)
    EXPECT_EQ(MatchesMask(c.Name, c.Mask), c.Matches) << c.Name << " against " << c.Mask;
}

TEST(Directory, ListsOnlyFoldersMatchingTheMask) {
  TAETempDir t;
  for (const char* d : {"Ch0001", "ch0002", "CHART", "Data"}) fs::create_directory(t.Path() / d);
  // A file whose name matches the mask must still be left out of a folder listing.
  WriteFileBytes(t.Path() / "Ch0003", "a file, not a folder");
  std::vector<std::string> names = ListFolders(t.Str(), "Ch*");
  // The test relies on no listing order, so it sorts first.
  std::sort(names.begin(), names.end());
  // Sorted bytewise, uppercase comes first: "CHART" precedes "Ch0001" because 'H' (0x48) is below
  // 'h' (0x68), and "ch0002" comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"CHART", "Ch0001", "ch0002"}));
  // With "*", the four folders are counted and the file is not.
  EXPECT_EQ(ListFolders(t.Str(), "*").size(), 4u);
  EXPECT_TRUE(ListFolders(t.Str("Data"), "*").empty());
}

TEST(Directory, ListsOnlyFilesMatchingTheMask) {
  TAETempDir t;
  for (const char* f : {"00000007.aeh", "00000008.AEH", "x.aehx", "00000009.aeh.bak", "notes.txt"})
    WriteFileBytes(t.Path() / f, "x");
  // A folder whose name matches "*.aeh" must not appear in the file listing.
  fs::create_directory(t.Path() / "00000010.aeh");  // a folder, not a file
  std::vector<std::string> names = ListFiles(t.Str(), "*.aeh");
  std::sort(names.begin(), names.end());
  // "00000009.aeh.bak" fails because the mask must reach the end of the name.
  EXPECT_EQ(names, (std::vector<std::string>{"00000007.aeh", "00000008.AEH"}));
  EXPECT_EQ(ListFiles(t.Str(), "*").size(), 5u);
  EXPECT_TRUE(ListFiles(t.Str("00000010.aeh"), "*").empty());
}

// A missing path and a path to a plain file both raise, from all four calls.
TEST(Directory, ListingOrTestingAMissingFolderRaises) {
  TAETempDir t;
  WriteFileBytes(t.Path() / "file", "x");
  for (const std::string& p : {t.Str("missing"), t.Str("file")}) {
    SCOPED_TRACE(p);
    EXPECT_THROW(ListFolders(p, "*"), EAEFileError);
    EXPECT_THROW(ListFiles(p, "*"), EAEFileError);
    EXPECT_THROW(IsFolderEmpty(p), EAEFileError);
    EXPECT_THROW(DeleteFolderTree(p), EAEFileError);
  }
  // The failed DeleteFolderTree on the file path removed nothing.
  EXPECT_TRUE(fs::exists(t.Path() / "file"));
}

TEST(Directory, EmptyMeansNoEntryAtAll) {
  TAETempDir t;
  fs::create_directories(t.Path() / "empty");
  fs::create_directories(t.Path() / "withFolder" / "sub");
  fs::create_directories(t.Path() / "withFile");
  WriteFileBytes(t.Path() / "withFile" / "x", "");
  EXPECT_TRUE(IsFolderEmpty(t.Str("empty")));
  EXPECT_FALSE(IsFolderEmpty(t.Str("withFolder")));
  EXPECT_FALSE(IsFolderEmpty(t.Str("withFile")));

  // A folder that still holds an entry makes DeleteEmptyFolder return false and keeps everything.
  EXPECT_FALSE(DeleteEmptyFolder(t.Str("withFile")));
  EXPECT_TRUE(fs::exists(t.Path() / "withFile" / "x"));
  EXPECT_TRUE(DeleteEmptyFolder(t.Str("empty")));
  EXPECT_FALSE(fs::exists(t.Path() / "empty"));
  // A folder already gone gives false, not an exception, unlike IsFolderEmpty on a missing path.
  EXPECT_FALSE(DeleteEmptyFolder(t.Str("empty")));
}

TEST(Directory, DeletesATreeWithReadOnlyEntries) {
  TAETempDir t;
  const fs::path root = t.Path() / "hour";
  fs::create_directories(root / "a" / "b" / "c");
  WriteFileBytes(root / "00000001.aeh", "hit");
  WriteFileBytes(root / "a" / "b" / "c" / "deep", "deep");
  WriteFileBytes(root / "a" / "readonly", "ro");
  // Read-only files, and below them a folder without write right, must not stop the deletion.
  fs::permissions(root / "a" / "readonly", fs::perms::owner_read);
  fs::permissions(root / "00000001.aeh", fs::perms::owner_read | fs::perms::group_read);
  fs::permissions(root / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec);  // no write right
  WriteFileBytes(t.Path() / "beside", "stays");

  DeleteFolderTree(root.string());
  EXPECT_FALSE(fs::exists(root));
  // Only the named tree goes; its sibling file stays.
  EXPECT_TRUE(fs::exists(t.Path() / "beside"));
}

TEST(Directory, LeavesWhatCannotBeDeletedAndGoesOn) {
  TAETempDir t;
  const fs::path root = t.Path() / "hour";
  fs::create_directories(root / "kept");
  fs::create_directories(root / "gone1" / "inner");
  fs::create_directories(root / "gone2");
  for (int i = 0; i < 20; ++i) WriteFileBytes(root / std::string("f").append(std::to_string(i)), "x");
  WriteFileBytes(root / "gone1" / "inner" / "x", "x");
  {
    // While stuck lives, this one file cannot be deleted.
    TAEUndeletableFile stuck((root / "kept" / "00000001.aeh").string());
    // One undeletable entry raises nothing, and the deletion goes on past it.
    EXPECT_NO_THROW(DeleteFolderTree(root.string()));
    EXPECT_TRUE(fs::exists(root / "kept" / "00000001.aeh"));
    // Everything else went, whichever order the listing gave.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root)) left.push_back(fs::relative(e.path(), root).generic_string());
    std::sort(left.begin(), left.end());
    // Only the folder holding the stuck file survives; gone1, gone2 and all 20 files are removed.
    EXPECT_EQ(left, (std::vector<std::string>{"kept", "kept/00000001.aeh"}));
  }
  DeleteFolderTree(root.string());  // once it can go, it goes
  EXPECT_FALSE(fs::exists(root));
}

TEST(Directory, DeletesNothingMoreOnceAStopIsRequested) {
  TAETempDir t;
  const fs::path root = t.Path() / "hour";
  fs::create_directories(root / "inner");
  for (int i = 0; i < 5; ++i) WriteFileBytes(root / std::string("f").append(std::to_string(i)), "x");
  WriteFileBytes(root / "inner" / "x", "x");
  std::stop_source stop;
  // The stop is requested before the call, so the deletion sees it from the start.
  stop.request_stop();
  EXPECT_NO_THROW(DeleteFolderTree(root.string(), stop.get_token()));
  std::size_t left = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++left;
  // The expected 7 are the five files, the folder inner and inner/x.
  EXPECT_EQ(left, 7u) << "every entry stays for a later deletion";
  // A missing root still raises even when a stop is requested.
  EXPECT_THROW(DeleteFolderTree(t.Str("missing"), stop.get_token()), EAEFileError);
  // A fresh stop_source's token is never stopped, so this call deletes the whole tree.
  DeleteFolderTree(root.string(), std::stop_source().get_token());
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
