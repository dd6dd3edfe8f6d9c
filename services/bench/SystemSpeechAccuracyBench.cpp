// Word accuracy of the system recogniser (pocketsphinx) beside pocketsphinx_continuous with its
// defaults, on the same audio in the same run: the sentences of speech-sentences.txt, spoken by
// espeak-ng at run time (in its default voice, and in its American voice, which suits the en-US
// model best) and joined with pauses of several lengths into one stream. Reports the word
// error rate (substitutions, deletions and insertions over the reference words) and the key-word
// recall of the finals, of the last partial before each final and of pocketsphinx_continuous, and the
// real-time factor on one core (process CPU time over audio time, the process pinned to one CPU).

#include <benchmark/benchmark.h>
#include <sched.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "SpeechTestSupport.hpp"
#include "SystemSpeech/SpeechFile.hpp"

using namespace TavikServices;
namespace speech = tavik::platform::speech;

namespace {

constexpr std::size_t rate = 16000;
constexpr double pauses[] = {0.3, 0.5, 0.8, 1.2}; // between sentences, in turn

struct Reference {
    std::vector<std::string> words;
    std::vector<bool> key;
};

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    return out;
}

struct Score {
    double wordErrorRate = 0;
    double keyRecall = 0;
};

// Levenshtein alignment of the hypothesis to the reference; a key word counts as recalled when the
// alignment matches it.
Score score(const Reference& reference, const std::vector<std::string>& hypothesis) {
    const auto& ref = reference.words;
    std::size_t n = ref.size(), m = hypothesis.size();
    std::vector<std::vector<std::size_t>> cost(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) cost[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) cost[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            cost[i][j] = std::min({cost[i - 1][j] + 1, cost[i][j - 1] + 1, cost[i - 1][j - 1] + (ref[i - 1] == hypothesis[j - 1] ? 0 : 1)});
    std::size_t keys = 0, recalled = 0;
    for (bool key : reference.key) keys += key ? 1 : 0;
    for (std::size_t i = n, j = m; i > 0 && j > 0;) {
        if (ref[i - 1] == hypothesis[j - 1] && cost[i][j] == cost[i - 1][j - 1]) {
            if (reference.key[i - 1]) ++recalled;
            --i, --j;
        } else if (cost[i][j] == cost[i - 1][j - 1] + 1) {
            --i, --j;
        } else if (cost[i][j] == cost[i - 1][j] + 1) {
            --i;
        } else {
            --j;
        }
    }
    return {static_cast<double>(cost[n][m]) / static_cast<double>(std::max<std::size_t>(n, 1)),
            static_cast<double>(recalled) / static_cast<double>(std::max<std::size_t>(keys, 1))};
}

struct Material {
    Reference reference;
    std::vector<std::int16_t> audio;
    std::filesystem::path wav;
};

void writeWav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    auto put = [](std::ofstream& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    auto data = static_cast<std::uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out << "RIFF";
    put(out, 36 + data, 4);
    out << "WAVEfmt ";
    put(out, 16, 4), put(out, 1, 2), put(out, 1, 2), put(out, rate, 4), put(out, rate * 2, 4), put(out, 2, 2), put(out, 16, 2);
    out << "data";
    put(out, data, 4);
    for (auto sample : samples) put(out, static_cast<std::uint16_t>(sample), 2);
}

const char* const voices[] = {"", "en-us"};

Material material(const std::string& voice) {
    Material out;
    {
        std::ifstream list(TAVIK_BENCH_DATA "/speech-sentences.txt");
        std::string line;
        std::size_t index = 0;
        out.audio.assign(rate / 2, 0);
        while (std::getline(list, line)) {
            if (line.empty() || line.front() == '#') continue;
            auto bar = line.find('|');
            std::string sentence = line.substr(0, bar);
            auto keys = wordsOf(bar == std::string::npos ? "" : line.substr(bar + 1));
            auto wav = testing::spokenWav(sentence, "accuracy-" + std::to_string(index), voice);
            if (!wav) return Material{};
            auto samples = spawn(ThreadPool::shared().executor(), readSpeechFile(wav->string())).get();
            for (float sample : samples)
                out.audio.push_back(static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)));
            out.audio.insert(out.audio.end(), static_cast<std::size_t>(pauses[index % std::size(pauses)] * rate), 0);
            for (auto& word : wordsOf(sentence)) {
                out.reference.key.push_back(std::find(keys.begin(), keys.end(), word) != keys.end());
                out.reference.words.push_back(std::move(word));
            }
            ++index;
        }
    }
    out.wav = std::filesystem::temp_directory_path() / ("tavik-accuracy-" + std::to_string(::getpid()) + ".wav");
    writeWav(out.wav, out.audio);
    return out;
}

struct Hypotheses {
    std::vector<std::string> finals;
    std::vector<std::string> lastPartials; // the last partial before each final ("" when none)
    double cpuSeconds = 0;
};

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Hypotheses recognise(const std::vector<std::int16_t>& audio) {
    Hypotheses out;
    std::string partial;
    auto take = [&](const std::vector<speech::TranscriptResult>& results) {
        for (const auto& result : results) {
            if (!result.isFinal) {
                partial = result.text();
                continue;
            }
            out.finals.push_back(result.text());
            out.lastPartials.push_back(partial);
            partial.clear();
        }
    };
    auto analyzer = speech::systemSpeech()->openAnalyzer("en-US", {});
    double start = processCpuSeconds();
    auto wait = [&](auto call) {
        std::promise<std::vector<speech::TranscriptResult>> done;
        call([&](std::vector<speech::TranscriptResult> results, std::exception_ptr error) {
            if (error) done.set_exception(error);
            else done.set_value(std::move(results));
        });
        take(done.get_future().get());
    };
    for (std::size_t at = 0; at < audio.size(); at += rate / 10) {
        std::vector<std::int16_t> chunk(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                        audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + rate / 10)));
        wait([&](auto done) { analyzer->analyze(std::move(chunk), done); });
    }
    wait([&](auto done) { analyzer->finalize(done); });
    out.cpuSeconds = processCpuSeconds() - start;
    return out;
}

std::vector<std::string> joined(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& text : texts)
        for (auto& word : wordsOf(text)) out.push_back(std::move(word));
    return out;
}

std::vector<std::string> linesOf(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void BM_SystemSpeechWordAccuracy(benchmark::State& state) {
    const Material made = material(voices[state.range(0)]);
    if (made.audio.empty()) return state.SkipWithError("espeak-ng is not installed");
    if (speech::systemSpeech()->status("en-US") != speech::AssetStatus::installed)
        return state.SkipWithError("pocketsphinx-en-us is not installed");
    cpu_set_t all, one;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one); // the analyzer's threads inherit it
    auto baselineOut = made.wav;
    baselineOut.replace_extension(".txt");
    const double seconds = static_cast<double>(made.audio.size()) / rate;
    for (auto _ : state) {
        Hypotheses ours = recognise(made.audio);
        if (!testing::runProgram({"pocketsphinx_continuous", "-infile", made.wav.string()}, baselineOut))
            return state.SkipWithError("pocketsphinx_continuous did not run");
        auto baseline = linesOf(baselineOut);
        Score final = score(made.reference, joined(ours.finals));
        Score partial = score(made.reference, joined(ours.lastPartials));
        Score other = score(made.reference, joined(baseline));
        state.counters["final_wer"] = final.wordErrorRate;
        state.counters["final_keys"] = final.keyRecall;
        state.counters["partial_wer"] = partial.wordErrorRate;
        state.counters["partial_keys"] = partial.keyRecall;
        state.counters["continuous_wer"] = other.wordErrorRate;
        state.counters["continuous_keys"] = other.keyRecall;
        state.counters["rtf"] = ours.cpuSeconds / seconds;
        state.counters["audio_s"] = seconds;
        if (std::getenv("TAVIK_BENCH_TEXT")) {
            for (std::size_t i = 0; i < ours.finals.size(); ++i)
                std::fprintf(stderr, "final  : %s\npartial: %s\n", ours.finals[i].c_str(), ours.lastPartials[i].c_str());
            for (const auto& line : baseline) std::fprintf(stderr, "continuous: %s\n", line.c_str());
        }
    }
    sched_setaffinity(0, sizeof all, &all);
}
// 0: espeak-ng's default voice; 1: its American voice.
BENCHMARK(BM_SystemSpeechWordAccuracy)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
