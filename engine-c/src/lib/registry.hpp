#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/engine.hpp"
#include "engine/error.hpp"

namespace tavik_ffi {

// One engine with its lock. Shared by the registry and by every call using the engine;
// the engine ends (closing its publisher) when the last reference goes.
class EngineSlot {
 public:
  explicit EngineSlot(tavik_core::Engine engine) : engine_(std::move(engine)) {}
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  // Whether an operation failed midway while holding the lock; never cleared.
  bool failed() const;

 private:
  friend class EngineLock;

  mutable std::mutex mutex_;
  bool failed_ = false;
  tavik_core::Engine engine_;
};

// Holds an engine's lock. Left by an exception, it marks the engine failed.
class EngineLock {
 public:
  EngineLock(EngineLock&&) noexcept = default;
  EngineLock& operator=(EngineLock&&) = delete;
  ~EngineLock();

  tavik_core::Engine& engine() { return slot_->engine_; }
  tavik_core::Engine* operator->() { return &slot_->engine_; }
  // Whether the engine is marked failed.
  bool failed() const { return slot_->failed_; }
  // Releases the lock early.
  void unlock();

 private:
  friend std::optional<EngineLock> lock_engine(EngineSlot& slot);
  explicit EngineLock(EngineSlot& slot);

  EngineSlot* slot_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Takes the engine's lock; none (with the lock released again) when the engine is marked failed.
std::optional<EngineLock> lock_engine(EngineSlot& slot);

// The process-wide map from handles to engines.
class EngineRegistry {
 public:
  static constexpr std::size_t max_engines = 16;

  EngineRegistry() = default;
  EngineRegistry(const EngineRegistry&) = delete;
  EngineRegistry& operator=(const EngineRegistry&) = delete;

  // The one registry of the process, created on first use.
  static EngineRegistry& instance();

  // Enters an engine under a new handle. Every call spends one handle number; on failure the
  // engine is released after the registry's lock.
  tavik_core::Result<std::uint64_t> insert(tavik_core::Engine engine);
  // A shared reference to the engine under `handle`.
  tavik_core::Result<std::shared_ptr<EngineSlot>> find(std::uint64_t handle) const;
  // Removes `handle`; the engine ends once the last call using it returns.
  tavik_core::Result<void> remove(std::uint64_t handle);

  std::size_t size() const;
  bool failed() const;

 private:
  class Guard;
  using Map = std::map<std::uint64_t, std::shared_ptr<EngineSlot>>;

  std::atomic<std::uint64_t> next_handle_{1};
  mutable std::mutex mutex_;
  mutable bool failed_ = false;
  Map engines_;
};

// Looks a handle up in the process-wide registry.
tavik_core::Result<std::shared_ptr<EngineSlot>> engine_for_handle(std::uint64_t handle);

}  // namespace tavik_ffi
