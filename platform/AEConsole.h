// The program's console: where its lines go, the stop events of the console, the console
// window and the message box. Lines are whole text lines, each written with one call and
// ended by CR LF; ConsoleWriteLine is safe from any thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

// False when the process has no usable standard output (Windows: no standard-output
// handle; POSIX: file descriptor 1 closed or invalid). Called once at start-up; on
// POSIX it also makes a write to a closed pipe fail instead of killing the process.
bool StandardOutputUsable();

// Sends every later console line to the file at path, appended when it exists, created
// otherwise. Raises EAEFileError when it can be neither opened nor created. Windows: a new
// log is UTF-8 with its byte-order mark, so that no name the code page lacks is lost; a
// log without the mark (begun by an earlier version) goes on in the ANSI code page,
// where a line that does not convert exactly is written as UTF-8.
void RedirectConsoleToFile(const std::string& path);

// Writes text and CR LF as one line to the console output. A failing write is dropped:
// there is nowhere left to report it.
void ConsoleWriteLine(std::string_view text);

// From now on every console stop event sets *flag (Windows: Ctrl+C, Ctrl+Break, closing
// the console window, logoff, shutdown; POSIX: SIGINT, SIGTERM, SIGHUP). Ctrl+C,
// Ctrl+Break and the POSIX signals return at once. Windows ends the process as soon as
// the handler returns from a close, logoff or shutdown event, so for these the handler
// waits, after setting the flag, until ConsoleStopFinished is called, at most
// kConsoleStopWaitMs (below the system's own limit of about 5 s). A logoff is ignored
// outside an interactive user session (IsInteractiveSession false: a node started by the
// task scheduler), since it is some other user's. The flag must outlive the process's
// handling of events (a program-wide flag). Call it once, on the main thread.
void InstallConsoleStopHandler(std::atomic<bool>* flag);
inline constexpr int kConsoleStopWaitMs = 4500;

// The orderly stop has finished (threads joined, last messages handed on): a handler that
// waits returns, and Windows may end the process. Safe from any thread; on POSIX, where a
// signal ends nothing by itself, it has nothing to release.
void ConsoleStopFinished();

// Hides the console window when the process has one (Windows); false when there is none.
bool HideConsoleWindow();

// A modal information box with an OK button (Windows); does nothing elsewhere.
void ShowInfoMessage(const std::string& text, const std::string& caption);

// Local time of day of the wall clock.
struct TAETimeOfDay {
  int Hour, Minute, Second;
};
TAETimeOfDay LocalTimeOfDay();
