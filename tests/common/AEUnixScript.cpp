/*
 * Wraps the body so that its exit code is written to a .rc file beside the script, starts it, then
 * polls every 20 ms for that file until the limit.
 */
#include "AEUnixScript.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/AEPollUntil.h"

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // Each ' becomes '\'', which ends the quote, adds an escaped quote and opens a new one: it's
  // becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int RunUnixScript(const std::string& unixScriptPath, const std::string& body, std::chrono::milliseconds limit) {
  const std::string unixRc = unixScriptPath + ".rc";
  {
    std::ofstream s(LocalPathOfUnix(unixScriptPath), std::ios::binary);
    // The body runs in a subshell, so an exit in it still reaches the echo. The code goes to .tmp
    // and then mv, so the poller never reads a half-written file.
    s << "(\n"
      << body << "\n)\necho $? > " << ShellQuote(unixRc + ".tmp") << " && mv " << ShellQuote(unixRc + ".tmp") << " "
      << ShellQuote(unixRc) << "\n";
  }
  StartUnixShell(unixScriptPath);
  const std::string localRc = LocalPathOfUnix(unixRc);
  if (!PollUntil([&] { return std::filesystem::exists(localRc); }, limit, std::chrono::milliseconds(20)))
    throw std::runtime_error("shell script did not finish: " + body);
  std::ifstream in(localRc, std::ios::binary);
  std::ostringstream rc;
  rc << in.rdbuf();
  return std::stoi(rc.str());
}
