#include "registry.hpp"

#include <exception>
#include <utility>

#include "errors.hpp"

namespace tavik_ffi {

bool EngineSlot::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

EngineLock::EngineLock(EngineSlot& slot)
    : slot_(&slot), lock_(slot.mutex_), exceptions_(std::uncaught_exceptions()) {}

EngineLock::~EngineLock() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) slot_->failed_ = true;
}

void EngineLock::unlock() {
  if (lock_.owns_lock()) lock_.unlock();
}

std::optional<EngineLock> lock_engine(EngineSlot& slot) {
  std::optional<EngineLock> lock;
  lock.emplace(EngineLock(slot));
  if (lock->failed()) lock.reset();
  return lock;
}

// Holds the registry's lock; marks the registry failed when left by an exception.
class EngineRegistry::Guard {
 public:
  explicit Guard(const EngineRegistry& registry)
      : failed_(registry.failed_), lock_(registry.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~Guard() {
    if (std::uncaught_exceptions() > exceptions_) failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  bool& failed_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

EngineRegistry& EngineRegistry::instance() {
  // Never destroyed, so calls made while the process exits still find it.
  static EngineRegistry* const registry = new EngineRegistry;
  return *registry;
}

tavik_core::Result<std::uint64_t> EngineRegistry::insert(tavik_core::Engine engine) {
  // Everything that allocates happens before the lock: the node is entered as it is.
  Map staging;
  staging.emplace(0, std::make_shared<EngineSlot>(std::move(engine)));
  Map::node_type node = staging.extract(staging.begin());
  const std::uint64_t handle = next_handle_.fetch_add(1, std::memory_order_relaxed);
  node.key() = handle;
  {
    Guard guard(*this);
    if (guard.failed()) return errors::registry_poisoned;
    if (engines_.size() >= max_engines) return errors::engine_limit;
    engines_.insert(std::move(node));
  }
  return handle;
  // A refused engine is released here, after the lock, with `node`.
}

tavik_core::Result<std::shared_ptr<EngineSlot>> EngineRegistry::find(std::uint64_t handle) const {
  std::shared_ptr<EngineSlot> slot;
  {
    Guard guard(*this);
    if (guard.failed()) return errors::registry_poisoned;
    const auto it = engines_.find(handle);
    if (it == engines_.end()) return errors::unknown_handle;
    slot = it->second;
  }
  return slot;
}

tavik_core::Result<void> EngineRegistry::remove(std::uint64_t handle) {
  Map::node_type node;
  {
    Guard guard(*this);
    if (guard.failed()) return errors::registry_poisoned;
    node = engines_.extract(handle);
    if (node.empty()) return errors::unknown_destroy_handle;
  }
  return tavik_core::ok_result();
  // The registry's reference is dropped here, after the lock.
}

std::size_t EngineRegistry::size() const {
  Guard guard(*this);
  return engines_.size();
}

bool EngineRegistry::failed() const {
  Guard guard(*this);
  return guard.failed();
}

tavik_core::Result<std::shared_ptr<EngineSlot>> engine_for_handle(std::uint64_t handle) {
  return EngineRegistry::instance().find(handle);
}

}  // namespace tavik_ffi
