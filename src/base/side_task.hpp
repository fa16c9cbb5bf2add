#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/process.hpp"

namespace davuriderivo::base {

/// Work started on a thread of its own while the caller goes on: for a call whose answer the caller
/// needs later and which needs nothing the caller does meanwhile (two engine calls side by side).
/// What the work's children trace is held (TraceHold) and written by take(), where the caller asks
/// for the answer, so the lines come in the order of the calls made one after the other. The work
/// runs outside the caller's per-thread state (its MemoSharing::PerThread memos, the OCI auth
/// options): give it only calls that use none. Where no thread can be started, take() does the work.
template <typename T>
class SideTask {
 public:
  /// Starts `work` on a thread of its own.
  explicit SideTask(std::function<T()> work);
  /// Waits for the work; its held lines, never taken, are dropped: the caller stopped (with the
  /// error of an earlier step) before it would have done the work itself.
  ~SideTask();
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  /// Waits for the work to end, writes its held trace lines and returns its answer (an exception
  /// the work threw is thrown here). Called once.
  T take();

 private:
  void run();

  std::function<T()> work_;
  std::optional<T> answer_;
  std::exception_ptr failure_;
  std::string held_;
  std::thread thread_;
};

// ---- Inline details ---------------------------------------------------------------------------

template <typename T>
SideTask<T>::SideTask(std::function<T()> work) : work_(std::move(work)) {
  try {
    thread_ = std::thread([this] { run(); });
    // NOLINTNEXTLINE(bugprone-empty-catch): out of threads, take() does the work on the caller's thread
  } catch (const std::system_error&) {
  }
}

template <typename T>
SideTask<T>::~SideTask() {
  if (thread_.joinable()) thread_.join();
}

template <typename T>
void SideTask<T>::run() {
  const TraceHold hold(held_);
  try {
    answer_.emplace(work_());
  } catch (...) {
    failure_ = std::current_exception();
  }
}

template <typename T>
T SideTask<T>::take() {
  if (thread_.joinable()) {
    thread_.join();
    write_trace_lines(held_);
    held_.clear();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*answer_);
  }
  return work_();
}

}  // namespace davuriderivo::base
