/*
 * Tests CoreClient against a stub engine reached through a function table, so replies can be
 * scripted and calls inspected. The client passes its arguments through the table, checks the
 * reply's envelope, decodes the value or raises the engine's error, and releases the reply.
 * Setting stub.handler replaces the stub's default replies. The tests cover the client's life from
 * creation or borrowing to close, including argument checks that must stop a call before it
 * reaches the engine.
 */
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Engine/CoreClient.hpp"
#include "Foundation/ServiceError.hpp"
#include "ServiceTestSupport.hpp"
#include "stub_engine/StubEngine.hpp"

namespace TavikServices {
namespace {

using testing::StubEngine;
using testing::serviceErrorOf;

class EngineClientStub : public ::testing::Test {
protected:
    // Runs after the test body, when its local clients are already destroyed, so their closing
    // calls are counted too. Each reply must have been given back once, on error paths as well.
    void TearDown() override {
        EXPECT_EQ(stub.outstandingReplies(), 0);
        EXPECT_EQ(stub.invalidReleases(), 0);
    }

    StubEngine stub;
    EngineLibrary table = StubEngine::table();
};

TEST_F(EngineClientStub, UnsupportedInterfaceVersionTouchesNoEngine) {
    // Both ways of constructing a client check the version first, so nothing is created, looked up
    // or destroyed.
    stub.version = 2;
    EXPECT_EQ(serviceErrorOf([&] { CoreClient client(JSON::object(), table); }).code(), "abi_version");
    EXPECT_EQ(serviceErrorOf([&] { CoreClient client(CoreClient::Borrowing{3}, table); }).code(), "abi_version");
    EXPECT_EQ(stub.calls("create"), 0);
    EXPECT_EQ(stub.calls("snapshot"), 0);
    EXPECT_EQ(stub.calls("destroy"), 0);
}

TEST_F(EngineClientStub, CreatesFromTheConfigurationText) {
    JSON::Object config;
    config.emplace("history_seconds", JSON::uint(30));
    {
        // The inner block ends the client's life before the destroy count is read.
        CoreClient client(JSON::object(config), table);
        EXPECT_EQ(client.handle(), 7u);
        EXPECT_EQ(stub.lastCall("create")->json, R"({"history_seconds":30})");
    }
    EXPECT_EQ(stub.calls("destroy"), 1); // destruction closes
    EXPECT_EQ(stub.lastCall("destroy")->handle, 7u);

    stub.handler = [](const StubEngine::Call&) {
        return std::optional<std::string>(R"({"error":{"code":"invalid_config","message":"Invalid engine configuration JSON"},"ok":false})");
    };
    const ServiceError refused = serviceErrorOf([&] { CoreClient client(JSON::object(), table); });
    EXPECT_EQ(refused, ServiceError("invalid_config", "Invalid engine configuration JSON"));
    // Still 1, from the first client: a refused create leaves no engine to destroy.
    EXPECT_EQ(stub.calls("destroy"), 1);
}

TEST_F(EngineClientStub, ReplyEnvelopes) {
    CoreClient client(JSON::object(), table);
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        const char* code; // nullptr: a JSON reading error
    };
    // Two kinds of failure. A null pointer, or a readable envelope that lacks its error or value,
    // is abi_response, and an explicit null counts as lacking. Text that cannot be parsed or
    // decoded raises JsonError.
    const Case cases[] = {
        {"null pointer", std::nullopt, "abi_response"},
        {"failure without error", R"({"ok":false})", "abi_response"},
        {"failure with null error", R"({"error":null,"ok":false})", "abi_response"},
        {"success without value", R"({"ok":true})", "abi_response"},
        {"success with null value", R"({"ok":true,"value":null})", "abi_response"},
        {"not JSON", "engine exploded", nullptr},
        {"no ok", R"({"value":1})", nullptr},
        {"unreadable value", R"({"ok":true,"value":{"version":1}})", nullptr},
        {"unreadable error", R"({"error":{"code":1},"ok":false})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.handler = [&](const StubEngine::Call&) { return c.reply; };
        // The count is cumulative and creating the client may have added to it, so each case
        // compares the difference.
        const int released = stub.releasedReplies();
        if (c.code) {
            EXPECT_EQ(serviceErrorOf([&] { client.send({}); }).code(), c.code);
        } else {
            EXPECT_THROW(client.send({}), JsonError);
        }
        // A reply that fails to decode must still be released once; a null pointer leaves nothing
        // to release.
        EXPECT_EQ(stub.releasedReplies() - released, c.reply ? 1 : 0);
        EXPECT_EQ(stub.outstandingReplies(), 0);
    }

    // The optional reason and arguments have to reach the ServiceError along with the code and
    // message.
    stub.handler = [](const StubEngine::Call&) {
        return std::optional<std::string>(
            R"({"error":{"arguments":{"a":"b"},"code":"invalid_handle","message":"Unknown or released engine handle","reason":"x"},"ok":false})");
    };
    EXPECT_EQ(serviceErrorOf([&] { client.send({}); }),
              ServiceError("invalid_handle", "Unknown or released engine handle", "x", ServiceError::Arguments{{"a", "b"}}));
    // Restores the default replies before the client's destructor closes the engine.
    stub.handler = nullptr;
}

TEST_F(EngineClientStub, CommandsAreWrittenAsOneObjectAndUnwritableOnesNeverSent) {
    CoreClient client(JSON::object(), table);
    JSON::Object command;
    command.emplace("type", JSON::string("ready"));
    command.emplace("source", JSON::uint(0));
    command.emplace("epoch", JSON::uint(1));
    EXPECT_EQ(client.send(command).version, 1u);
    // Comparing parsed values keeps the check independent of key order.
    EXPECT_EQ(JSON::parse(stub.lastCall("command")->json), JSON::object(command));

    // JSON has no form for NaN, so writing the command fails before the engine is called and the
    // count below stays at 1.
    command.insert_or_assign("confidence", JSON::number(NAN));
    EXPECT_THROW(client.send(command), JsonError);
    EXPECT_EQ(stub.calls("command"), 1);

    // Different values for source and session would show up a swap of the two arguments.
    client.push(2, 5, PCMBlock{3200, std::vector<float>(1600, 0.5f)});
    const auto push = *stub.lastCall("push");
    EXPECT_EQ(push.source, 2u);
    EXPECT_EQ(push.session, 5u);
    EXPECT_EQ(push.start, 3200u);
    EXPECT_EQ(push.count, 1600u);
}

TEST_F(EngineClientStub, ReadCapacityAndCounts) {
    CoreClient client(JSON::object(), table);
    // Capacity must lie between 1 and 16000. The check comes before the call, since a negative
    // value converted to unsigned would ask for a huge buffer.
    for (std::int64_t capacity : {0LL, 16001LL, -1LL, -16000LL}) {
        const ServiceError error = serviceErrorOf([&] { client.read(0, 0, capacity); });
        EXPECT_EQ(error, ServiceError("invalid_audio", "Invalid audio read capacity")) << capacity;
    }
    EXPECT_EQ(stub.calls("read"), 0);
    EXPECT_EQ(client.read(0, 0, 1).samples.size(), 1u);
    EXPECT_EQ(client.read(0, 0, 16000).samples.size(), 16000u);
    EXPECT_EQ(stub.calls("read"), 2);

    // The engine fills part of the buffer; the block is cut to the count.
    auto readReply = [&](std::int64_t count) {
        stub.handler = [count](const StubEngine::Call& call) -> std::optional<std::string> {
            // Stops at the buffer's size even when the reply claims more, so the count of 1601
            // below tests the client without the stub writing past the end.
            for (std::int64_t i = 0; i < count && i < static_cast<std::int64_t>(call.count); ++i) call.out[i] = 0.25f;
            return StubEngine::ok(R"({"available_end":9,"count":)" + std::to_string(count) + R"(,"end":9,"start":4})");
        };
    };
    readReply(3);
    // Room for 1600 samples, 3 reported: the block keeps those 3 and drops the rest of the buffer.
    const PCMBlock block = client.read(0, 4, 1600);
    EXPECT_EQ(block.start, 4u);
    EXPECT_EQ(block.samples, std::vector<float>(3, 0.25f));
    readReply(0);
    EXPECT_EQ(client.read(0, 9, 1600).samples.size(), 0u);
    // The block starts at 9, although the scripted reply gives 4 as its start.
    EXPECT_EQ(client.read(0, 9, 1600).start, 9u);
    // One more than the requested 1600, or a negative count, cannot describe the buffer and is
    // refused.
    for (std::int64_t bad : {1601LL, -1LL}) {
        readReply(bad);
        EXPECT_EQ(serviceErrorOf([&] { client.read(0, 4, 1600); }).code(), "abi_response") << bad;
    }
    // This reply lacks "start" and "available_end", so decoding fails.
    stub.handler = [](const StubEngine::Call&) { return std::optional<std::string>(StubEngine::ok(R"({"count":1,"end":2})")); };
    EXPECT_THROW(client.read(0, 1, 10), JsonError);
}

TEST_F(EngineClientStub, SnapshotCursorBounds) {
    CoreClient client(JSON::object(), table);
    // The limit of 200 applies both to the history length and to the number of known keys, so each
    // is tried at 200 and at 201.
    const std::vector<CaptionKey> keys200(200, CaptionKey{1, 2, 3});
    const std::vector<CaptionKey> keys201(201, CaptionKey{1, 2, 3});
    const ServiceError expected("invalid_snapshot_cursor", "Expected at most 200 retained captions");
    EXPECT_EQ(serviceErrorOf([&] { client.snapshotChanges(0, 201, {}, 0); }), expected);
    EXPECT_EQ(serviceErrorOf([&] { client.snapshotChanges(0, -1, {}, 0); }), expected);
    EXPECT_EQ(serviceErrorOf([&] { client.snapshotChanges(0, 10, keys201, 0); }), expected);
    EXPECT_EQ(serviceErrorOf([&] { client.snapshot(201); }), expected);
    EXPECT_EQ(stub.calls("snapshot_changes"), 0);

    EXPECT_TRUE(client.snapshotChanges(5, 200, keys200, 250));
    const auto call = *stub.lastCall("snapshot_changes");
    EXPECT_EQ(call.timeout, 250u);
    const JSON cursor = JSON::parse(call.json);
    // The cursor holds exactly three fields; the timeout travels as a separate argument. Equal
    // keys are not merged, so all 200 arrive.
    EXPECT_EQ(cursor.asObject()->size(), 3u);
    EXPECT_EQ(*cursor.find("after"), JSON::uint(5));
    EXPECT_EQ(*cursor.find("history_limit"), JSON::uint(200));
    EXPECT_EQ(cursor.find("known_keys")->asArray()->size(), 200u);
    EXPECT_EQ(cursor.find("known_keys")->asArray()->front(), JSON::parse(R"({"source":1,"epoch":2,"segment":3})"));
}

TEST_F(EngineClientStub, TimedOutWaitsAreAbsentButTheImmediateSnapshotIsRequired) {
    CoreClient client(JSON::object(), table);
    // Success with a null value is how the engine says that a wait ran out. The two waiting calls
    // return an empty result for it, but snapshot(), which asks with a timeout of 0, treats it as
    // a broken reply.
    stub.handler = [](const StubEngine::Call&) { return std::optional<std::string>(R"({"ok":true,"value":null})"); };
    EXPECT_FALSE(client.snapshotChanges(3, 10, {}, 250));
    EXPECT_FALSE(client.waitSnapshot(3, 100));
    // The stub keeps the wait's first argument in its start field.
    EXPECT_EQ(stub.lastCall("wait_snapshot")->start, 3u);
    EXPECT_EQ(stub.lastCall("wait_snapshot")->timeout, 100u);
    EXPECT_EQ(serviceErrorOf([&] { client.snapshot(200); }), ServiceError("abi_response", "Immediate snapshot is missing"));
    EXPECT_EQ(stub.lastCall("snapshot_changes")->timeout, 0u);

    // The one-off snapshot merges into an empty history.
    stub.handler = [](const StubEngine::Call&) {
        const std::string caption =
            R"({"alignment_revision":0,"asr_sequence":1,"key":{"epoch":1,"segment":%,"source":0},"locale":"en-US",)"
            R"("ordinal":1,"phase":"final","range":{"end":1,"start":0},"session":1,"speaker_disabled":false,)"
            R"("speaker_revision":0,"speakers":[],"text":"%","text_revision":1,"translation":null,"words":[]})";
        auto make = [&](const char* segment) {
            std::string out = caption;
            // The first replacement consumes the first marker, the segment number, so the second
            // finds the one in the text. Segment 2 thus has the text "2".
            out.replace(out.find('%'), 1, segment);
            out.replace(out.find('%'), 1, segment);
            return out;
        };
        // The changes list segment 2 before 1 while the members list 1 before 2; the merged
        // history must follow the members.
        return std::optional<std::string>(StubEngine::ok(
            R"({"caption_changes":[)" + make("2") + "," + make("1") +
            R"(],"history_members":[{"epoch":1,"segment":1,"source":0},{"epoch":1,"segment":2,"source":0}],"snapshot":)" +
            StubEngine::emptySnapshot() + "}"));
    };
    const EngineSnapshot snapshot = client.snapshot(200);
    ASSERT_TRUE(snapshot.retainedCaptions);
    ASSERT_EQ(snapshot.retainedCaptions->size(), 2u);
    EXPECT_EQ((*snapshot.retainedCaptions)[0].text, "1");
    EXPECT_EQ((*snapshot.retainedCaptions)[1].text, "2");
}

TEST_F(EngineClientStub, CloseDestroysOnceAndRefusesEverythingAfter) {
    CoreClient client(JSON::object(), table);
    client.close();
    // A second close does nothing, so the engine is destroyed once.
    client.close();
    EXPECT_EQ(stub.calls("destroy"), 1);
    const ServiceError closed("closed", "Engine client is closed");
    EXPECT_EQ(serviceErrorOf([&] { client.send({}); }), closed);
    EXPECT_EQ(serviceErrorOf([&] { client.push(0, 0, PCMBlock{0, {0.0f}}); }), closed);
    // A capacity of 0 here and a limit of 201 below are invalid in themselves, yet the answer is
    // "closed": that check comes before the argument checks.
    EXPECT_EQ(serviceErrorOf([&] { client.read(0, 0, 0); }), closed);
    EXPECT_EQ(serviceErrorOf([&] { client.snapshot(); }), closed);
    EXPECT_EQ(serviceErrorOf([&] { client.snapshot(201); }), closed);
    EXPECT_EQ(serviceErrorOf([&] { client.snapshotChanges(0, 0, {}, 0); }), closed);
    EXPECT_EQ(serviceErrorOf([&] { client.sourceStatus(0); }), closed);
    EXPECT_EQ(serviceErrorOf([&] { client.waitSnapshot(0, 0); }), closed);
    EXPECT_EQ(stub.calls("command") + stub.calls("push") + stub.calls("read") + stub.calls("snapshot") +
                  stub.calls("snapshot_changes") + stub.calls("source_status") + stub.calls("wait_snapshot"),
              0);
}

TEST_F(EngineClientStub, BorrowedEnginesAreValidatedAndNeverDestroyed) {
    {
        CoreClient client(CoreClient::Borrowing{42}, table);
        EXPECT_EQ(client.handle(), 42u);
        // Borrowing takes a snapshot in the constructor to find out whether the handle is live.
        EXPECT_EQ(stub.lastCall("snapshot")->handle, 42u);
        EXPECT_EQ(client.sourceStatus(3).source, 3u);
        client.close();
    }
    stub.handler = [](const StubEngine::Call&) {
        return std::optional<std::string>(R"({"error":{"code":"invalid_handle","message":"Unknown or released engine handle"},"ok":false})");
    };
    EXPECT_EQ(serviceErrorOf([&] { CoreClient client(CoreClient::Borrowing{43}, table); }).code(), "invalid_handle");
    // Neither close(), the destructor nor the failed borrow may destroy an engine the client did
    // not create.
    EXPECT_EQ(stub.calls("destroy"), 0);
    EXPECT_EQ(stub.calls("create"), 0);
}

TEST_F(EngineClientStub, CloseDoesNotWaitForACallInProgress) {
    CoreClient client(JSON::object(), table);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    stub.handler = [&](const StubEngine::Call& call) -> std::optional<std::string> {
        // Only the push blocks. Other calls, such as the destroy made by close(), get a null value
        // at once.
        if (call.function == "push") {
            entered.set_value();
            released.wait();
            return StubEngine::ok(StubEngine::quietUpdate());
        }
        return StubEngine::ok("null");
    };
    auto pushing = std::async(std::launch::async, [&] { return client.push(0, 1, PCMBlock{0, {0.0f}}); });
    // Waits until the push is inside the engine, so the close below surely overlaps it. If close()
    // waited for the push, the test would hang, because the release comes after it.
    entered.get_future().wait();
    client.close(); // returns while the push is still inside the engine
    EXPECT_EQ(stub.calls("destroy"), 1);
    release.set_value();
    // The push that was under way still delivers its update after the close; new calls are
    // refused.
    EXPECT_EQ(pushing.get().version, 1u);
    EXPECT_EQ(serviceErrorOf([&] { client.snapshot(); }).code(), "closed");
}

} // namespace
} // namespace TavikServices
