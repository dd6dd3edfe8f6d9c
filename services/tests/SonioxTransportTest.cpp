/*
 * Runs complete file-mode sessions over real sockets against a local fake service, from the key
 * request to the last final word. A helper builds the session through the factory, streams audio
 * into it, drains it and returns the text, the ending and the diagnostics. Unlike tests on a
 * virtual clock, these wait in real time on other threads, so results are read only after the
 * tasks have completed.
 */
#include <gtest/gtest.h>

#include "Async/Async.hpp"
#include "Foundation/ServiceError.hpp"
#include "Soniox/SonioxWebSocket.hpp"
#include "SonioxFakeCloudServer.hpp"

using namespace TavikServices;
using namespace TavikServices::testing;
using namespace std::chrono_literals;

namespace {

// An empty end means that the events finished normally.
struct Transcript {
    std::string finalText;
    std::exception_ptr end;
    std::vector<std::string> lines;
};

// Streams `seconds` of positioned audio through a file-mode session against the fake server and
// drains it.
Transcript streamFile(FakeCloudServer& server, std::size_t seconds) {
    // Shared with the diagnostic callback by value, so both stay valid if the session writes a
    // line after this function has returned.
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    SonioxSessionEnvironment environment =
        sonioxServiceEnvironment(server.endpoints(), SonioxConfiguration{{"en"}, true, true}, false,
                                 [lines, mutex](const std::string& line) {
                                     std::lock_guard lock(*mutex);
                                     lines->push_back(line);
                                 });
    SonioxFactory factory(environment);
    auto session = factory.make(ASRSpec(1, 1, "en-US", RecognitionBackend::cloud, 0));
    auto executor = SerialExecutor::make();
    Transcript transcript;
    // Writes into the local transcript by reference, so it must be waited for before the function
    // returns.
    auto consumer = spawn(executor, [session, &transcript]() -> Async<void> {
        try {
            while (auto event = co_await session->events().next())
                if (event->isFinal) transcript.finalText += event->text;
        } catch (...) {
            transcript.end = std::current_exception();
        }
    });
    spawn(executor, [session, seconds]() -> Async<void> {
        co_await session->prepare();
        // Ten blocks of 1600 samples per second of audio: 14 seconds give 140 blocks, 224000
        // samples. They are pushed without pacing, as fast as the session accepts them.
        for (std::size_t block = 0; block < seconds * 10; ++block)
            co_await session->push(positionedAudio(block * 1600, 1600));
        co_await session->finish(true);
    }).get();
    // The drain above closes the event queue, which lets this loop end; only then is the text
    // complete.
    consumer.get();
    // The callback may still run on another thread, so the copy is made under its lock.
    std::lock_guard lock(*mutex);
    transcript.lines = *lines;
    return transcript;
}

} // namespace

TEST(SonioxWebSocket, AFileStreamsThroughTheFakeServiceToTheEnd) {
    auto script = regularScript(8000, 20);
    auto cloud = std::make_shared<FakeCloud>(script);
    FakeCloudServer server(cloud);
    Transcript transcript = streamFile(server, 14);
    EXPECT_FALSE(transcript.end);
    EXPECT_EQ(transcript.finalText, scriptText(script));
    auto connections = cloud->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].apiKey, "fake-key");
    EXPECT_EQ(*connections[0].configuration->find("enable_speaker_diarization"), JSON::boolean(true));
    EXPECT_EQ(connections[0].samples, 14u * 16000u);
    EXPECT_TRUE(connections[0].endOfAudio);
    auto requests = server.server().requests();
    // The key is fetched over HTTP before streaming starts, so the POST is the first request.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("origin"), "http://127.0.0.1");
}

// The fault hits only connection 0. Exactly one first-attempt line, two connections and an
// unchanged text show that a single retry replayed what was missing.
TEST(SonioxWebSocket, OversizedMessagesAndDroppedConnectionsAreRecoveredFrom) {
    for (auto kind : {CloudFault::Kind::oversized, CloudFault::Kind::abruptClose}) {
        auto script = regularScript(8000, 12);
        auto cloud = std::make_shared<FakeCloud>(script);
        cloud->addFault(0, CloudFault{kind, 16000, 0, ""});
        FakeCloudServer server(cloud);
        Transcript transcript = streamFile(server, 9);
        EXPECT_FALSE(transcript.end);
        EXPECT_EQ(transcript.finalText, scriptText(script));
        EXPECT_EQ(cloud->connectionCount(), 2u);
        EXPECT_EQ(std::count_if(transcript.lines.begin(), transcript.lines.end(),
                                [](const std::string& line) { return line.rfind("Soniox reconnecting (attempt 1/3)", 0) == 0; }),
                  1);
    }
}

TEST(SonioxWebSocket, AnUnreachableEndpointFailsEveryOperation) {
    tavik::testing::LocalServer closed([](tavik::testing::Exchange&) {});
    std::string url = closed.url("ws", "/transcribe-websocket");
    // Starting and then stopping a server yields a well-formed address on which nothing listens
    // any more.
    closed.stop();
    // Creating the socket does not report the failure; it surfaces in the operations below. The
    // receive must fail as well instead of waiting for a message that cannot come.
    auto socket = webSocketConnect(url)();
    auto task = spawn(SerialExecutor::make(), [socket]() { return socket->sendText("{}"); });
    EXPECT_THROW(task.get(), SonioxTransportError);
    auto receive = spawn(SerialExecutor::make(), [socket]() { return socket->receive(); });
    EXPECT_THROW(receive.get(), SonioxTransportError);
    socket->close();
}
