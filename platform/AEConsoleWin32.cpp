#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "AEConsole.h"
#include "AEConsoleHandlerWin32.h"
#include "AELocale.h"
#include "AESession.h"
#include "AEWin32Private.h"

namespace {

// Set once at start-up (before any thread), read by every writer. 0 = ask GetStdHandle.
std::atomic<HANDLE> gOut{nullptr};
// The log file's encoding, set with gOut: its lines go out as UTF-8 (the file begins with
// the mark), or in the ANSI code page where they convert exactly (a log begun by an
// earlier version, which a reader takes as ANSI).
std::atomic<bool> gOutUtf8{false};
std::atomic<bool>* gStopFlag = nullptr;
std::atomic<bool (*)()> gIsInteractive{nullptr};  // nullptr: IsInteractiveSession

// Set by ConsoleStopFinished, awaited by a handler that must not return before it.
std::mutex gStopLock;
std::condition_variable gStopDone;
bool gStopFinished = false;  // guarded by gStopLock

// The process ends as soon as the handler returns from these: the orderly stop (the
// queued MQTT messages, the retained "stopped") must be over by then.
bool EndsProcessOnReturn(DWORD type) {
  return type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
}

bool InInteractiveSession() {
  bool (*const test)() = gIsInteractive.load();
  return test != nullptr ? test() : IsInteractiveSession();
}

}  // namespace

BOOL WINAPI ConsoleCtrlHandler(DWORD type) {
  // Every console process gets the logoff event of every user; a node outside the
  // user's session (the task scheduler's) goes on. TRUE keeps the default handler,
  // which would end the process, from seeing it.
  if (type == CTRL_LOGOFF_EVENT && !InInteractiveSession()) return TRUE;
  if (gStopFlag != nullptr) gStopFlag->store(true, std::memory_order_relaxed);
  if (EndsProcessOnReturn(type)) {
    std::unique_lock lock(gStopLock);
    gStopDone.wait_for(lock, std::chrono::milliseconds(kConsoleStopWaitMs), [] { return gStopFinished; });
  }
  return TRUE;
}

void SetConsoleSessionTest(bool (*isInteractive)()) { gIsInteractive.store(isInteractive); }

void ConsoleStopFinished() {
  {
    std::lock_guard lock(gStopLock);
    gStopFinished = true;
  }
  gStopDone.notify_all();
}

bool StandardOutputUsable() {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

namespace {

// True when the log must go on in UTF-8: it is new (empty) or begins with the mark. A
// log is appended to over many runs, and a line to come may hold a name the code page
// lacks, so a new one is UTF-8 from its first byte: one encoding per file.
bool LogIsUtf8(HANDLE h, const std::string& path) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) ThrowFileError("Cannot open log file", path, GetLastError());
  if (size.QuadPart == 0) {
    if (const DWORD err = WriteAll(h, "\xEF\xBB\xBF"); err != 0) ThrowFileError("Cannot write log file", path, err);
    return true;
  }
  char head[3] = {};
  DWORD got = 0;
  OVERLAPPED at{};  // offset 0, whatever the append position
  if (!ReadFile(h, head, sizeof head, &got, &at)) ThrowFileError("Cannot read log file", path, GetLastError());
  return std::string_view(head, got) == "\xEF\xBB\xBF";
}

}  // namespace

void RedirectConsoleToFile(const std::string& path) {
  TScopedHandle h(CreateFileW(Utf8ToWide(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  if (!h.Valid()) ThrowFileError("Cannot open log file", path, GetLastError());
  gOutUtf8.store(LogIsUtf8(h.Get(), path));
  gOut.store(h.Release());  // kept open for the life of the process
}

void ConsoleWriteLine(std::string_view text) {
  // A line the log's code page cannot hold goes out as UTF-8 all the same: odd to an
  // ANSI reader, but nothing lost. The console itself keeps the code page's best fit.
  std::string line;
  if (gOut.load() == nullptr)
    line = Utf8ToAnsi(text);
  else if (gOutUtf8.load())
    line = text;
  else
    line = ExactAnsi(text).value_or(std::string(text));
  line.append("\r\n");
  HANDLE h = gOut.load();
  if (h == nullptr) h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
}

void InstallConsoleStopHandler(std::atomic<bool>* flag) {
  gStopFlag = flag;
  {
    std::lock_guard lock(gStopLock);
    gStopFinished = false;
  }
  SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
}

bool HideConsoleWindow() {
  const HWND console = GetConsoleWindow();
  if (console == nullptr) return false;
  ShowWindow(console, SW_HIDE);
  return true;
}

void ShowInfoMessage(const std::string& text, const std::string& caption) {
  MessageBoxW(nullptr, Utf8ToWide(text).c_str(), Utf8ToWide(caption).c_str(),
              MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

TAETimeOfDay LocalTimeOfDay() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return {t.wHour, t.wMinute, t.wSecond};
}
