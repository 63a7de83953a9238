/*
 * Takes a snapshot of every thread in the system and counts those owned by this process; it
 * returns -1 when the snapshot cannot be taken.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "AEThreadCount.h"

int ProcessThreadCount() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 entry{};
  // Thread32First requires dwSize to be set before it fills the entry.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ++n;
  ::CloseHandle(snapshot);
  return n;
}
