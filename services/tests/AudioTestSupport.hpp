#pragma once

// Helpers for the audio tests: run coroutines to completion with a time limit, collect blocks,
// check service errors.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Async/Executors.hpp"
#include "Async/Task.hpp"
#include "Foundation/ServiceError.hpp"
#include "Mailbox/Mailbox.hpp"
#include "Records/CaptionRecords.hpp"

namespace TavikServices::testing {

// Runs `operation` on the shared pool and waits for it (at most `limit`).
template <class T>
T await(Async<T> operation, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto task = spawn(ThreadPool::shared().executor(), std::move(operation));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!task.isDone()) {
        if (std::chrono::steady_clock::now() > deadline) {
            task.cancel();
            throw std::runtime_error("timed out waiting for an asynchronous operation");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return task.result();
}

// Waits until `condition` holds (at most `limit`).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every block until the end marker; the error that ended the stream, if any, goes to `error`.
inline std::vector<PCMBlock> collect(const Mailbox<PCMBlock>& blocks, std::exception_ptr* error = nullptr,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<PCMBlock> result;
    for (;;) {
        try {
            auto block = await(blocks.next(), limit);
            if (!block) return result;
            result.push_back(std::move(*block));
        } catch (...) {
            if (error == nullptr) throw;
            *error = std::current_exception();
            return result;
        }
    }
}

// The ServiceError inside `error` (fails the test when it is something else).
inline ServiceError serviceError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const ServiceError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a ServiceError: " << e.what();
    }
    ADD_FAILURE() << "no error";
    return ServiceError("none", "none");
}

template <class F>
std::exception_ptr errorOf(F&& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

inline bool isCancelledError(const std::exception_ptr& error) { return error && isCancellation(error); }

} // namespace TavikServices::testing
