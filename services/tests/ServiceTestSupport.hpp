#pragma once

#include <gtest/gtest.h>

#include "Async/Async.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikServices::testing {

// Runs `body` and returns the ServiceError it throws; a test failure when it throws none.
template <class F> ServiceError serviceErrorOf(F&& body) {
    try {
        body();
    } catch (const ServiceError& error) {
        return error;
    }
    ADD_FAILURE() << "no ServiceError thrown";
    return ServiceError("none", "No error was raised");
}

// Runs `operation` as a task on `loop` until nothing is left to do, then returns its result or
// rethrows its error.
template <class T> T runUntilIdle(const std::shared_ptr<ManualExecutor>& loop, Async<T> operation) {
    auto task = spawn(loop, std::move(operation));
    loop->runUntilIdle();
    return task.result();
}

} // namespace TavikServices::testing
