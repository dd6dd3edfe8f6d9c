/*
 * Runs HyMTTranslator against a scripted language model held in memory and checks its prompts,
 * streamed partials, token budgets and failures. The fixture's translate() spawns a job on a
 * hand-driven loop, drains that loop and returns the answer, or a ServiceError as "code /
 * message". The model fake records prompts, prompt length and settings as the job passes through,
 * and tests read them afterwards. The scripted answer and the endless flag must therefore be set
 * before translate() is called. Partials reach the test through the emit callback, separately from
 * the final result.
 */
#include "Translation/HyMTTranslator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Foundation/ServiceError.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikOnDevice {
namespace {

using namespace TavikServices;
using tavik::platform::ManualExecutor;
using tavik::platform::VirtualClock;

// Lies outside the byte range 0 to 255, so no byte of a scripted answer can be mistaken for the
// stop token.
constexpr std::int64_t eos = 1000;

// A language model whose tokens are the bytes of the text: the chat template wraps the message in
// "<u>" and "</u>", decoding joins the bytes, and generation replays a scripted answer.
class FakeLanguageModel final : public LanguageModelContainer {
public:
    // Records the bare message, then returns one token per byte of the wrapped text. The wrapper
    // adds 7 tokens, so a message of 100 bytes counts as 107 against a prompt budget.
    std::vector<std::int64_t> applyChatTemplate(const std::vector<ChatMessage>& messages) override {
        prompts.push_back(messages.at(0).at("content"));
        const std::string text = "<u>" + messages.at(0).at("content") + "</u>";
        return {text.begin(), text.end()};
    }
    std::string decode(const std::vector<std::int64_t>& tokens) override { return {tokens.begin(), tokens.end()}; }
    // The settings are stored before the iteration is created because next() reads maxTokens from
    // the model, not from a copy of its own.
    std::unique_ptr<TokenIteration> iterate(const std::vector<std::int64_t>& prompt, const GenerationSettings& s) override {
        promptLength = prompt.size();
        settings = s;
        return std::make_unique<Iteration>(*this);
    }
    // The stop token comes from the configuration alone; the other sources below answer with
    // nothing.
    std::vector<std::int64_t> configurationEosTokenIds() const override { return {eos}; }
    std::optional<std::int64_t> tokenizerEosTokenId() const override { return std::nullopt; }
    std::vector<std::string> extraEosTokens() const override { return {}; }
    std::optional<std::int64_t> tokenId(const std::string&) const override { return std::nullopt; }
    std::uint64_t parameterBytes() const override { return 1 << 20; }

    // One generation run. It refers back to the model, which must outlive it, and its constructor
    // and destructor keep liveIterations equal to the number of runs still held.
    struct Iteration final : TokenIteration {
        explicit Iteration(FakeLanguageModel& model) : model(model) { ++model.liveIterations; }
        ~Iteration() override { --model.liveIterations; }
        // The budget is checked first, so the stop token uses up a place in it as well. Once the
        // answer is used up, further calls keep returning the stop token; in endless mode it never
        // comes and the run ends at maxTokens. The cast through unsigned char keeps bytes above
        // 127 from turning negative.
        std::optional<std::int64_t> next() override {
            if (produced == model.settings.maxTokens) return std::nullopt;
            ++produced;
            if (model.endless) return 'x';
            return position < model.answer.size() ? std::int64_t(static_cast<unsigned char>(model.answer[position++])) : eos;
        }
        FakeLanguageModel& model;
        std::size_t position = 0;
        std::int64_t produced = 0;
    };

    // The leading space and trailing newline let a test tell the trimmed result from the untrimmed
    // partials.
    std::string answer = " Hola mundo\n";
    bool endless = false;
    std::vector<std::string> prompts;
    std::size_t promptLength = 0;
    GenerationSettings settings;
    int liveIterations = 0;
};

class HyMTTranslatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root);
        for (const char* file : {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"})
            std::ofstream(root / file) << "x";
    }

    static TranslationJob job(std::string text, bool finalRequest = true, std::vector<std::string> context = {},
                              std::string source = "en-US", std::string target = "es-ES") {
        TranslationJob j;
        j.sourceLocale = std::move(source);
        j.target = std::move(target);
        j.text = std::move(text);
        j.context = std::move(context);
        j.finalRequest = finalRequest;
        return j;
    }
    // The raw emitted pointer is enough because the loop is drained before this call returns. With
    // failEmit the callback throws before recording anything, which stands for a caller that fails
    // at the first partial. Exceptions other than ServiceError pass on to the test.
    std::string translate(TranslationJob j, std::vector<std::string>* emitted = nullptr, bool failEmit = false) {
        auto task = spawn(loop, [t = translator, j, emitted, failEmit]() {
            TranslationProvider::Emit emit = [emitted, failEmit](std::string text) -> Async<void> {
                if (failEmit) throw ServiceError("caller_failed", "The caller gave up");
                if (emitted) emitted->push_back(std::move(text));
                co_return;
            };
            return t->translate(j, emit);
        });
        loop->runUntilIdle();
        try {
            return task.get();
        } catch (const ServiceError& error) {
            return error.code() + " / " + error.message();
        }
    }

    tavik::test_support::TemporaryFolder folder{"tavik-mt"};
    // Members are initialised in the order of declaration, and this order matters: root needs
    // folder, models needs root, loop and model, and translator needs models.
    std::filesystem::path root = folder / "model";
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeLanguageModel> model = std::make_shared<FakeLanguageModel>();
    int loads = 0;
    // The loader ignores the path and hands out the shared fake, counting its calls. The
    // scheduler's executor runs over the same loop as the spawned jobs, so draining that loop also
    // carries out the model work.
    std::shared_ptr<NativeModels> models = NativeModels::make(
        ModelRepository(root / "hub", {}, false), {{"hy-mt2-1.8b-8bit", root}}, 0,
        NativeModels::Loaders{{}, {}, [this](const std::filesystem::path&) -> std::shared_ptr<LanguageModelContainer> {
                                  ++loads;
                                  return model;
                              }, {}},
        InferenceScheduler::make(std::make_shared<VirtualClock>(), SerialExecutor::over(loop)));
    std::shared_ptr<HyMTTranslator> translator = std::make_shared<HyMTTranslator>(models);
};

TEST_F(HyMTTranslatorTest, TranslatesWithThePlainPromptAndStreamsEveryFourthToken) {
    std::vector<std::string> emitted;
    EXPECT_EQ(translate(job("Good morning."), &emitted), "Hola mundo");
    ASSERT_EQ(model->prompts.size(), 1u);
    EXPECT_EQ(model->prompts[0], "Translate the following text into Spanish (Spain). Note that you should only output the translated "
                                 "result without any additional explanation:\n\nGood morning.");
    // 12 tokens before the stop token: after tokens 4, 8 and 12, untrimmed.
    EXPECT_EQ(emitted, (std::vector<std::string>{" Hol", " Hola mu", " Hola mundo\n"}));
    EXPECT_EQ(model->settings.maxTokens, 256);
    EXPECT_EQ(model->settings.topK, 20);
    EXPECT_EQ(model->settings.prefillStepSize, 128);
    EXPECT_EQ(model->settings.seed, 0u);
    EXPECT_EQ(model->liveIterations, 0);

    // Three tokens never reach the fourth, so nothing is streamed and the text arrives as the
    // result alone.
    model->answer = "abc";
    emitted.clear();
    EXPECT_EQ(translate(job("Good morning."), &emitted), "abc");
    EXPECT_TRUE(emitted.empty());
    // Nine tokens give partials after 4 and 8; the ninth appears in the result only.
    model->answer = "abcdefghi";
    EXPECT_EQ(translate(job("Good morning."), &emitted), "abcdefghi");
    EXPECT_EQ(emitted, (std::vector<std::string>{"abcd", "abcdefgh"}));
    // Three translations have shared a single load of the model.
    EXPECT_EQ(loads, 1);
}

TEST_F(HyMTTranslatorTest, BackgroundPromptNeedsFiveWordsAndTargetsAreNamed) {
    // Four words are one short of the limit, so the background line is left out and the prompt
    // opens with the 34 characters of the plain form.
    translate(job("one two three four", true, {"Earlier line."}));
    EXPECT_EQ(model->prompts.back().substr(0, 34), "Translate the following text into ");
    translate(job("one two three four five", true, {"First line.", "Second line."}, "en-US", "zh-TW"));
    EXPECT_EQ(model->prompts.back(), "[Background Information]\nFirst line.\nSecond line.\n\nPlease translate the following text "
                                     "into Traditional Chinese, taking the provided background information into "
                                     "consideration.\n\n[Source Text]\none two three four five");
    // Two Chinese locales in different scripts still count as a translation and reach the model.
    translate(job("x", true, {}, "zh-CN", "zh-TW"));
    EXPECT_NE(model->prompts.back().find("into Traditional Chinese."), std::string::npos);
}

TEST_F(HyMTTranslatorTest, SameLanguagesAndUnsupportedPairs) {
    EXPECT_EQ(translate(job("Colour", true, {}, "en-US", "en-GB")), "Colour");
    EXPECT_EQ(translate(job("字", true, {}, "zh-TW", "zh-Hant")), "字");
    // Both texts came back unchanged without the model being loaded.
    EXPECT_EQ(loads, 0);
    // Spawned directly, since translate() would reduce the error to code and message and lose the
    // arguments checked below.
    auto task = spawn(loop, [t = translator] { return t->translate(job("hi", true, {}, "en-US", "xx-YY")); });
    loop->runUntilIdle();
    try {
        task.get();
        ADD_FAILURE() << "translated";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.code(), "translation_unsupported");
        EXPECT_EQ(error.arguments(), (ServiceError::Arguments{{"source", "en-US"}, {"target", "xx-YY"}}));
    }
}

// Previews have a budget of 512 prompt tokens and final requests 4096. The two context lines, the
// text and the wrapper alone make 400 + 100 + 23 + 7 = 530, so a preview can't keep both lines.
TEST_F(HyMTTranslatorTest, PromptBudgetsDropBackgroundLinesFromTheFront) {
    const std::string text = "one two three four five";
    const std::vector<std::string> context = {std::string(400, 'a'), std::string(100, 'b')};
    // About 600 tokens: a final request keeps everything.
    translate(job(text, true, context));
    EXPECT_GT(model->promptLength, 512u);
    EXPECT_NE(model->prompts.back().find(std::string(400, 'a')), std::string::npos);
    // A preview drops the first line to fit 512.
    translate(job(text, false, context));
    EXPECT_LE(model->promptLength, 512u);
    EXPECT_EQ(model->prompts.back().find(std::string(400, 'a')), std::string::npos);
    EXPECT_NE(model->prompts.back().find(std::string(100, 'b')), std::string::npos);
    // The source exceeds the budget by itself, so dropping background can't help and the job
    // fails.
    EXPECT_EQ(translate(job(std::string(600, 'z'), false, context)),
              "translation_input / Translation source exceeds the 512-token execution budget");
    EXPECT_EQ(translate(job(std::string(4100, 'z'), true)),
              "translation_input / Translation source exceeds the 4096-token execution budget");
}

TEST_F(HyMTTranslatorTest, FailuresReleaseTheIterationFirst) {
    model->endless = true;
    // The fake yields 256 tokens without a stop token, which is reported as an error rather than
    // returned as a cut-off text.
    EXPECT_EQ(translate(job("Good morning.")), "translation_length_limit / Translation reached its 256-token output budget before EOS");
    EXPECT_EQ(model->liveIterations, 0);
    model->endless = false;
    // The answer has twelve tokens, so the callback is reached, and throws, at the fourth, while
    // the iteration is still running.
    EXPECT_EQ(translate(job("Good morning."), nullptr, true), "caller_failed / The caller gave up");
    EXPECT_EQ(model->liveIterations, 0);
    // summary() is asynchronous too, so it needs the same spawn and drain. Its count of two
    // matches the two failed translations above.
    const std::string summary = [this] {
        auto task = spawn(loop, [s = models->scheduler()] { return s->summary(); });
        loop->runUntilIdle();
        return task.get();
    }();
    EXPECT_NE(summary.find("mt-release n=2"), std::string::npos);
}

} // namespace
} // namespace TavikOnDevice
