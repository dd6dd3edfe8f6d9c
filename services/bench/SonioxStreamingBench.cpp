// CPU time of the cloud recogniser's client per minute of streamed audio: a file-mode session on a
// manual loop and a virtual clock, against the in-memory fake service (whose reply writing is
// included). One iteration streams one minute of audio and drains the session.

#include <benchmark/benchmark.h>

#include "Async/Async.hpp"
#include "Soniox/SonioxSession.hpp"
#include "SonioxFakeCloud.hpp"

using namespace TavikServices;
using namespace TavikServices::testing;
using namespace std::chrono_literals;

static void SonioxClientPerMinuteOfAudio(benchmark::State& state) {
    const std::uint64_t minute = 60 * 16000;
    auto script = regularScript(8000, 145);
    std::size_t events = 0;
    for (auto _ : state) {
        auto loop = std::make_shared<ManualExecutor>();
        auto clock = std::make_shared<tavik::platform::VirtualClock>(*parseInternetDateTime("2030-01-01T00:00:00Z"));
        auto cloud = std::make_shared<FakeCloud>(script);
        SonioxSessionEnvironment environment;
        environment.realtime = false;
        environment.key = [clock]() -> Async<SonioxCredential> {
            co_return SonioxCredential{"key", internetDateTime(clock->now() + 1h)};
        };
        environment.connect = [cloud]() -> std::shared_ptr<SonioxSocket> { return std::make_shared<FakeCloudSocket>(cloud); };
        environment.continuous = clock;
        environment.wall = clock;
        environment.executor = SerialExecutor::over(loop);
        auto session = SonioxSession::make(std::move(environment), 0, "en-US");
        auto consumer = spawn(loop, [session, &events]() -> Async<void> {
            while (co_await session->events().next()) ++events;
        });
        spawn(loop, session->prepare());
        for (std::uint64_t at = 0; at < minute; at += 1600) {
            spawn(loop, session->push(positionedAudio(at, 1600)));
            clock->advance(20ms);
            loop->runUntilIdle();
        }
        auto finish = spawn(loop, session->finish(true));
        while (!finish.isDone()) {
            clock->advance(20ms);
            loop->runUntilIdle();
        }
        finish.result();
    }
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(SonioxClientPerMinuteOfAudio)->Unit(benchmark::kMillisecond);
