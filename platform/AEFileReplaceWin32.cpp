#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "AEFileReplace.h"
#include "AEWin32Private.h"

namespace {

// How long a replace blocked by a reader is tried again (where the system has no POSIX
// rename): the wave server holds a hit file only while it reads it whole, milliseconds.
constexpr auto kBlockedReplaceRetry = std::chrono::milliseconds(500);

// FileRenameInfoEx: mingw-w64 hides it behind a version test that _WIN32_WINNT never meets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Windows says "path not found" also when a file stands where a folder must be; only a
// parent that is not there at all is a missing folder.
bool ParentExists(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return true;
  return GetFileAttributesW(path.substr(0, cut).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring FullPath(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD used = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (used == 0 || used >= n) return path;
  full.resize(used);
  return full;
}

// Renames the open temporary over the target with POSIX semantics: the name passes to
// the new file at once, and a reader that has the old one open (sharing delete access)
// reads it to its end. Windows 10 1709 and later on NTFS; elsewhere (an older system,
// FAT, some network shares, Wine 8) the call fails and the caller moves by name.
bool RenameOverWithPosixSemantics(HANDLE h, const std::wstring& target) {
  const std::wstring full = FullPath(target);
  // The size the system checks: the whole struct and the name after its first character.
  std::vector<std::byte> buf(sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_POSIX_SEMANTICS | FILE_RENAME_FLAG_REPLACE_IF_EXISTS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, full.c_str(), (full.size() + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())) != FALSE;
}

// The classic rename fails while any reader has the target open; a reader of ours lets
// go within milliseconds, so the move is tried again for a short while. 0 or the error.
DWORD MoveIntoPlace(const std::wstring& temp, const std::wstring& target) {
  // A retry has nothing to wait on: no event tells when another handle closes.
  const auto deadline = std::chrono::steady_clock::now() + kBlockedReplaceRetry;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    const DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= deadline)
      return err;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

bool ReplaceFileContents(const std::string& path, std::string_view head, std::string_view body) {
  // Closing the console window ends the process once the control handler gives up
  // waiting, in the middle of a write if need be: only the temporary can be cut short.
  const std::wstring target = Utf8ToWide(path);
  const std::wstring temp = target + L".tmp";
  // Share mode 0: while it is written, nobody can open it. DELETE: to rename it by handle.
  const HANDLE h =
      CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_PATH_NOT_FOUND && !ParentExists(target)) return false;
    ThrowFileError("Cannot create file", path, err);
  }
  DWORD err = WriteAll(h, head);
  if (err == 0) err = WriteAll(h, body);
  const bool placed = err == 0 && RenameOverWithPosixSemantics(h, target);
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  if (err == 0 && !placed) {
    err = MoveIntoPlace(temp, target);
    // The folder was removed between the close and the move (the temporary went with it).
    if ((err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) && !ParentExists(target)) return false;
  }
  if (err != 0) {
    if (!placed) DeleteFileW(temp.c_str());
    ThrowFileError("Cannot write file", path, err);
  }
  return true;
}
