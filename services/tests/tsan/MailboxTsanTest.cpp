// Mailbox edge cases with the parties on different threads (also run under ThreadSanitizer).
#include "Async/Async.hpp"
#include "Mailbox/Mailbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

using namespace TavikServices;

namespace {

// Parties run on a manual executor that a fresh thread drives, so every hand-off crosses threads
// while each party's state (parked or not) is still known to the test.
struct CrossThread : ::testing::Test {
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();

    void runElsewhere() {
        // Joining before returning makes the driver's writes visible to the test thread, so the
        // tests read plain locals such as received without a lock.
        std::thread driver([this] { loop->runUntilIdle(); });
        driver.join();
    }
    template <class F>
    void onOtherThread(F f) {
        // The join also lets f capture the caller's locals by reference. An exception that left f
        // would end the process through std::terminate, so callers that expect one catch it inside
        // the lambda.
        std::thread other(std::move(f));
        other.join();
    }
};

// Rethrows the stored exception so that the handlers can sort it by type. A ServiceError yields
// its own code and a cancellation the fixed word task_cancelled, which lets tests compare both
// kinds of ending as strings.
std::string codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& e) {
        return e.code();
    } catch (const TaskCancelled&) {
        return "task_cancelled";
    } catch (...) {
        return "other";
    }
}

// Drops the task's value: what counts is whether result() throws, and if so which code it carries.
template <class T>
std::string outcome(const Task<T>& task) {
    try {
        task.result();
        return "ok";
    } catch (...) {
        return codeOf(std::current_exception());
    }
}

} // namespace

// The first offer fills the single slot, so the second throws and reports one queued element of a
// capacity of one. The consumer then still receives 1, which shows that the refusal left the queue
// alone.
TEST_F(CrossThread, MailboxCapacityOneRaisesBackpressureOnSecondOffer) {
    Mailbox<int> mailbox(1);
    onOtherThread([&] { mailbox.offer(1); });
    std::optional<ServiceError> error;
    onOtherThread([&] {
        try {
            mailbox.offer(2);
        } catch (const ServiceError& e) {
            error = e;
        }
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ServiceError("backpressure", "Bounded mailbox is full", std::nullopt,
                                   ServiceError::Arguments{{"queued", "1"}, {"capacity", "1"}}));
    auto consumer = spawn(loop, [mailbox] { return mailbox.next(); });
    runElsewhere();
    EXPECT_EQ(consumer.result(), 1);
}

// The offered 0 takes the only slot, so send(1) parks. A second send must fail at once instead of
// parking too, and must not disturb the first: it stays pending until the consumer takes 0 and
// makes room for 1.
TEST_F(CrossThread, MailboxSecondWaitingProducerIsRefused) {
    Mailbox<int> mailbox(1);
    mailbox.offer(0);
    auto first = spawn(loop, [mailbox] { return mailbox.send(1); });
    runElsewhere();
    auto second = spawn(loop, [mailbox] { return mailbox.send(2); });
    runElsewhere();
    EXPECT_EQ(outcome(second), "multiple_producers");
    EXPECT_FALSE(first.isDone());
    std::vector<int> received;
    auto consumer = spawn(loop, [mailbox, &received]() -> Async<void> {
        // Exactly two reads: the mailbox is never finished here, so a third would park and leave
        // the consumer unfinished.
        for (int i = 0; i < 2; ++i) received.push_back(*co_await mailbox.next());
    });
    runElsewhere();
    EXPECT_EQ(received, (std::vector<int>{0, 1}));
    EXPECT_EQ(outcome(first), "ok");
}

// An orderly finish keeps what is queued. The five elements are still delivered in order, and only
// then does next() give an empty optional, which ends the loop.
TEST_F(CrossThread, MailboxFinishWithoutErrorDrains) {
    Mailbox<int> mailbox(8);
    onOtherThread([&] {
        for (int i = 0; i < 5; ++i) mailbox.offer(i);
        mailbox.finish();
    });
    std::vector<int> received;
    // Set only after the loop, so it tells a normal end from one by exception.
    bool ended = false;
    auto consumer = spawn(loop, [mailbox, &received, &ended]() -> Async<void> {
        while (auto value = co_await mailbox.next()) received.push_back(*value);
        ended = true;
    });
    runElsewhere();
    EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(ended);
    EXPECT_EQ(outcome(consumer), "ok");
}

// Runs the same checks for both abrupt ways to close, which differ only in the code that the
// parties see. Unlike a plain finish, either one discards queued elements.
TEST_F(CrossThread, MailboxCloseWithErrorOrCancelWakesEveryoneAtOnce) {
    for (bool useCancel : {false, true}) {
        SCOPED_TRACE(useCancel ? "cancel" : "finish(error)");
        const std::string expected = useCancel ? "task_cancelled" : "source_failed";
        auto close = [&](const Mailbox<int>& m) {
            if (useCancel)
                m.cancel();
            else
                m.finish(ServiceError("source_failed", "The source failed"));
        };
        // Parked producer over queued elements.
        Mailbox<int> full(2);
        full.offer(1);
        full.offer(2);
        // With 1 and 2 filling the capacity of two, send(3) has to park, so the close finds a
        // waiting producer.
        auto producer = spawn(loop, [full] { return full.send(3); });
        runElsewhere();
        onOtherThread([&] { close(full); });
        EXPECT_EQ(full.count(), 0); // discarded by the closing call itself
        runElsewhere();
        EXPECT_EQ(outcome(producer), expected);
        // A reader that arrives after the close gets the same error, not an ordinary end of
        // stream.
        auto reader = spawn(loop, [full] { return full.next(); });
        runElsewhere();
        EXPECT_EQ(outcome(reader), expected);

        // Parked consumer.
        Mailbox<int> empty(2);
        auto consumer = spawn(loop, [empty] { return empty.next(); });
        runElsewhere();
        // Closing happens off the loop. The parked consumer sees the failure once the loop runs
        // again.
        onOtherThread([&] { close(empty); });
        runElsewhere();
        EXPECT_EQ(outcome(consumer), expected);
        std::string offered;
        onOtherThread([&] {
            try {
                empty.offer(1);
            } catch (...) {
                offered = codeOf(std::current_exception());
            }
        });
        EXPECT_EQ(offered, expected);
    }
}

// Cancelling a consumer parked in next() closes the mailbox for the producers too. isClosed is
// checked before the loop runs again, so the closing must happen inside cancel() and not when the
// consumer resumes.
TEST_F(CrossThread, MailboxCancelledWaitingConsumerClosesIt) {
    Mailbox<int> mailbox(4);
    auto consumer = spawn(loop, [mailbox] { return mailbox.next(); });
    runElsewhere();
    onOtherThread([&] { consumer.cancel(); });
    EXPECT_TRUE(mailbox.isClosed());
    runElsewhere();
    EXPECT_EQ(outcome(consumer), "task_cancelled");
    std::string offered;
    onOtherThread([&] {
        try {
            mailbox.offer(1);
        } catch (...) {
            offered = codeOf(std::current_exception());
        }
    });
    EXPECT_EQ(offered, "task_cancelled");
}

// Many producers on pool threads, one consumer on a strand: nothing lost, nothing reordered per producer.
TEST(MailboxPoolTest, ProducersAndConsumerOnAPool) {
    ThreadPool pool(4);
    constexpr int producers = 4;
    constexpr int perProducer = 500;
    // Room for 3 elements against 2000 sent makes the producers run into a full mailbox. Each
    // element carries its producer's number and index, so order can be checked per producer.
    Mailbox<std::pair<int, int>> mailbox(3);
    auto consumerExecutor = pool.makeSerial();
    auto consumer = spawn(consumerExecutor, [mailbox]() -> Async<std::map<int, std::vector<int>>> {
        std::map<int, std::vector<int>> seen;
        while (auto value = co_await mailbox.next()) seen[value->first].push_back(value->second);
        co_return seen;
    });
    std::vector<Task<void>> senders;
    for (int p = 0; p < producers; ++p) {
        // Producer 0 waits in send (the only waiting producer); the others offer and retry when full.
        senders.push_back(spawn(pool.makeSerial(), [mailbox, p]() -> Async<void> {
            // i advances only once an element has been accepted. A refused one is tried again with
            // the same index, so nothing is skipped or sent twice.
            for (int i = 0; i < perProducer;) {
                bool refused = false;
                try {
                    if (p == 0) {
                        co_await mailbox.send({p, i});
                    } else {
                        mailbox.offer({p, i});
                    }
                    ++i;
                } catch (const ServiceError& error) {
                    // Another error is no reason to retry: it ends this producer and surfaces at
                    // sender.get() below.
                    if (error.code() != "backpressure") throw;
                    refused = true;
                }
                // The yield stands outside the handler because C++ does not allow co_await in a
                // catch block. It gives other tasks a turn before the retry.
                if (refused) co_await yieldNow();
            }
        }));
    }
    // The mailbox may be finished only when the senders are done, or their remaining elements
    // would meet a closed mailbox. The consumer's loop needs that finish in order to end.
    for (auto& sender : senders) sender.get();
    mailbox.finish();
    auto seen = consumer.get();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(producers));
    for (auto& [p, values] : seen) {
        // Stops the test on a wrong size, before values[i] could read past the end.
        ASSERT_EQ(values.size(), static_cast<std::size_t>(perProducer)) << p;
        for (int i = 0; i < perProducer; ++i) ASSERT_EQ(values[i], i) << p;
    }
    pool.join();
}

// Cancellation racing with the parties and with finish: every party ends, none hangs.
TEST(MailboxPoolTest, CancellationRacesEndEveryParty) {
    ThreadPool pool(4);
    // A party may end with a value, a cancellation or the code "closed", depending on who wins the
    // race. Another ServiceError code counts as a failure. get() blocks, so a party that hangs
    // would keep the test from finishing.
    auto endedWell = [](auto& task) {
        try {
            task.get();
            return true;
        } catch (const TaskCancelled&) {
            return true;
        } catch (const ServiceError& error) {
            return error.code() == "closed";
        }
    };
    for (int round = 0; round < 200; ++round) {
        Mailbox<int> mailbox(1);
        auto consumer = spawn(pool.makeSerial(), [mailbox]() -> Async<int> {
            int taken = 0;
            while (co_await mailbox.next()) ++taken;
            co_return taken;
        });
        // With one slot and fifty elements the producer depends on the consumer for progress, so a
        // stop can catch either side waiting.
        auto producer = spawn(pool.makeSerial(), [mailbox]() -> Async<void> {
            for (int i = 0; i < 50; ++i) co_await mailbox.send(i);
        });
        // Even rounds cancel the consumer and odd rounds the producer. Neither is waited for
        // first, so the cancellation and the finish after it can land before, during or after the
        // parties' work.
        if (round % 2 == 0)
            consumer.cancel();
        else
            producer.cancel();
        mailbox.finish();
        EXPECT_TRUE(endedWell(producer));
        EXPECT_TRUE(endedWell(consumer));
    }
    pool.join();
}
