/*
 * Drives the Google translation provider with scripted replies and checks the request it sends,
 * its retry timing, its errors and the text and runs it returns. GoogleFixture queues replies with
 * answer and fail; run then executes a job on a hand-driven executor and steps a virtual clock
 * through the retry waits, so no real time passes. Replies must be queued before the job runs,
 * because an empty script acts as a failed connection. Language codes, markup, creation checks and
 * settings are tested without the fixture, and one test goes over HTTP to a local server through
 * the sentence translator.
 */
#include "Async/Async.hpp"
#include "Http/HTTPTransport.hpp"
#include "LocalServer.hpp"
#include "ServiceTestSupport.hpp"
#include "Translation/GoogleTranslationProvider.hpp"
#include "Translation/SentenceTranslation.hpp"
#include "clock/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <variant>

using namespace TavikServices;
using namespace std::chrono_literals;
using TavikServices::testing::serviceErrorOf;
using tavik::platform::VirtualClock;
using tavik::testing::Exchange;
using tavik::testing::LocalServer;

namespace {

// Answers each request with the next scripted reply or error and records what was sent.
struct ScriptedTransport : HTTPTransport {
    // The front entry answers the next request. An exception entry is rethrown instead of
    // returned, which is how a test plays a transport failure.
    std::deque<std::variant<HTTPReply, std::exception_ptr>> script;
    std::vector<HTTPRequest> sent;

    Async<HTTPReply> send(HTTPRequest request) override {
        // Recorded before the script is read, so attempts that fail are counted too.
        sent.push_back(request);
        // This code is one the provider retries and reports as google_connection, so a test that
        // queues too few replies sees that error and not a hang.
        if (script.empty()) throw ServiceError("http_connection", "HTTP connection failed or timed out");
        auto next = std::move(script.front());
        // The entry has been moved out first, since popping destroys it.
        script.pop_front();
        if (auto* error = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*error);
        co_return std::get<HTTPReply>(next);
    }
};

// The text goes into the JSON string as it is, so callers must escape quotes and backslashes
// themselves. That is why markup in these tests carries a backslash before each inner quote.
std::string reply(std::string_view html) { return "[[\"" + std::string(html) + "\"],\"te_lib\"]"; }

TranslationJob webJob(std::string text, std::string source = "en-US", std::string target = "es-ES") {
    TranslationJob j;
    j.id = 9;
    j.sourceLocale = std::move(source);
    j.target = std::move(target);
    j.text = std::move(text);
    j.finalRequest = true;
    return j;
}

// "one two" by A then B.
TranslationJob spokenJob() {
    // The words must spell the text exactly, including the blank that leads " two"; otherwise the
    // markup falls back to plain text without spans.
    TranslationJob j = webJob("one two");
    j.words = std::vector<TimedText>{{"one", {0, 8000}}, {" two", {8000, 16000}}};
    j.speakers = std::vector<SpeakerSpan>{{"A", {0, 8000}}, {"B", {8000, 16000}}};
    return j;
}

// The scripted transport records this address without contacting it.
const std::string endpoint = "https://translate.test/v1/translateHtml";

struct GoogleFixture : ::testing::Test {
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    // Declared after transport and clock because members are initialised in declaration order and
    // the provider is built from both.
    GoogleTranslationProvider provider{"test-key", transport, endpoint, clock};

    // Runs the job; each retry wait must be exactly 0.25 s on the continuous clock.
    TranslationResult run(TranslationJob j) {
        // The job runs until it ends or waits on a timer; nothing moves until the loop is driven
        // again.
        auto task = spawn(loop, provider.translateResult(std::move(j), {}));
        loop->runUntilIdle();
        // A job that stalls for another reason has no single pending timer. The loop then ends and
        // the isDone check fails, where an unconditional loop would hang.
        while (!task.isDone() && clock->pendingTimers() == 1) {
            EXPECT_EQ(clock->nextDeadline(), clock->now() + 250ms);
            clock->advance(250ms);
            loop->runUntilIdle();
        }
        EXPECT_TRUE(task.isDone());
        // A failed job throws its error here, which is what lets serviceErrorOf wrap a call to
        // run.
        return task.result();
    }
    void answer(std::int64_t status, std::string body = "") { transport->script.emplace_back(HTTPReply{status, std::move(body)}); }
    void fail(ServiceError error) { transport->script.emplace_back(std::make_exception_ptr(std::move(error))); }
};

} // namespace

TEST(GoogleTranslationTest, WebLanguageCodes) {
    // Hyphen and underscore both separate parts, and case is ignored. For Chinese the script
    // decides before the region: zh-Hans-CN gives zh, while zh alone and ZH-sg give zh-CN.
    // Portuguese keeps its region for Brazil and Portugal but pt-AO falls back to pt. Leading
    // separators are skipped, as in --fr, but blanks are not trimmed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"en-US", "en"},      {"zh_Hant", "zh-TW"},    {"zh-Hans-CN", "zh"},   {"zh", "zh-CN"},
        {"ZH-sg", "zh-CN"},   {"zh-HK", "zh-TW"},      {"zh-Hant-TW", "zh-TW"}, {"zh_Hant_HK", "zh-TW"},
        {"pt-BR", "pt-br"},   {"pt_PT", "pt-pt"},      {"pt-AO", "pt"},        {"--fr", "fr"},
        {"", ""},             {"-", ""},               {" en", " en"},
    };
    for (const auto& [locale, code] : cases) EXPECT_EQ(GoogleTranslationProvider::webLanguageCode(locale), code) << locale;
}

TEST(GoogleTranslationTest, KeysAndEndpointsAreCheckedAtCreation) {
    auto transport = std::make_shared<ScriptedTransport>();
    // One key for each reason to refuse: empty, a blank, a tab, a byte outside ASCII, 513
    // characters, and the DEL control character.
    for (const std::string& key : {std::string(), std::string("a b"), std::string("a\tb"), std::string("caf\xC3\xA9"),
                                  std::string(513, 'a'), std::string("a\x7F")}) {
        EXPECT_EQ(serviceErrorOf([&] { GoogleTranslationProvider(key, transport, endpoint); }),
                  ServiceError("google_credential", "Google API key must be one nonempty ASCII token"))
            << key;
    }
    // 512 characters is the longest key accepted. The check is that construction does not throw.
    GoogleTranslationProvider(std::string(512, 'a'), transport, endpoint);
    // Plain http is refused for a host that is not loopback, and ftp is refused even for a
    // loopback address.
    for (const std::string url : {"http://translate.test/v1/translateHtml", "ftp://127.0.0.1/", "not a url"})
        EXPECT_EQ(serviceErrorOf([&] { GoogleTranslationProvider("k", transport, url); }).code(), "google_endpoint") << url;
    GoogleTranslationProvider("k", transport, "http://127.0.0.1:9/v1/translateHtml");
}

TEST(GoogleTranslationTest, MarkupWrapsUpToFourSingleSpeakerStretches) {
    TranslationJob plain = webJob("a < b & 'c' \"d\" > e");
    auto markup = GoogleTranslationProvider::markedUpText(plain);
    EXPECT_EQ(markup.html, "a &lt; b &amp; &#x27;c&#x27; &quot;d&quot; &gt; e");
    // Without words and speakers the text is escaped but gets no paragraph or spans, so there is
    // nothing to anchor.
    EXPECT_TRUE(markup.anchors.empty());

    TranslationJob five = webJob("a b c d e");
    five.words = std::vector<TimedText>{};
    five.speakers = std::vector<SpeakerSpan>{};
    const std::vector<std::string> speakers{"A", "B", "A", "B", "A"};
    // Letter i covers samples i * 8000 to (i + 1) * 8000, and its speaker differs from the one
    // before, so no two stretches merge. That makes five stretches for four spans, and the last, "
    // e", stays as bare text in the paragraph.
    for (std::uint64_t i = 0; i < 5; ++i) {
        five.words->push_back({(i ? " " : "") + std::string(1, char('a' + i)), {i * 8000, (i + 1) * 8000}});
        five.speakers->push_back({speakers[i], {i * 8000, (i + 1) * 8000}});
    }
    markup = GoogleTranslationProvider::markedUpText(five);
    EXPECT_EQ(markup.html, "<p><span id=\"tavik-0\">a</span><span id=\"tavik-1\"> b</span><span id=\"tavik-2\"> c</span>"
                           "<span id=\"tavik-3\"> d</span> e</p>");
    EXPECT_EQ(markup.anchors.size(), 4u);
    // The map is what later ties a translated span to its audio: tavik-3 stands for "d", the
    // fourth letter, at 3 * 8000 to 4 * 8000.
    EXPECT_EQ(markup.anchors.at("tavik-3"), (SampleRange{24000, 32000}));

    // Two speakers at once, a blank stretch and an empty range get no span; "<" is escaped inside one.
    TranslationJob mixed = webJob("x<y, z");
    mixed.words = std::vector<TimedText>{{"x<y", {0, 8000}}, {",", {20000, 20000}}, {" z", {24000, 40000}}};
    // B talks over A from 24,000 to 36,000, so " z" belongs to no single speaker. One remaining
    // span is still enough for the paragraph wrapper.
    mixed.speakers = std::vector<SpeakerSpan>{{"A", {0, 8000}}, {"A", {24000, 40000}}, {"B", {24000, 36000}}};
    markup = GoogleTranslationProvider::markedUpText(mixed);
    EXPECT_EQ(markup.html, "<p><span id=\"tavik-0\">x&lt;y</span>, z</p>");

    TranslationJob unmatched = spokenJob();
    // The words spell "one two" without the exclamation mark, so they cannot be placed in the text
    // and the speakers are ignored.
    unmatched.text = "one two!";
    EXPECT_EQ(GoogleTranslationProvider::markedUpText(unmatched).html, "one two!");
}

TEST_F(GoogleFixture, RequestAndAnchoredReply) {
    answer(200, reply("<p><span id=\\\"tavik-0\\\">uno</span> <span id=\\\"tavik-1\\\">dos</span></p>"));
    TranslationResult result = run(spokenJob());
    EXPECT_EQ(result.text, "uno dos");
    // The blank between the two spans is a run of its own, which puts "dos" at index 2.
    ASSERT_EQ(result.runs.size(), 3u);
    EXPECT_EQ(result.runs[0], (TranslationRun{"uno", SampleRange{0, 8000}}));
    EXPECT_EQ(result.runs[2], (TranslationRun{"dos", SampleRange{8000, 16000}}));

    ASSERT_EQ(transport->sent.size(), 1u);
    const HTTPRequest& request = transport->sent[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, endpoint);
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "application/json+protobuf"}, {"X-Goog-Api-Key", "test-key"}}));
    // The job's locales en-US and es-ES go out as the web codes en and es, and the quotes inside
    // the markup are escaped for JSON.
    EXPECT_EQ(request.body, "[[[\"<p><span id=\\\"tavik-0\\\">one</span><span id=\\\"tavik-1\\\"> two</span></p>\"],"
                            "\"en\",\"es\"],\"te_lib\"]");
}

TEST_F(GoogleFixture, SameLanguageSendsNothing) {
    // Both locales reduce to en, so the text comes back unchanged, British spelling included.
    EXPECT_EQ(run(webJob("Colour", "en-US", "en-GB")).text, "Colour");
    EXPECT_TRUE(transport->sent.empty());
}

TEST_F(GoogleFixture, RetriesOnceAfterAQuarterSecond) {
    struct Case {
        const char* name;
        std::function<void(GoogleFixture&)> script;
        // Empty means the call must succeed with "hola".
        std::optional<ServiceError> error;
        std::size_t requests;
    };
    const ServiceError http503("google_http", "Google translation HTTP 503", std::nullopt, ServiceError::Arguments{{"status", "503"}});
    const ServiceError connection("google_connection", "Google translation connection failed or timed out");
    // Status 503 and 429 and failed connections get one more attempt; 400 and an oversized
    // response do not. The second outcome is final, so 503 followed by 404 reports 404. Both
    // http_connection and http_response end as google_connection, while http_size passes through
    // unchanged.
    const std::vector<Case> cases = {
        {"503 then 200", [](GoogleFixture& f) { f.answer(503); f.answer(200, reply("hola")); }, std::nullopt, 2},
        {"429 then 200", [](GoogleFixture& f) { f.answer(429); f.answer(200, reply("hola")); }, std::nullopt, 2},
        {"503 twice", [](GoogleFixture& f) { f.answer(503); f.answer(503); }, http503, 2},
        {"400 at once", [](GoogleFixture& f) { f.answer(400); },
         ServiceError("google_http", "Google translation HTTP 400", std::nullopt, ServiceError::Arguments{{"status", "400"}}), 1},
        {"503 then 404", [](GoogleFixture& f) { f.answer(503); f.answer(404); },
         ServiceError("google_http", "Google translation HTTP 404", std::nullopt, ServiceError::Arguments{{"status", "404"}}), 2},
        {"connection then 200", [](GoogleFixture& f) { f.fail(ServiceError("http_connection", "x")); f.answer(200, reply("hola")); },
         std::nullopt, 2},
        {"connection twice", [](GoogleFixture& f) { f.fail(ServiceError("http_response", "x")); f.fail(ServiceError("http_connection", "x")); },
         connection, 2},
        {"size is not retried", [](GoogleFixture& f) { f.fail(ServiceError("http_size", "HTTP response exceeds its size limit")); },
         ServiceError("http_size", "HTTP response exceeds its size limit"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so a leftover reply or request from the case before would
        // distort this one's outcome and count.
        transport->sent.clear();
        transport->script.clear();
        c.script(*this);
        if (c.error) {
            EXPECT_EQ(serviceErrorOf([&] { run(webJob("Hello")); }), *c.error);
        } else {
            EXPECT_EQ(run(webJob("Hello")).text, "hola");
        }
        EXPECT_EQ(transport->sent.size(), c.requests);
    }
}

TEST_F(GoogleFixture, CancellationDuringTheRetryWaitEndsTheCall) {
    answer(503);
    auto task = spawn(loop, provider.translateResult(webJob("Hello"), {}));
    loop->runUntilIdle();
    // One pending timer shows that the call is inside its retry wait, so the cancellation hits the
    // wait and not a finished call.
    ASSERT_EQ(clock->pendingTimers(), 1u);
    task.cancel();
    // The clock is not advanced, so the cancellation itself must end the wait.
    loop->runUntilIdle();
    EXPECT_THROW(task.result(), TaskCancelled);
    EXPECT_EQ(transport->sent.size(), 1u);
}

TEST_F(GoogleFixture, RepliesThatAreRefused) {
    const ServiceError invalid("google_response", "Google returned an invalid translation list");
    struct Case {
        std::string body;
        ServiceError error;
    };
    // The reply must be an array whose first element is a list holding exactly one string. A
    // string that is blank as received counts as invalid, while "<br>" is accepted as a string and
    // fails later because it reads as a line break alone. The last body is 2 MiB plus one byte.
    const std::vector<Case> cases = {
        {"not json", invalid},
        {"[[\"a\",\"b\"]]", invalid},
        {"[\"a\"]", invalid},
        {"[]", invalid},
        {"{\"a\":1}", invalid},
        {"[[1]]", invalid},
        {reply(" \\n"), invalid},
        {reply("<br>"), ServiceError("google_response", "Google returned no translated text")},
        {std::string(2097153, ' '), ServiceError("google_size", "Google translation response is too large")},
    };
    for (const auto& c : cases) {
        // One reply is queued per case. If a refused reply were retried, the empty script would
        // turn the expected error into google_connection.
        answer(200, c.body);
        EXPECT_EQ(serviceErrorOf([&] { run(webJob("Hello")); }), c.error) << c.body.substr(0, 40);
    }
    // A blank text may come back blank.
    answer(200, reply(""));
    EXPECT_EQ(run(webJob(" ")).text, "");
    // Further elements of the outer array are ignored, damaged spans give the text alone.
    answer(200, "[[\"<span id=\\\"tavik-9\\\">hola</span>\"],\"te_lib\",{\"x\":1}]");
    // The job sends tavik-0 and tavik-1, so an answer naming tavik-9 cannot be tied to any audio.
    TranslationResult result = run(spokenJob());
    EXPECT_EQ(result.text, "hola");
    EXPECT_TRUE(result.runs.empty());
}

// Over HTTP to a local fake service, through the sentence translator as a session uses it.
TEST(GoogleTranslationHttpTest, SentencesOverTheBoundedTransport) {
    LocalServer server([](Exchange& exchange) {
        const std::string& body = exchange.request().body();
        // The second call holds both sentences. If it sent its whole text, this branch would match
        // again and the joined answer below would be wrong.
        if (body.find("Good morning.") != std::string::npos) {
            // The literal is split because a hex escape takes in as many hex digits as follow;
            // unsplit, the "a" of "as." would become part of the escape.
            exchange.respond(200, reply("Buenos d\xC3\xAD" "as."));
        } else {
            exchange.respond(200, reply("\xC2\xBF" "C\xC3\xB3mo est\xC3\xA1s?"));
        }
    });
    auto provider = std::make_shared<GoogleTranslationProvider>("test-key", GoogleTranslationSettings::makeTransport(),
                                                                server.url("/v1/translateHtml"));
    std::vector<std::string> trace;
    auto sentences = SentenceTranslation::make(provider, [&](std::string line) { trace.push_back(std::move(line)); });
    auto translate = [&](std::string text) {
        // The coroutine runs on its own serial executor, and get hands the finished result back to
        // the test.
        return spawn(SerialExecutor::make(), sentences->translate(webJob(std::move(text)), {})).get();
    };
    EXPECT_EQ(translate("Good morning.").text, "Buenos d\xC3\xAD" "as.");
    // The first sentence comes from the cache and the second from the server, joined by a blank.
    EXPECT_EQ(translate("Good morning. How are you?").text,
              "Buenos d\xC3\xAD" "as. \xC2\xBF" "C\xC3\xB3mo est\xC3\xA1s?");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/translateHtml");
    EXPECT_EQ(requests[0].header("x-goog-api-key"), "test-key");
    EXPECT_EQ(requests[0].header("content-type"), "application/json+protobuf");
    EXPECT_EQ(requests[1].body, "[[[\"How are you?\"],\"en\",\"es\"],\"te_lib\"]");
    // The first call traces one send, the second one reuse and one send.
    EXPECT_EQ(trace.size(), 3u);
}

TEST(GoogleTranslationTest, SettingsTakeTheKeyAndOriginFromTheEnvironment) {
    // Restores the variables this test changes.
    struct SavedVariable {
        const char* name;
        std::optional<std::string> value;
        // The value is copied because a later setenv or unsetenv may invalidate the pointer that
        // getenv returns.
        explicit SavedVariable(const char* n) : name(n) {
            if (const char* v = std::getenv(n)) value = v;
        }
        // A variable that was absent is removed again, not set to an empty string. Being a
        // destructor, this also runs when the test leaves early.
        ~SavedVariable() { value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name); }
    } key("TAVIK_GOOGLE_API_KEY"), origin("TAVIK_GOOGLE_TRANSLATE_ORIGIN");

    ::unsetenv("TAVIK_GOOGLE_API_KEY");
    ::unsetenv("TAVIK_GOOGLE_TRANSLATE_ORIGIN");
    GoogleTranslationSettings settings = GoogleTranslationSettings::fromEnvironment();
    EXPECT_EQ(settings.apiKey(), ""); // nothing built in
    EXPECT_EQ(settings.endpoint(), "https://translate-pa.googleapis.com/v1/translateHtml");
    settings.defaultAPIKey = "deployment-key";
    EXPECT_EQ(settings.apiKey(), "deployment-key");

    ::setenv("TAVIK_GOOGLE_API_KEY", "environment-key", 1);
    ::setenv("TAVIK_GOOGLE_TRANSLATE_ORIGIN", "http://127.0.0.1:8080", 1);
    // The settings object was made before the variable was set, so the key is looked up on each
    // call, and the environment wins over defaultAPIKey.
    EXPECT_EQ(settings.apiKey(), "environment-key");
    // The variable holds an origin without a path; the service path is appended to it.
    EXPECT_EQ(GoogleTranslationSettings::fromEnvironment().endpoint(), "http://127.0.0.1:8080/v1/translateHtml");
}
