/*
 * Runs a real mosquitto broker through generated shell scripts in its own Unix folder. The
 * constructor makes the folder, holds a loopback port and builds the password file. Start writes
 * the config, launches the broker in the background and records its pid; Stop kills the broker by
 * that pid. Both confirm the change by probing the port with a TCP connect. FRunning turns a
 * repeated Start or Stop into a no-op, and the destructor stops the broker and removes the folder.
 */
#include "AEMosquitto.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "AESocket.h"
#include "common/AEPollUntil.h"
#include "common/AETestListener.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TAEMosquitto::TAEMosquitto(std::vector<std::pair<std::string, std::string>> users) : FUsers(std::move(users)) {
  std::random_device rd;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // A random number plus the clock's tick count modulo 1000000007 keeps the folders of test
  // processes run side by side apart.
  FUnixDir = "/tmp/velkarn_mosquitto_" + std::to_string(rd()) + "_" + std::to_string(stamp % 1000000007);
  std::filesystem::create_directories(LocalPathOfUnix(FUnixDir));
  FPort = TAEHeldPort::Loopback();  // held for the broker, across restarts too
  std::string passwd;
  // Only the first mosquitto_passwd line gets -c, which creates the file; later lines add to it.
  // "|| exit 1" ends the script with a nonzero code at the first user that fails. Two users give
  // two lines, and only the first has -c.
  for (std::size_t i = 0; i < FUsers.size(); ++i)
    passwd += "/usr/bin/mosquitto_passwd -b " + std::string(i == 0 ? "-c " : "") + ShellQuote(FUnixDir + "/passwd") +
              " " + ShellQuote(FUsers[i].first) + " " + ShellQuote(FUsers[i].second) + " || exit 1\n";
  if (Shell(passwd) != 0) throw std::runtime_error("mosquitto_passwd failed (is mosquitto installed?)");
}

TAEMosquitto::~TAEMosquitto() {
  try {
    Stop();
  } catch (const std::exception&) {
    // The broker's own time limit ends it at the latest.
  }
  std::error_code ec;
  std::filesystem::remove_all(LocalPathOfUnix(FUnixDir), ec);  // best effort
}

std::string TAEMosquitto::Local(const std::string& name) const { return LocalPathOfUnix(FUnixDir + "/" + name); }

std::string TAEMosquitto::Log() const { return ReadAll(Local("mosquitto.log")); }

int TAEMosquitto::Shell(const std::string& body, int timeoutMs) {
  // Each script gets a new numbered name, so a .rc result file from an earlier script cannot be
  // taken for this one's.
  const std::string name = "script" + std::to_string(++FScripts) + ".sh";
  return RunUnixScript(FUnixDir + "/" + name, body, std::chrono::milliseconds(timeoutMs));
}

void TAEMosquitto::Start() {
  if (FRunning) return;
  {
    // The inner scope closes the stream, so the config is on disk before the broker reads it.
    std::ofstream conf(Local("mosquitto.conf"), std::ios::binary);
    conf << "listener " << Port() << " 127.0.0.1\n"
         << "allow_anonymous false\n"
         << "password_file " << FUnixDir << "/passwd\n"
         << "persistence false\n"
         << "user root\n"
         << "log_dest stdout\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << FExtraConfig << "\n";
  }
  // The broker's own limit ends it even when a crashed test never stops it.
  const std::string start = "cd " + ShellQuote(FUnixDir) + " || exit 1\n" +
                            "nohup /usr/bin/timeout -k 5 1800 /usr/sbin/mosquitto -c " +
                            ShellQuote(FUnixDir + "/mosquitto.conf") + " >> mosquitto.log 2>&1 < /dev/null &\n" +
                            "echo $! > pid\n";
  if (Shell(start) != 0) throw std::runtime_error("could not start mosquitto");
  // Set before probing, so that the Stop on failure below really runs its kill script.
  FRunning = true;
  // The broker counts as up once a TCP connect succeeds within 500 ms; tried every 20 ms for up to
  // 10 s.
  const bool up = PollUntil(
      [&] {
        try {
          TAESocket probe = TAESocket::Connect(Host(), Port(), 500);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
  if (!up) {
    Stop();
    throw std::runtime_error("mosquitto did not accept connections on port " + std::to_string(Port()) + ":\n" + Log());
  }
}

void TAEMosquitto::Stop() {
  if (!FRunning) return;
  // Cleared before the script runs, so a Stop that throws is not repeated by the destructor.
  FRunning = false;
  // SIGTERM first, then up to 100 checks 0.05 s apart (about 5 s) before SIGKILL; the final true
  // keeps the exit code 0.
  const std::string stop = "cd " + ShellQuote(FUnixDir) + " || exit 1\n" +
                           "p=$(cat pid)\n"
                           "kill $p 2>/dev/null\n"
                           "i=0\n"
                           "while kill -0 $p 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
                           "kill -9 $p 2>/dev/null\n"
                           "true\n";
  Shell(stop);
  // The port is free once nothing answers there any more.
  PollUntil(
      [&] {
        try {
          TAESocket probe = TAESocket::Connect(Host(), Port(), 500);
          return false;
        } catch (const std::exception&) {
          return true;
        }
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20));
}
