#include "AESocket.h"

#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

EAESocketError::EAESocketError(int code, const std::string& description)
    : EAEOsError("Socket Error # " + std::to_string(code) + "\r\n" + description, code), FDescription(description) {}

TAESocket& TAESocket::operator=(TAESocket&& other) noexcept {
  if (this != &other) {
    Close();
    FHandle = other.Release();
  }
  return *this;
}

void TAEConnectCancel::WakeWaiter() {
  std::lock_guard lock(FWaiterLock);
  if (FWakeWaiter) FWakeWaiter();
}

namespace {
// One lookup's answer, shared with its thread, which may outlive the wait for it.
struct TLookupJob {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Done = false;                   // guarded by Lock
  bool Cancelled = false;              // guarded by Lock
  std::vector<std::string> Addresses;  // guarded by Lock
  std::exception_ptr Error;            // guarded by Lock
};
}  // namespace

std::vector<std::string> LookUpHost(const std::string& host, bool ipv4Only, TAEConnectCancel* cancel,
                                    const TAEHostResolver& resolver) {
  TAEHostResolver resolve = resolver;
  if (!resolve) resolve = [ipv4Only](const std::string& h) { return ResolveHost(h, ipv4Only); };
  if (cancel == nullptr) return resolve(host);
  auto job = std::make_shared<TLookupJob>();
  {
    std::lock_guard lock(cancel->FWaiterLock);
    cancel->FWakeWaiter = [job] {
      std::lock_guard jobLock(job->Lock);
      job->Cancelled = true;
      job->Changed.notify_all();
    };
  }
  struct TUnregister {
    TAEConnectCancel& Cancel;
    ~TUnregister() {
      std::lock_guard lock(Cancel.FWaiterLock);
      Cancel.FWakeWaiter = nullptr;
    }
  } unregister{*cancel};
  // After registering: a Cancel that came before is seen here, one that comes later wakes the wait.
  if (cancel->IsCancelled()) throw EAEConnectCancelled();
  // Detached: a cancelled wait leaves it behind, holding only the job.
  std::thread([job, resolve = std::move(resolve), host] {
    std::vector<std::string> found;
    std::exception_ptr error;
    try {
      found = resolve(host);
    } catch (...) {
      error = std::current_exception();  // raised again on the waiting thread
    }
    std::lock_guard lock(job->Lock);
    job->Addresses = std::move(found);
    job->Error = std::move(error);  // this thread keeps no hold on it
    job->Done = true;
    job->Changed.notify_all();
  }).detach();
  std::unique_lock lock(job->Lock);
  job->Changed.wait(lock, [&] { return job->Done || job->Cancelled; });
  if (!job->Done) throw EAEConnectCancelled();
  // Taken out of the job: the lookup thread, which may hold the job last, then never
  // frees the error this thread is still reading.
  if (job->Error) std::rethrow_exception(std::exchange(job->Error, nullptr));
  return std::move(job->Addresses);
}
