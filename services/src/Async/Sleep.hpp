#pragma once

#include "Async/Task.hpp"
#include "clock/Clock.h"

namespace TavikServices {

using tavik::platform::ClockRef;
using tavik::platform::Duration;
using tavik::platform::Instant;

// Completes when `clock` reaches `deadline`. Throws TaskCancelled at once when the calling task is
// (or becomes) cancelled. On a VirtualClock it completes only when the test advances the clock.
Async<void> sleepUntil(ClockRef clock, Instant deadline);
Async<void> sleepFor(ClockRef clock, Duration duration);

} // namespace TavikServices
