// The console control handler, for tests that call it as the system does: on a thread
// of their own, with a control type. Included only by Win32 code.
#pragma once

#include <windows.h>

BOOL WINAPI ConsoleCtrlHandler(DWORD type);

// Replaces the handler's test for an interactive user session; nullptr restores
// IsInteractiveSession. For tests only, while no event is being handled.
void SetConsoleSessionTest(bool (*isInteractive)());
