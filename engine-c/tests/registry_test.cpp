/*
 * Checks how the registry numbers, limits, finds and releases engines, and how a failure under an
 * engine's lock shuts that engine off. The registry takes over each engine, and find() hands out a
 * shared slot that lock_engine() locks for use. The tests watch an engine's lifetime through its
 * publisher, which outlives the engine and reports closed once the engine is gone.
 */
#include "lib/registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "engine/snapshot_publisher.hpp"

namespace tavik_ffi {
namespace {

tavik_core::Engine new_engine() { return std::move(tavik_core::Engine::create(tavik_core::Config{}).value()); }

TEST(EngineRegistryTest, HandlesCountFromOneAndARefusedCreationSpendsItsNumber) {
  EngineRegistry registry;
  for (std::uint64_t expected = 1; expected <= 16; ++expected) {
    auto handle = registry.insert(new_engine());
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(*handle, expected);
  }
  auto refused_engine = new_engine();
  // Taken before the move, because the engine can't be reached through refused_engine afterwards.
  const auto refused_publisher = refused_engine.publisher();
  auto refused = registry.insert(std::move(refused_engine));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "engine_limit");
  EXPECT_EQ(refused.error().message, "At most 16 engine handles are allowed");
  EXPECT_TRUE(refused_publisher->closed()) << "a refused engine is released";

  ASSERT_TRUE(registry.remove(3).ok());
  auto next = registry.insert(new_engine());
  ASSERT_TRUE(next.ok());
  // Handles 1 to 16 were given out and the refused creation spent 17, so the next is 18. The freed
  // 3 is not used again, and a stale handle can't reach a new engine.
  EXPECT_EQ(*next, 18u);
  EXPECT_EQ(registry.size(), 16u);
}

TEST(EngineRegistryTest, UnknownHandlesAnswerTheirTwoMessages) {
  EngineRegistry registry;
  auto found = registry.find(1);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().code, "invalid_handle");
  EXPECT_EQ(found.error().message, "Unknown or released engine handle");
  auto removed = registry.remove(1);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code, "invalid_handle");
  EXPECT_EQ(removed.error().message, "Unknown engine handle");
}

TEST(EngineRegistryTest, RemovedEngineLivesUntilItsLastUserLetsGo) {
  EngineRegistry registry;
  const auto handle = registry.insert(new_engine()).value();
  auto slot = registry.find(handle).value();
  // The lock is a temporary that ends with this statement, so nothing but `slot` keeps the engine
  // alive after the removal.
  const auto publisher = lock_engine(*slot)->engine().publisher();

  ASSERT_TRUE(registry.remove(handle).ok());
  EXPECT_FALSE(registry.find(handle).ok());
  EXPECT_FALSE(publisher->closed());
  slot.reset();
  EXPECT_TRUE(publisher->closed());
}

// An exception that leaves while the lock is held may have left the engine half changed, so the
// slot refuses all later locks.
TEST(EngineRegistryTest, FailureUnderTheEngineLockMarksTheEngineForGood) {
  EngineRegistry registry;
  const auto handle = registry.insert(new_engine()).value();
  auto slot = registry.find(handle).value();
  EXPECT_THROW(
      {
        auto lock = lock_engine(*slot);
        ASSERT_TRUE(lock.has_value());
        throw std::logic_error("inconsistent");
      },
      std::logic_error);
  EXPECT_TRUE(slot->failed());
  EXPECT_FALSE(lock_engine(*slot).has_value());
  // Asked twice to show that the refusal does not clear the mark.
  EXPECT_FALSE(lock_engine(*slot).has_value());
  // Removal does not need the engine's lock.
  EXPECT_TRUE(registry.remove(handle).ok());
}

// Here the lock is given up before the throw. The engine's work was complete, so it stays usable.
TEST(EngineRegistryTest, FailureAfterTheLockIsReleasedDoesNotMarkTheEngine) {
  EngineRegistry registry;
  const auto handle = registry.insert(new_engine()).value();
  auto slot = registry.find(handle).value();
  EXPECT_THROW(
      {
        auto lock = lock_engine(*slot);
        lock->unlock();
        throw std::logic_error("after the operation");
      },
      std::logic_error);
  EXPECT_FALSE(slot->failed());
  EXPECT_TRUE(lock_engine(*slot).has_value());
  EXPECT_TRUE(registry.remove(handle).ok());
}

}  // namespace
}  // namespace tavik_ffi
