#pragma once

// Waiting for a spawned task: to its end whatever its outcome, or with a deadline on an injectable
// clock. A wait that ends early (a deadline, a cancelled caller) never blocks on the awaited task,
// which may go on to end by itself.

#include <cstdint>
#include <functional>

#include "Async/Sleep.hpp"
#include "Async/Task.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikServices {

// The task's outcome, ignoring its error.
Async<void> settle(Task<void> task);
// Waits for the task and rethrows its error; cancelling the calling task ends the wait with
// TaskCancelled (the awaited task goes on).
Async<void> join(Task<void> task);
// Like join, but once `limit` has passed on `clock` the task is cancelled and left to end on its own,
// and the wait ends with `late`. Cancelling the calling task cancels the awaited one too. With
// `progress`, the limit starts over each time it passes with the count grown since it started.
Async<void> joinWithin(Task<void> task, ClockRef clock, Duration limit, ServiceError late,
                       std::function<std::uint64_t()> progress = {});
// Whether the task ended (however) before `limit` passed on `clock`; the task is left as it is.
Async<bool> endsWithin(Task<void> task, ClockRef clock, Duration limit);

} // namespace TavikServices
