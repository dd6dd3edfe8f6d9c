#pragma once

#include <gtest/gtest.h>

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

} // namespace TavikServices::testing
