// Word accuracy of the system recogniser (pocketsphinx) beside pocketsphinx_continuous with its
// defaults, on the same audio in the same run, joined with pauses into one stream:
// - synthetic speech: the sentences of speech-sentences.txt, spoken by espeak-ng at run time (in
//   its default voice, and in its American voice, which suits the en-US model best), with pauses
//   of several lengths, and again trimmed to their sound with the short pauses of 0.35 s that
//   people leave between sentences;
// - human speech: the read sentences and the spoken card names of Debian's pocketsphinx-testdata,
//   each recording as it is (they bring their own silences), with pauses of 0.35 s.
// Reports the word error rate (substitutions, deletions and insertions over the reference words)
// and the key-word recall of the finals, of the last partial before each final and of
// pocketsphinx_continuous; how long after a sentence's end in the audio its final came (median and
// 95th percentile, in seconds of audio); and the real-time factor on one core (process CPU time
// over audio time, the process pinned to one CPU).

#include <benchmark/benchmark.h>
#include <sched.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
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
    std::vector<std::size_t> sentenceEnds; // the sample after each sentence's last sound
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

// One spoken sentence and what was said.
struct Utterance {
    std::vector<std::int16_t> audio;
    std::string text;
    std::string keys;
};

std::vector<std::int16_t> samplesOf(const std::filesystem::path& wav) {
    std::vector<std::int16_t> out;
    for (float sample : spawn(ThreadPool::shared().executor(), readSpeechFile(wav.string())).get())
        out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)));
    return out;
}

// From the first to the end of the last 10 ms window within 26 dB of the loudest one.
std::pair<std::size_t, std::size_t> soundSpan(const std::vector<std::int16_t>& audio) {
    constexpr std::size_t window = rate / 100;
    std::vector<double> energy;
    for (std::size_t at = 0; at + window <= audio.size(); at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i) sum += static_cast<double>(audio[i]) * audio[i];
        energy.push_back(sum / window);
    }
    if (energy.empty()) return {0, audio.size()};
    const double floor = *std::max_element(energy.begin(), energy.end()) / 400;
    std::size_t first = 0, last = energy.size() - 1;
    while (first < last && energy[first] < floor) ++first;
    while (last > first && energy[last] < floor) --last;
    return {first * window, (last + 1) * window};
}

// The utterances joined into one stream, with half a second of silence before the first one, a
// second after the last and `pause(i)` seconds after utterance i; `trim` first cuts each utterance
// to its sound.
Material joined(const std::vector<Utterance>& utterances, const std::function<double(std::size_t)>& pause, bool trim,
                const std::string& name) {
    Material out;
    out.audio.assign(rate / 2, 0);
    for (std::size_t index = 0; index < utterances.size(); ++index) {
        const auto& utterance = utterances[index];
        auto [first, last] = soundSpan(utterance.audio);
        const std::size_t begin = trim ? first : 0, end = trim ? last : utterance.audio.size();
        out.sentenceEnds.push_back(out.audio.size() + last - begin);
        out.audio.insert(out.audio.end(), utterance.audio.begin() + static_cast<std::ptrdiff_t>(begin),
                         utterance.audio.begin() + static_cast<std::ptrdiff_t>(end));
        out.audio.insert(out.audio.end(), static_cast<std::size_t>(pause(index) * rate), 0);
        auto keys = wordsOf(utterance.keys);
        for (auto& word : wordsOf(utterance.text)) {
            out.reference.key.push_back(std::find(keys.begin(), keys.end(), word) != keys.end());
            out.reference.words.push_back(std::move(word));
        }
    }
    out.audio.insert(out.audio.end(), rate, 0);
    out.wav = std::filesystem::temp_directory_path() / ("tavik-accuracy-" + name + "-" + std::to_string(::getpid()) + ".wav");
    writeWav(out.wav, out.audio);
    return out;
}

// The benchmark's sentences spoken by espeak-ng; empty when it is not installed.
std::vector<Utterance> syntheticSpeech(const std::string& voice) {
    std::vector<Utterance> out;
    std::ifstream list(TAVIK_BENCH_DATA "/speech-sentences.txt");
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line.front() == '#') continue;
        auto bar = line.find('|');
        Utterance utterance{{}, line.substr(0, bar), bar == std::string::npos ? "" : line.substr(bar + 1)};
        auto wav = testing::spokenWav(utterance.text, "accuracy-" + std::to_string(out.size()), voice);
        if (!wav) return {};
        utterance.audio = samplesOf(*wav);
        out.push_back(std::move(utterance));
    }
    return out;
}

const std::filesystem::path humanRecordings = "/usr/share/pocketsphinx/test/data";

// The recordings of a folder of pocketsphinx-testdata with their transcripts (lines of
// "<s> words </s> (name)"); empty when the package is not installed.
std::vector<Utterance> humanSpeech(const std::string& folder, const std::string& transcripts) {
    std::vector<Utterance> out;
    std::ifstream list(humanRecordings / folder / transcripts);
    for (std::string line; std::getline(list, line);) {
        auto open = line.rfind('('), close = line.rfind(')');
        if (open == std::string::npos || close < open) continue;
        auto wav = humanRecordings / folder / (line.substr(open + 1, close - open - 1) + ".wav");
        if (!std::filesystem::is_regular_file(wav)) return {};
        std::string text = line.substr(0, open);
        for (const char* marker : {"</s>", "<s>"})
            if (auto at = text.find(marker); at != std::string::npos) text.erase(at, std::strlen(marker));
        out.push_back(Utterance{samplesOf(wav), text, {}});
    }
    return out;
}

struct Hypotheses {
    std::vector<std::string> finals;
    std::vector<std::string> lastPartials; // the last partial before each final ("" when none)
    std::vector<std::size_t> finalsAt;     // the audio given when each final came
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
    std::size_t given = 0;
    auto take = [&](const std::vector<speech::TranscriptResult>& results) {
        for (const auto& result : results) {
            if (!result.isFinal) {
                partial = result.text();
                continue;
            }
            out.finals.push_back(result.text());
            out.lastPartials.push_back(partial);
            out.finalsAt.push_back(given);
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
        given += chunk.size();
        wait([&](auto done) { analyzer->analyze(std::move(chunk), done); });
    }
    wait([&](auto done) { analyzer->finalize(done); });
    out.cpuSeconds = processCpuSeconds() - start;
    return out;
}

std::vector<std::string> allWords(const std::vector<std::string>& texts) {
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

// Seconds of audio from each sentence's end to the first final given after it, in order.
std::vector<double> finalDelays(const Material& made, const Hypotheses& ours) {
    std::vector<double> out;
    for (std::size_t end : made.sentenceEnds) {
        auto next = std::lower_bound(ours.finalsAt.begin(), ours.finalsAt.end(), end);
        const std::size_t at = next == ours.finalsAt.end() ? made.audio.size() : *next;
        out.push_back(static_cast<double>(at - end) / rate);
    }
    std::sort(out.begin(), out.end());
    return out;
}

double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

void measure(benchmark::State& state, const Material& made) {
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
        Score final = score(made.reference, allWords(ours.finals));
        Score partial = score(made.reference, allWords(ours.lastPartials));
        Score other = score(made.reference, allWords(baseline));
        auto delays = finalDelays(made, ours);
        state.counters["final_wer"] = final.wordErrorRate;
        state.counters["final_keys"] = final.keyRecall;
        state.counters["partial_wer"] = partial.wordErrorRate;
        state.counters["partial_keys"] = partial.keyRecall;
        state.counters["continuous_wer"] = other.wordErrorRate;
        state.counters["continuous_keys"] = other.keyRecall;
        state.counters["sentences"] = static_cast<double>(made.sentenceEnds.size());
        state.counters["finals"] = static_cast<double>(ours.finals.size());
        state.counters["final_after_p50"] = quantile(delays, 0.5);
        state.counters["final_after_p95"] = quantile(delays, 0.95);
        state.counters["rtf"] = ours.cpuSeconds / seconds;
        state.counters["audio_s"] = seconds;
        if (std::getenv("TAVIK_BENCH_TEXT")) {
            for (std::size_t i = 0; i < ours.finals.size(); ++i)
                std::fprintf(stderr, "final  : %s\npartial: %s\n", ours.finals[i].c_str(), ours.lastPartials[i].c_str());
            for (const auto& line : baseline) std::fprintf(stderr, "continuous: %s\n", line.c_str());
            for (std::size_t end : made.sentenceEnds) std::fprintf(stderr, "sentence end: %.2f s\n", static_cast<double>(end) / rate);
            for (std::size_t at : ours.finalsAt) std::fprintf(stderr, "final at: %.2f s\n", static_cast<double>(at) / rate);
        }
    }
    sched_setaffinity(0, sizeof all, &all);
    std::filesystem::remove(made.wav);
    std::filesystem::remove(baselineOut);
}

const char* const voices[] = {"", "en-us"};

// 0: espeak-ng's default voice with pauses of several lengths; 1: its American voice, the same
// pauses; 2: the American voice trimmed to its sound, with pauses of 0.35 s.
void BM_SystemSpeechWordAccuracy(benchmark::State& state) {
    const bool shortPauses = state.range(0) == 2;
    const auto utterances = syntheticSpeech(voices[shortPauses ? 1 : state.range(0)]);
    if (utterances.empty()) return state.SkipWithError("espeak-ng is not installed");
    auto pause = [&](std::size_t i) { return shortPauses ? 0.35 : pauses[i % std::size(pauses)]; };
    measure(state, joined(utterances, pause, shortPauses, "synthetic"));
}
BENCHMARK(BM_SystemSpeechWordAccuracy)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Human speech: 0, the read sentences (librivox); 1, the spoken card names (cards).
void BM_SystemSpeechHumanAccuracy(benchmark::State& state) {
    const auto utterances = state.range(0) == 0 ? humanSpeech("librivox", "transcription")
                                                : humanSpeech("cards", "cards.transcription");
    if (utterances.empty()) return state.SkipWithError("pocketsphinx-testdata is not installed");
    measure(state, joined(utterances, [](std::size_t) { return 0.35; }, false, "human"));
}
BENCHMARK(BM_SystemSpeechHumanAccuracy)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
