#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace davuriderivo::base {

/// Who sees a memo scope: only the thread that made it, or every thread of the process.
enum class MemoSharing { PerThread, Process };

/// While alive, a memo from Key to Value that the code below it consults through the static
/// functions: the innermost live scope of one `Tag` (the class deriving from this one) shadows the
/// outer ones until it ends. Without a live scope a lookup finds nothing and nothing is kept. A
/// PerThread memo is seen only by the thread that made the scope; a Process memo by every thread,
/// behind one lock. Scopes are made on the stack, so they end in the reverse order they began.
template <typename Tag, typename Key, typename Value, MemoSharing sharing>
class MemoScope {
 public:
  ~MemoScope();
  MemoScope& operator=(const MemoScope&) = delete;

  /// The value the live scope keeps for `key`; none when it keeps none or there is no scope.
  static std::optional<Value> lookup(const Key& key);
  /// Keeps `value` for `key` in the live scope, replacing one kept before; nothing without a scope.
  static void insert(Key key, Value value);
  /// Forgets everything the live scope keeps; nothing without a scope.
  static void forget();
  /// The value kept for `key`, else what `compute()` returns, kept from then on. A Process memo
  /// holds its lock while `compute` runs, so another thread asking meanwhile waits for the answer
  /// (and `compute` must not use the same memo). Without a scope: `compute()`, kept nowhere.
  template <typename Compute>
  static Value lookup_or_compute(const Key& key, Compute&& compute);

 private:
  // Only the Tag makes a scope, so one memo's scope is never made under another's name.
  friend Tag;
  MemoScope();
  MemoScope(const MemoScope&) = delete;

  using Memo = std::map<Key, Value>;

  static Memo*& active();
  static std::unique_lock<std::mutex> lock();

  Memo memo_;
  Memo* previous_ = nullptr;
};

// ---- Inline details ---------------------------------------------------------------------------

template <typename Tag, typename Key, typename Value, MemoSharing sharing>
auto MemoScope<Tag, Key, Value, sharing>::active() -> Memo*& {
  if constexpr (sharing == MemoSharing::PerThread) {
    thread_local Memo* memo = nullptr;
    return memo;
  } else {
    static Memo* memo = nullptr;
    return memo;
  }
}

template <typename Tag, typename Key, typename Value, MemoSharing sharing>
std::unique_lock<std::mutex> MemoScope<Tag, Key, Value, sharing>::lock() {
  if constexpr (sharing == MemoSharing::PerThread) {
    return {};
  } else {
    static std::mutex mutex;
    return std::unique_lock(mutex);
  }
}

template <typename Tag, typename Key, typename Value, MemoSharing sharing>
MemoScope<Tag, Key, Value, sharing>::MemoScope() {
  const auto held = lock();
  previous_ = std::exchange(active(), &memo_);
}

template <typename Tag, typename Key, typename Value, MemoSharing sharing>
MemoScope<Tag, Key, Value, sharing>::~MemoScope() {
  const auto held = lock();
  active() = previous_;
}

template <typename Tag, typename Key, typename Value, MemoSharing sharing>
std::optional<Value> MemoScope<Tag, Key, Value, sharing>::lookup(const Key& key) {
  const auto held = lock();
  const Memo* memo = active();
  if (memo == nullptr) return std::nullopt;
  if (const auto known = memo->find(key); known != memo->end()) return known->second;
  return std::nullopt;
}

template <typename Tag, typename Key, typename Value, MemoSharing sharing>
void MemoScope<Tag, Key, Value, sharing>::insert(Key key, Value value) {
  const auto held = lock();
  if (Memo* memo = active()) memo->insert_or_assign(std::move(key), std::move(value));
}

template <typename Tag, typename Key, typename Value, MemoSharing sharing>
void MemoScope<Tag, Key, Value, sharing>::forget() {
  const auto held = lock();
  if (Memo* memo = active()) memo->clear();
}

template <typename Tag, typename Key, typename Value, MemoSharing sharing>
template <typename Compute>
Value MemoScope<Tag, Key, Value, sharing>::lookup_or_compute(const Key& key, Compute&& compute) {
  auto held = lock();
  Memo* memo = active();
  if (memo == nullptr) {
    if (held.owns_lock()) held.unlock();
    return compute();
  }
  if (const auto known = memo->find(key); known != memo->end()) return known->second;
  return memo->emplace(key, compute()).first->second;
}

}  // namespace davuriderivo::base
