// The console control handler, called as the system calls it: on a thread of its own per
// event. Ctrl+C and Ctrl+Break set the stop and return; a logoff outside the user's
// session is no stop; close, shutdown and a logoff in the session hold the process
// until the orderly stop has finished, and no longer than the system would wait.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "AEConsole.h"
#include "AEConsoleHandlerWin32.h"
#include "common/AEPollUntil.h"

using namespace std::chrono_literals;

namespace {

bool Interactive() { return true; }
bool NotInteractive() { return false; }

// The handler on a thread of its own; its result arrives through the future.
struct THandlerCall {
  explicit THandlerCall(DWORD type)
      : Result(Task.get_future()), Thread([this, type] { Task.set_value(ConsoleCtrlHandler(type)); }) {}
  ~THandlerCall() { Thread.join(); }
  bool ReturnsWithin(std::chrono::milliseconds limit) { return Result.wait_for(limit) == std::future_status::ready; }

  std::promise<BOOL> Task;
  std::future<BOOL> Result;
  std::thread Thread;
};

class ConsoleHandler : public testing::Test {
 protected:
  void SetUp() override { InstallConsoleStopHandler(&FStop); }
  void TearDown() override {
    ConsoleStopFinished();  // releases a handler a failed check left waiting
    SetConsoleSessionTest(nullptr);
  }
  static bool (*Session(bool interactive))() { return interactive ? Interactive : NotInteractive; }

  // Not static: each test's handler sets its own flag. Outlives every call of the test.
  std::atomic<bool> FStop{false};
};

struct TEventCase {
  const char* Name;
  DWORD Type;
  bool Interactive;
  bool Stops;
  bool Waits;
};

const TEventCase kEvents[] = {
    {"Ctrl+C in the session", CTRL_C_EVENT, true, true, false},
    {"Ctrl+C outside", CTRL_C_EVENT, false, true, false},
    {"Ctrl+Break in the session", CTRL_BREAK_EVENT, true, true, false},
    {"Ctrl+Break outside", CTRL_BREAK_EVENT, false, true, false},
    {"logoff in the session", CTRL_LOGOFF_EVENT, true, true, true},
    {"logoff outside (another user's)", CTRL_LOGOFF_EVENT, false, false, false},
    {"close in the session", CTRL_CLOSE_EVENT, true, true, true},
    {"close outside", CTRL_CLOSE_EVENT, false, true, true},
    {"shutdown in the session", CTRL_SHUTDOWN_EVENT, true, true, true},
    {"shutdown outside", CTRL_SHUTDOWN_EVENT, false, true, true},
};

}  // namespace

TEST_F(ConsoleHandler, EachEventInAndOutsideTheSession) {
  for (const TEventCase& c : kEvents) {
    SCOPED_TRACE(c.Name);
    InstallConsoleStopHandler(&FStop);  // a fresh flag and no stop finished yet
    FStop = false;
    SetConsoleSessionTest(Session(c.Interactive));
    THandlerCall call(c.Type);
    if (c.Waits) {
      ASSERT_TRUE(PollUntil([&] { return FStop.load(); }, 1000ms)) << "the stop is set before the wait";
      EXPECT_FALSE(call.ReturnsWithin(300ms)) << "returned before the orderly stop had finished";
      ConsoleStopFinished();
    }
    ASSERT_TRUE(call.ReturnsWithin(1000ms));
    EXPECT_EQ(call.Result.get(), TRUE) << "handled: the default handler would end the process";
    EXPECT_EQ(FStop.load(), c.Stops);
  }
}

TEST_F(ConsoleHandler, AStopFinishedBeforeTheEventLetsTheHandlerReturnAtOnce) {
  ConsoleStopFinished();
  THandlerCall call(CTRL_CLOSE_EVENT);
  ASSERT_TRUE(call.ReturnsWithin(1000ms));
  EXPECT_TRUE(FStop.load());
}

TEST_F(ConsoleHandler, SeveralWaitingEventsAreAllReleasedByOneFinish) {
  THandlerCall close(CTRL_CLOSE_EVENT);
  THandlerCall shutdown(CTRL_SHUTDOWN_EVENT);
  ASSERT_TRUE(PollUntil([&] { return FStop.load(); }, 1000ms));
  EXPECT_FALSE(close.ReturnsWithin(200ms));
  ConsoleStopFinished();
  EXPECT_TRUE(close.ReturnsWithin(1000ms));
  EXPECT_TRUE(shutdown.ReturnsWithin(1000ms));
}

// A stop that never finishes (a hung agent) must not cost the system's kill: the handler
// gives up below the system's limit of about 5 s, and not long before its own bound.
TEST_F(ConsoleHandler, TheWaitAtCloseIsBoundedBelowTheSystemsLimit) {
  const auto start = std::chrono::steady_clock::now();
  THandlerCall call(CTRL_CLOSE_EVENT);
  ASSERT_TRUE(call.ReturnsWithin(5000ms)) << "still waiting when the system would end the process";
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(kConsoleStopWaitMs - 100));
  EXPECT_TRUE(FStop.load());
  EXPECT_EQ(call.Result.get(), TRUE);
}
