/*
 * Checks a bounded Mailbox that allows one waiting consumer and one waiting producer. offer either
 * succeeds at once or throws, while send and next may park their task. Tasks advance only inside
 * run(), so a test can inspect the mailbox between parking and waking. A plain finish lets queued
 * elements drain before next returns nothing, whereas finishing with an error or cancelling drops
 * them and raises that error for everyone.
 */
#include "Async/Executors.hpp"
#include "Mailbox/Mailbox.hpp"
#include "ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace TavikServices;
using TavikServices::testing::serviceErrorOf;

namespace {

struct MailboxFixture : ::testing::Test {
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    void run() { loop->runUntilIdle(); }

    // The task captures a copy of the mailbox, and copies share one queue: what a test offers on
    // the original reaches a consumer waiting on the copy.
    Task<std::optional<int>> next(const Mailbox<int>& mailbox) {
        return spawn(loop, [mailbox] { return mailbox.next(); });
    }
    Task<void> send(const Mailbox<int>& mailbox, int value) {
        return spawn(loop, [mailbox, value] { return mailbox.send(value); });
    }
    // Takes elements one at a time and rethrows any error through result(). Ask for no more than
    // is queued unless the mailbox is closed, as an empty open one would leave the task parked
    // without a result.
    std::vector<std::optional<int>> drain(const Mailbox<int>& mailbox, int calls) {
        std::vector<std::optional<int>> out;
        for (int i = 0; i < calls; ++i) {
            auto task = next(mailbox);
            run();
            out.push_back(task.result());
        }
        return out;
    }
};

// True only for TaskCancelled; a different exception and a normal return both give false.
template <class F>
bool raisesCancellation(F&& f) {
    try {
        f();
    } catch (const TaskCancelled&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

TEST_F(MailboxFixture, OfferOnFullMailboxRaisesBackpressure) {
    Mailbox<int> mailbox(1);
    mailbox.offer(1);
    ServiceError error = serviceErrorOf([&] { mailbox.offer(2); });
    EXPECT_EQ(error, ServiceError("backpressure", "Bounded mailbox is full", std::nullopt,
                                  ServiceError::Arguments{{"queued", "1"}, {"capacity", "1"}}));
    // The refused 2 was not stored.
    EXPECT_EQ(mailbox.count(), 1);
    EXPECT_EQ(drain(mailbox, 1), (std::vector<std::optional<int>>{1}));
}

TEST_F(MailboxFixture, OfferHandsValueToWaitingConsumer) {
    Mailbox<int> mailbox(4);
    auto consumer = next(mailbox);
    run();
    EXPECT_FALSE(consumer.isDone());
    mailbox.offer(7);
    // The value goes straight to the parked consumer and never counts as queued, although the
    // consumer's task finishes only at the next run.
    EXPECT_EQ(mailbox.count(), 0);
    run();
    EXPECT_EQ(consumer.result(), 7);
}

TEST_F(MailboxFixture, ParkedProducerIsAdmittedBehindQueuedElements) {
    Mailbox<int> mailbox(2);
    mailbox.offer(1);
    mailbox.offer(2);
    auto producer = send(mailbox, 3);
    run();
    EXPECT_FALSE(producer.isDone());
    // offer never waits behind the parked producer; it fails as on any full mailbox.
    EXPECT_EQ(serviceErrorOf([&] { mailbox.offer(9); }).code(), "backpressure");
    // A second waiting sender is refused, and the first keeps its place.
    auto second = send(mailbox, 4);
    run();
    EXPECT_EQ(serviceErrorOf([&] { second.result(); }),
              ServiceError("multiple_producers", "Only one suspended producer is supported"));
    // Taking 1 frees a slot, so the parked 3 moves in behind 2 and its producer completes. The
    // finish below then finds 3 already queued and cannot reject it.
    EXPECT_EQ(drain(mailbox, 1), (std::vector<std::optional<int>>{1}));
    EXPECT_TRUE(producer.isDone());
    EXPECT_NO_THROW(producer.result());
    mailbox.finish();
    EXPECT_EQ(drain(mailbox, 3), (std::vector<std::optional<int>>{2, 3, std::nullopt}));
}

TEST_F(MailboxFixture, FinishWithoutErrorDrainsThenEnds) {
    Mailbox<int> mailbox(4);
    for (int i = 1; i <= 3; ++i) mailbox.offer(i);
    mailbox.finish();
    mailbox.finish(); // no effect
    // Elements queued before the finish still arrive, and after them every call reports the end.
    EXPECT_EQ(drain(mailbox, 5), (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt}));
    EXPECT_EQ(serviceErrorOf([&] { mailbox.offer(4); }), ServiceError("closed", "Mailbox is closed"));
    auto late = send(mailbox, 5);
    run();
    EXPECT_EQ(serviceErrorOf([&] { late.result(); }).code(), "closed");
}

TEST_F(MailboxFixture, FinishWhileProducerParkedRejectsItsElement) {
    Mailbox<int> mailbox(1);
    mailbox.offer(1);
    auto producer = send(mailbox, 2);
    run();
    // Only the parked 2 is rejected; 1 was already queued and is still delivered afterwards.
    mailbox.finish();
    run();
    EXPECT_EQ(serviceErrorOf([&] { producer.result(); }).code(), "closed");
    EXPECT_EQ(drain(mailbox, 2), (std::vector<std::optional<int>>{1, std::nullopt}));
}

TEST_F(MailboxFixture, ClosingWithErrorOrCancelDiscardsAndWakesEveryone) {
    struct Case {
        std::string name;
        std::function<void(const Mailbox<int>&)> close;
        bool cancellation;
    };
    const ServiceError failure("source_failed", "The source failed");
    const std::vector<Case> cases = {
        {"finish(error)", [&](const Mailbox<int>& m) { m.finish(failure); }, false},
        {"cancel", [](const Mailbox<int>& m) { m.cancel(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cancelling raises TaskCancelled, not a ServiceError, so the two ways of closing need
        // different checks.
        auto expectError = [&](auto&& f) {
            if (c.cancellation)
                EXPECT_TRUE(raisesCancellation(f));
            else
                EXPECT_EQ(serviceErrorOf(f), failure);
        };
        // A parked producer is woken with the error, queued elements are dropped.
        Mailbox<int> full(1);
        full.offer(1);
        auto producer = send(full, 2);
        run();
        c.close(full);
        run();
        expectError([&] { producer.result(); });
        EXPECT_EQ(full.count(), 0);
        expectError([&] { drain(full, 1); });
        // The error is lasting: a second read fails like the first and does not report a normal
        // end.
        expectError([&] { drain(full, 1); });
        expectError([&] { full.offer(3); });
        // A parked consumer is woken with the error.
        Mailbox<int> empty(1);
        auto consumer = next(empty);
        run();
        c.close(empty);
        run();
        expectError([&] { consumer.result(); });
    }
}

TEST_F(MailboxFixture, LaterClosingWithErrorReplacesTheFirst) {
    Mailbox<int> mailbox(2);
    mailbox.offer(1);
    mailbox.finish(ServiceError("first", "First failure"));
    // The latest error wins, even though the mailbox was already closed by the first.
    mailbox.finish(ServiceError("second", "Second failure"));
    EXPECT_EQ(serviceErrorOf([&] { drain(mailbox, 1); }).code(), "second");

    Mailbox<int> finished(2);
    finished.offer(1);
    finished.finish();
    finished.cancel(); // drops what a clean finish kept
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(raisesCancellation([&] { drain(finished, 1); }));
}

TEST_F(MailboxFixture, CancelledWaitingConsumerClosesTheMailbox) {
    Mailbox<int> mailbox(2);
    auto consumer = next(mailbox);
    run();
    consumer.cancel();
    EXPECT_TRUE(mailbox.isClosed()); // closed at once, by the cancelling thread
    run();
    EXPECT_TRUE(raisesCancellation([&] { consumer.result(); }));
    // Later calls see the cancellation, not the "closed" error that a plain finish gives.
    EXPECT_TRUE(raisesCancellation([&] { mailbox.offer(1); }));
}

TEST_F(MailboxFixture, CancelledWaitingProducerClosesTheMailbox) {
    Mailbox<int> mailbox(1);
    mailbox.offer(1);
    auto producer = send(mailbox, 2);
    run();
    producer.cancel();
    run();
    EXPECT_TRUE(raisesCancellation([&] { producer.result(); }));
    // Cancelling the parked producer drops the queued 1 too, not just its own element.
    EXPECT_EQ(mailbox.count(), 0);
    EXPECT_TRUE(raisesCancellation([&] { drain(mailbox, 1); }));
}

TEST_F(MailboxFixture, AlreadyCancelledCallerLeavesMailboxOpen) {
    Mailbox<int> mailbox(2);
    mailbox.offer(1);
    auto consumer = spawn(loop, [mailbox]() -> Async<std::optional<int>> {
        co_await yieldNow();
        co_return co_await mailbox.next();
    });
    auto producer = spawn(loop, [mailbox]() -> Async<void> {
        co_await yieldNow();
        co_await mailbox.send(2);
    });
    // Both tasks are cancelled before they first run, so neither is ever parked in the mailbox.
    // Only cancelling a parked caller closes it, and the queued 1 has to survive.
    consumer.cancel();
    producer.cancel();
    run();
    EXPECT_TRUE(raisesCancellation([&] { consumer.result(); }));
    EXPECT_TRUE(raisesCancellation([&] { producer.result(); }));
    EXPECT_FALSE(mailbox.isClosed());
    EXPECT_EQ(drain(mailbox, 1), (std::vector<std::optional<int>>{1}));
}

TEST_F(MailboxFixture, SecondConsumerIsRefusedAndFirstStaysParked) {
    Mailbox<int> mailbox(1);
    auto first = next(mailbox);
    auto second = next(mailbox);
    // The tasks run in the order they were spawned: the first parks, and the second finds its
    // place taken.
    run();
    EXPECT_EQ(serviceErrorOf([&] { second.result(); }),
              ServiceError("multiple_consumers", "Only one mailbox consumer is supported"));
    EXPECT_FALSE(first.isDone());
    mailbox.offer(5);
    run();
    EXPECT_EQ(first.result(), 5);
}

TEST_F(MailboxFixture, QueueWrapsAroundTheRing) {
    // Elements that can only be moved show that nothing on the way through copies them.
    Mailbox<std::unique_ptr<int>> mailbox(3);
    std::vector<int> received;
    // Two elements per round do not divide evenly into three slots. With slots used in turn, round
    // 0 fills 0 and 1, and round 1 fills 2 and 0, crossing the end of the ring.
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 2; ++i) mailbox.offer(std::make_unique<int>(round * 2 + i));
        for (int i = 0; i < 2; ++i) {
            auto task = spawn(loop, [mailbox] { return mailbox.next(); });
            run();
            auto value = task.result();
            // Checks the optional and then the pointer inside it, because the next line
            // dereferences both.
            ASSERT_TRUE(value && *value);
            received.push_back(**value);
        }
    }
    EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // A mailbox without room for any element is refused when it is built.
    EXPECT_THROW(Mailbox<int>(0), std::invalid_argument);
}
