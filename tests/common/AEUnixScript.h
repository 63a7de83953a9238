// Unix shell scripts run from a test, the same way in both builds: natively with the
// system's /bin/sh, and under Wine by starting the Unix shell from the Windows test
// (Wine runs Unix executables). For what only the Unix side can do: a broker, a sync.
#pragma once

#include <chrono>
#include <string>

// Backend: starts /bin/sh on a script (given by its Unix path) without waiting for it;
// the script reports its end through a file.
void StartUnixShell(const std::string& unixScriptPath);
// The path under which this program opens a Unix path.
std::string LocalPathOfUnix(const std::string& unixPath);

// s in single quotes for the shell.
std::string ShellQuote(const std::string& s);

// Writes body into the script at unixScriptPath (its folder must exist), runs it and
// waits for its end, at most limit; returns its exit code. Raises when it has not ended
// by then.
int RunUnixScript(const std::string& unixScriptPath, const std::string& body, std::chrono::milliseconds limit);
