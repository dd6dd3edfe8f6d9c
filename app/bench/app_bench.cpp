// Decoding a message of 200 captions, the message callback's work on it, and laying out and
// painting one frame of it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "caption_layout/fake_text_system.hpp"
#include "caption_layout/message_frame.hpp"
#include "caption_transport/desktop_message.hpp"
#include "desktop/callbacks.hpp"

#ifdef TAVIK_APP_BENCH_QT
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "qt/qt_painter.hpp"
#include "qt/qt_text_system.hpp"
#endif

namespace {

// Heap bytes in use and their high-water mark, kept by the replaced global allocation functions
// only while `heap_counting` is set: the benchmarks that report memory set it around their
// decode, so the atomics do not slow the timed work of the others.
std::atomic<bool> heap_counting{false};
std::atomic<std::ptrdiff_t> heap_in_use{0};
std::atomic<std::ptrdiff_t> heap_peak{0};

// Backs both replaced operator new forms. A request for 0 bytes becomes malloc(1), because
// operator new must return a non-null pointer even then and malloc(0) may return null. While
// counting is on, it adds the usable size of the block, which can exceed the size asked for, so
// the totals show what the heap really gave out.
void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  if (heap_counting.load(std::memory_order_relaxed)) {
    const auto bytes = static_cast<std::ptrdiff_t>(malloc_usable_size(p));
    const std::ptrdiff_t now = heap_in_use.fetch_add(bytes) + bytes;
    std::ptrdiff_t peak = heap_peak.load();
    // Raises the peak to `now` unless another thread has already recorded more. A failed exchange
    // reloads `peak`, so the loop ends as soon as the stored value is at least `now`, and a lower
    // value never overwrites a higher one.
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

// The block's size has to be read before std::free, since the pointer may not be passed to
// malloc_usable_size afterwards. It is the same measure that counted_alloc added, so a block
// allocated and freed while counting is on cancels out.
void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  if (heap_counting.load(std::memory_order_relaxed)) {
    heap_in_use.fetch_sub(static_cast<std::ptrdiff_t>(malloc_usable_size(p)));
  }
  std::free(p);
}

}  // namespace

// Replacement allocation functions must be global, so they stand between the two parts of the
// unnamed namespace. The array and sized forms are replaced as well, so that malloc and free are
// paired in all of them. The sized deletes ignore their size argument because counted_free asks
// the allocator for the real one.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace tavik_app::caption_layout;

// A full baseline of `count` translated captions with words, two sources.
std::string message_of(int count) {
  // Caption i (from 0) gets segment, ordinal and sequence i + 1, source i % 2 and a range of 16000
  // starting at i * 16000, which its 8 words of 2000 each fill exactly. Caption 1 runs from 16000
  // to 32000, its first word from 16000 to 18000 and its last from 30000 to 32000. `order` lists
  // the same keys, in the same sequence, as `upserts`. A count of 0 leaves both arrays empty but
  // the message otherwise complete.
  std::string upserts;
  std::string order;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string source = std::to_string(i % 2);
    const std::string key = "{\"source\":" + source + ",\"epoch\":0,\"segment\":" + n + "}";
    std::string words;
    for (int w = 0; w < 8; ++w) {
      const std::string start = std::to_string(i * 16000 + w * 2000);
      const std::string end = std::to_string(i * 16000 + w * 2000 + 2000);
      words += std::string(w ? "," : "") + "{\"text\":\"word\",\"range\":{\"start\":" + start + ",\"end\":" + end + "}}";
    }
    if (i) {
      upserts += ",";
      order += ",";
    }
    order += key;
    upserts += "{\"caption\":{\"key\":" + key + ",\"session\":1,\"ordinal\":" + n +
               ",\"asr_sequence\":" + n + ",\"range\":{\"start\":" + std::to_string(i * 16000) +
               ",\"end\":" + std::to_string(i * 16000 + 16000) +
               "},\"locale\":\"en-US\",\"text\":\"word word word word word word word word.\",\"text_revision\":1,"
               "\"alignment_revision\":1,\"speaker_revision\":1,\"phase\":\"committed\",\"words\":[" + words +
               "],\"speakers\":[{\"speaker\":\"speaker_1\",\"range\":{\"start\":0,\"end\":1}}],\"speaker_disabled\":false,"
               "\"translation\":{\"managed\":true,\"provisional\":false,\"target\":\"de\",\"text\":\"Wort Wort Wort Wort.\","
               "\"source_revision\":1,\"request_id\":" + n + ",\"complete\":true,\"error\":null}}}";
  }
  const std::string appearance =
      R"({"mode":"bilingual","original_font_size":30,"translation_font_size":28,"opacity":0.65,"line_height":1.3})";
  return R"({"generation":1,"ui_text":{"microphone":"m","system_audio":"s","preview_title":"p","pause_and_close_subtitles":"c"},)"
         R"("snapshot":{"version":1,"target":"de","order":[)" + order + "],\"upserts\":[" + upserts + "]},"
         "\"appearance\":" + appearance +
         R"(,"visible":true,"diarization":false,"interacting":false,"hovered":false,"selection_colors":{"background":0,"foreground":0},)"
         R"("visibility_revision":1,"source_labels":["mic"],"preview":{"appearance":)" + appearance +
         R"(,"original":[],"translation":[],"diarization":false,"source_labels":["mic"]},"preview_active":false,"preview_requested":false,"quit":false})";
}

void BM_DecodeMessage(benchmark::State& state) {
  // The message is built before the loop, so only decoding is timed.
  const std::string message = message_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto decoded = tavik_app::caption_transport::decode_desktop_message(message);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DecodeMessage)->Arg(200);

// The worst case near the size limit: a small message whose one undefined key holds arrays
// nested as deep as the limit allows. Reports the heap's high-water mark during decoding
// against the message size.
void BM_DecodeDeepSkippedValue(benchmark::State& state) {
  const std::string head = message_of(0);
  // The closing brace of `head` is dropped, and 9 bytes of key text, `depth` opening and `depth`
  // closing brackets and a new brace are added, which makes head.size() + 9 + 2 * depth bytes.
  // Taking 16 off before halving leaves the message 7 or 8 bytes below kMaxMessageBytes, so it is
  // not refused for its size. Change the reserve together with the key if the key gets longer.
  const std::size_t depth = (tavik_app::caption_transport::kMaxMessageBytes - head.size() - 16) / 2;
  std::string message = head.substr(0, head.size() - 1) + ",\"extra\":";
  message.append(depth, '[');
  message.append(depth, ']');
  message += '}';
  double peak_ratio = 0;
  for (auto _ : state) {
    // Both counters start from zero in each iteration, because the decoded value is destroyed
    // after counting has been switched off and its frees are never subtracted. The flag is set
    // last and cleared right after the call, so the benchmark's own allocations stay out of the
    // peak.
    heap_in_use.store(0);
    heap_peak.store(0);
    heap_counting.store(true);
    auto decoded = tavik_app::caption_transport::decode_desktop_message(message);
    heap_counting.store(false);
    if (!decoded) state.SkipWithError("message refused");
    benchmark::DoNotOptimize(decoded);
    // The last iteration's ratio is the one reported. A peak of 3 MB for a 1 MB message would give
    // 3.
    peak_ratio = static_cast<double>(heap_peak.load()) / static_cast<double>(message.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  state.counters["message_bytes"] = static_cast<double>(message.size());
  state.counters["peak_heap_per_message_byte"] = peak_ratio;
}
BENCHMARK(BM_DecodeDeepSkippedValue)->Unit(benchmark::kMillisecond);

// The message callback's whole work on a full baseline: decode, receive, queue for the loop
// (replacing the message the loop has not taken).
void BM_MessageCallback(benchmark::State& state) {
  const std::string message = message_of(static_cast<int>(state.range(0)));
  tavik_app::desktop::Records records;
  const auto ends = tavik_app::desktop::create_channels(records);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  for (auto _ : state) {
    // A new receiver in each iteration sees the baseline as its first message, with no state left
    // from the iteration before. The records and channels are shared by all iterations, so from
    // the second one on an earlier message is already queued.
    tavik_app::caption_transport::CaptionReceiver receiver;
    const auto answer =
        tavik_app::desktop::receive_message(records, receiver, bytes, static_cast<std::intptr_t>(message.size()));
    if (answer != 1) state.SkipWithError("message refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_MessageCallback)->Arg(200);

// A frame laid out from scratch (cleared layout) or redrawn with nothing changed.
template <bool kFromScratch>
void BM_LayoutAndPaint(benchmark::State& state) {
  MessageFrame frame;
  if (!frame.apply(message_of(200))) state.SkipWithError("message refused");
  FakeTextSystem text_system;
  const LayoutWindow window{2, &text_system};
  for (auto _ : state) {
    // Clearing drops the projected lanes and the shaped text, so prepare has to rebuild both.
    // Without it the bounds, mode and sources equal those of the previous iteration, and the
    // projection returns early.
    if (kFromScratch) frame.layout.clear();
    // A new painter in each iteration keeps the recorded commands from piling up over the run.
    RecordingPainter painter;
    const PaintPlan plan = frame.prepare({0, 0, 800, 220}, window);
    plan.paint(true, painter, 0.65f);
    benchmark::DoNotOptimize(painter.commands.data());
  }
}
BENCHMARK(BM_LayoutAndPaint<true>)->Name("BM_LayoutAndPaintFrame/fake_text/from_scratch");
BENCHMARK(BM_LayoutAndPaint<false>)->Name("BM_LayoutAndPaintFrame/fake_text/unchanged");

#ifdef TAVIK_APP_BENCH_QT
template <bool kFromScratch>
void BM_QtLayoutAndPaint(benchmark::State& state) {
  // QGuiApplication takes argc by reference and needs argc and argv to stay valid for as long as
  // it exists, so they are static like the application object itself.
  static int argc = 1;
  static char name[] = "tavik_app_bench";
  static char* argv[] = {name, nullptr};
  // The last argument 0 keeps a platform already set in the environment; offscreen is only the
  // default, so that no display is needed.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QGuiApplication app(argc, argv);
  tavik_app::qt::QtTextSystem text_system;
  MessageFrame frame;
  if (!frame.apply(message_of(200))) state.SkipWithError("message refused");
  const LayoutWindow window{2, &text_system};
  // At a device pixel ratio of 2 the 1600 by 440 pixels are 800 by 220 logical units, the same
  // size as the bounds given to prepare, and the ratio matches the scale factor in `window`.
  // Change these together.
  QImage image(1600, 440, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  for (auto _ : state) {
    if (kFromScratch) frame.layout.clear();
    image.fill(Qt::transparent);
    // The painter is created after the fill and destroyed at the end of each iteration, which ends
    // painting on the image before it is filled again.
    QPainter qpainter(&image);
    tavik_app::qt::QtPainter painter(qpainter);
    const PaintPlan plan = frame.prepare({0, 0, 800, 220}, window);
    plan.paint(true, painter, 0.65f);
  }
}
BENCHMARK(BM_QtLayoutAndPaint<true>)->Name("BM_LayoutAndPaintFrame/qt/from_scratch");
BENCHMARK(BM_QtLayoutAndPaint<false>)->Name("BM_LayoutAndPaintFrame/qt/unchanged");
#endif

}  // namespace
