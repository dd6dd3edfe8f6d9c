#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Async/Task.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikServices {

namespace detail {
ServiceError mailboxClosedError();
ServiceError mailboxBackpressureError(std::int64_t queued, std::int64_t capacity);
ServiceError mailboxMultipleProducersError();
ServiceError mailboxMultipleConsumersError();
} // namespace detail

// A bounded queue from any number of producers to one consumer. `offer` never waits and fails with
// "backpressure" when full; `send` waits for room (one waiting producer at most); `next` waits for
// an element and returns nullopt once the mailbox is finished and drained. Closing wakes every
// waiting party at once. Cancelling the task of a waiting consumer or producer closes the mailbox
// for everyone with TaskCancelled.
//
// Copies of a Mailbox share one queue (it is a reference). Safe from any thread.
template <class T>
class Mailbox {
public:
    // Capacity must be at least 1.
    explicit Mailbox(std::int64_t capacity) : state_(std::make_shared<State>(capacity)) {}

    // Queues `value`, or hands it to the waiting consumer. Throws the closing error, "closed", or
    // "backpressure" with arguments "queued" and "capacity".
    void offer(T value) const {
        std::unique_lock lock(state_->mutex);
        if (state_->terminal) {
            auto error = state_->terminalError();
            lock.unlock();
            std::rethrow_exception(error);
        }
        if (state_->deliver(lock, value)) return;
        std::int64_t queued = state_->count;
        std::int64_t capacity = state_->capacity();
        lock.unlock();
        throw detail::mailboxBackpressureError(queued, capacity);
    }

    // Like offer, but waits while the mailbox is full. Throws the closing error, "closed",
    // "multiple_producers", or TaskCancelled.
    Async<void> send(T value) const { return sendImpl(state_, std::move(value)); }

    // The oldest element; nullopt once finished without an error and drained. Throws the closing
    // error, "multiple_consumers", or TaskCancelled.
    Async<std::optional<T>> next() const { return nextImpl(state_); }

    // Closes the mailbox. Without an error the consumer still drains what is queued; with an error
    // the queue is dropped and everyone gets the error.
    void finish(std::exception_ptr error = nullptr) const {
        bool discard = error != nullptr;
        state_->close(std::move(error), discard);
    }
    void finish(const ServiceError& error) const { finish(std::make_exception_ptr(error)); }
    // Closes the mailbox with TaskCancelled and drops the queue.
    void cancel() const { state_->close(std::make_exception_ptr(TaskCancelled()), true); }

    // Queued elements now (for diagnostics).
    std::int64_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }
    std::int64_t capacity() const { return state_->capacity(); }
    bool isClosed() const {
        std::lock_guard lock(state_->mutex);
        return state_->terminal;
    }

private:
    struct Writer {
        T value;
        Continuation<void> continuation;
    };

    struct State {
        explicit State(std::int64_t capacity) : slots(checkedCapacity(capacity)) {}
        static std::size_t checkedCapacity(std::int64_t capacity) {
            if (capacity < 1) throw std::invalid_argument("Mailbox capacity must be at least 1");
            return static_cast<std::size_t>(capacity);
        }

        std::int64_t capacity() const { return static_cast<std::int64_t>(slots.size()); }
        std::size_t position(std::int64_t offset) const {
            return static_cast<std::size_t>((head + offset) % capacity());
        }
        void push(T value) {
            slots[position(count)].emplace(std::move(value));
            ++count;
        }
        T pop() {
            auto& slot = slots[position(0)];
            T value = std::move(*slot);
            slot.reset();
            head = (head + 1) % capacity();
            --count;
            return value;
        }
        // Hands `value` to the waiting consumer (unlocking `lock` first) or queues it; false, with
        // `value` untouched, when the queue is full.
        bool deliver(std::unique_lock<std::mutex>& lock, T& value) {
            if (reader) {
                auto parked = std::exchange(reader, std::nullopt);
                lock.unlock();
                parked->resume(std::optional<T>(std::move(value)));
                return true;
            }
            if (count < capacity()) {
                push(std::move(value));
                return true;
            }
            return false;
        }
        std::exception_ptr terminalError() const {
            return failure ? failure : std::make_exception_ptr(detail::mailboxClosedError());
        }

        void close(std::exception_ptr error, bool discard) {
            std::optional<Continuation<std::optional<T>>> parkedReader;
            std::optional<Writer> parkedWriter;
            std::vector<std::optional<T>> dropped;
            {
                std::lock_guard lock(mutex);
                if (terminal && !discard) return;
                terminal = true;
                failure = error;
                if (discard) {
                    dropped.resize(slots.size());
                    dropped.swap(slots);
                    head = 0;
                    count = 0;
                }
                parkedReader = std::exchange(reader, std::nullopt);
                parkedWriter = std::exchange(writer, std::nullopt);
            }
            if (parkedReader) {
                if (error)
                    parkedReader->resumeThrowing(error);
                else
                    parkedReader->resume(std::optional<T>());
            }
            if (parkedWriter) {
                parkedWriter->continuation.resumeThrowing(
                    error ? error : std::make_exception_ptr(detail::mailboxClosedError()));
            }
        }

        std::mutex mutex;
        std::vector<std::optional<T>> slots;
        std::int64_t head = 0;
        std::int64_t count = 0;
        bool terminal = false;
        std::exception_ptr failure;
        std::optional<Continuation<std::optional<T>>> reader;
        std::optional<Writer> writer;
    };

    static Async<void> sendImpl(std::shared_ptr<State> state, T value) {
        checkCancellation();
        CancellationHandler hook([state] { state->close(std::make_exception_ptr(TaskCancelled()), true); });
        auto park = [&](Continuation<void> continuation) {
            std::unique_lock lock(state->mutex);
            if (state->terminal) {
                auto error = state->terminalError();
                lock.unlock();
                continuation.resumeThrowing(error);
            } else if (state->deliver(lock, value)) {
                if (lock.owns_lock()) lock.unlock();
                continuation.resume();
            } else if (!state->writer) {
                state->writer.emplace(Writer{std::move(value), continuation});
            } else {
                lock.unlock();
                continuation.resumeThrowing(detail::mailboxMultipleProducersError());
            }
        };
        co_await suspendWith<void>(park);
    }

    static Async<std::optional<T>> nextImpl(std::shared_ptr<State> state) {
        checkCancellation();
        CancellationHandler hook([state] { state->close(std::make_exception_ptr(TaskCancelled()), true); });
        auto park = [&](Continuation<std::optional<T>> continuation) {
            std::unique_lock lock(state->mutex);
            if (state->count > 0) {
                T value = state->pop();
                std::optional<Continuation<void>> admitted;
                if (state->writer) {
                    Writer writer = std::move(*state->writer);
                    state->writer.reset();
                    state->push(std::move(writer.value));
                    admitted = writer.continuation;
                }
                lock.unlock();
                if (admitted) admitted->resume();
                continuation.resume(std::optional<T>(std::move(value)));
            } else if (state->terminal) {
                auto failure = state->failure;
                lock.unlock();
                if (failure)
                    continuation.resumeThrowing(failure);
                else
                    continuation.resume(std::optional<T>());
            } else if (!state->reader) {
                state->reader.emplace(continuation);
            } else {
                lock.unlock();
                continuation.resumeThrowing(detail::mailboxMultipleConsumersError());
            }
        };
        co_return co_await suspendWith<std::optional<T>>(park);
    }

    std::shared_ptr<State> state_;
};

} // namespace TavikServices
