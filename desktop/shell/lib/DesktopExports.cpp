// The library's C functions: each makes sure the one desktop object exists and passes the call on.

#include <QCoreApplication>
#include <QThread>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "desktop/Desktop.hpp"
#include "companions/DesktopCompanionSet.hpp"
#include "system/QtMainExecutor.hpp"
#include "desktop/DesktopModelAdapter.hpp"
#include "system/SystemEvents.hpp"
#include "environment/ProcessEnvironment.h"
#include "settings/SettingsStore.h"
#include "tavik_desktop.h"

using namespace TavikDesktop;

namespace {

// Rebuilds the argument list from the kernel's copy, since a library has no main() to receive it.
// Every argument there ends with a zero byte, so "tavik\0--settings\0" gives {"tavik",
// "--settings"}, and an empty argument is kept as an empty string. If the file can't be read, the
// list is empty.
std::vector<std::string> processArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            arguments.push_back(std::move(current));
            // A moved-from string holds an unspecified value, so it is emptied before the next
            // argument is collected.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return arguments;
}

Desktop& desktop() {
    static std::once_flag once;
    // Never destroyed: the application may call in until the process ends.
    static Desktop* instance = nullptr;
    // Callers that arrive together wait here until one of them has finished building, which
    // matters because the benchmark functions come in without a thread check. If the building
    // throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        const auto environment = tavik::platform::processEnvironment();
        auto main = std::make_shared<QtMainExecutor>();
        auto uptime = tavik::platform::Clock::uptime();
        auto benchmark = CaptionBenchmark::fromEnvironment(environment, main, uptime);
        // A benchmark starts from the defaults and never touches the user's settings.
        std::shared_ptr<tavik::platform::SettingsStore> store;
        if (benchmark)
            store = std::make_shared<tavik::platform::MemorySettingsStore>();
        else
            store = std::make_shared<tavik::platform::FileSettingsStore>(
                tavik::platform::FileSettingsStore::standardDirectory(environment));
        auto arguments = processArguments();
        // Drops the program name so that the model gets only the options. The check is needed
        // because erasing from an empty vector is undefined.
        if (!arguments.empty()) arguments.erase(arguments.begin());
        // The model needs its callback before the desktop exists, so the callback looks through
        // this shared slot, which is filled in once the desktop is made. Until then lock() gives
        // null and nothing is placed. The slot is weak so that the model's callback does not keep
        // the desktop alive.
        auto placed = std::make_shared<std::weak_ptr<Desktop>>();
        auto model = DesktopModelAdapter::system(main, std::move(arguments), store, [placed] {
            if (auto desktop = placed->lock()) desktop->placeOverlay();
        });
        // This holder is deliberately never deleted: its reference keeps the raw `instance`
        // pointer valid and the weak slot lockable.
        auto* holder = new std::shared_ptr<Desktop>(std::make_shared<Desktop>(model, main, store, uptime));
        *placed = *holder;
        (*holder)->setBenchmark(benchmark);
        (*holder)->setCompanions(DesktopCompanionSet::make(model->model(), main, DesktopCompanionSet::standardPieces(store)));
        instance = holder->get();
    });
    return *instance;
}

// The application-facing functions run on the main thread only.
Desktop& mainThreadDesktop(const char* function) {
    // Checked before desktop() is called, so a call from the wrong thread ends the process without
    // first building the desktop there.
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        std::fprintf(stderr, "Tavik: %s called off the main thread (or before the Qt application exists)\n", function);
        std::abort();
    }
    return desktop();
}

} // namespace

extern "C" {

void tavik_desktop_bootstrap(tavik_desktop_message_callback message, tavik_desktop_selection_callback selection) {
    auto& d = mainThreadDesktop(__func__);
    if (!message) {
        std::fprintf(stderr, "Tavik: %s needs a message callback; nothing was started\n", __func__);
        return;
    }
    // Read before bootstrap() is called. On a desktop that has already booted the callbacks are
    // still passed on, but the system events are not installed again and the command-line options
    // are not acted on again.
    const bool first = !d.booted();
    d.bootstrap(message, selection);
    if (!first) return;
    installSystemEvents({.quit = [] { desktop().shutdown(); }, .sleepOrWake = [] { desktop().model().stop(false); }});
    const auto arguments = processArguments();
    // Compares whole arguments, so "--settings" matches but "--settings=1" does not.
    const auto has = [&](const char* option) { return std::find(arguments.begin(), arguments.end(), option) != arguments.end(); };
    if (has("--settings")) d.openSettings();
    if (has("--test-file")) d.model().start(false);
}

// The pointer must have been made from a QWindow*. The cast from void* checks nothing, so a
// QWidget* or a window number would be misused as a window object.
void tavik_desktop_attach(void* native_view) { mainThreadDesktop(__func__).attach(static_cast<QWindow*>(native_view)); }

void tavik_desktop_attach_preview(void* native_view) {
    mainThreadDesktop(__func__).attachPreview(static_cast<QWindow*>(native_view));
}

void tavik_desktop_present(uint64_t revision) { mainThreadDesktop(__func__).present(revision); }

void tavik_desktop_hit_regions(const float* hit, intptr_t hit_count, const float* text, intptr_t text_count, uint64_t revision) {
    mainThreadDesktop(__func__).hitRegions(hit, hit_count, text, text_count, revision);
}

void tavik_desktop_selection(uint32_t kind, uint64_t session, uint64_t revision) {
    mainThreadDesktop(__func__).selection(kind, session, revision);
}

void tavik_desktop_settings(void) { mainThreadDesktop(__func__).openSettings(); }

void tavik_desktop_close_overlay(void) { mainThreadDesktop(__func__).closeOverlay(); }

void tavik_desktop_refresh_selection_colors(void) { mainThreadDesktop(__func__).refreshSelectionColors(); }

void tavik_desktop_shutdown(void) { mainThreadDesktop(__func__).shutdown(); }

// The benchmark functions serve a harness outside the application and do not check the thread.
void tavik_desktop_benchmark_start(void) { desktop().benchmarkStart(); }

// The flag crosses the C interface as an integer: 0 is false, and 1 or -1 alike is true.
void tavik_desktop_benchmark_frame(double x, double y, double width, double height, int32_t hovered) {
    desktop().benchmarkFrame(x, y, width, height, hovered != 0);
}

void tavik_desktop_benchmark_visibility(int32_t visible) { desktop().benchmarkVisibility(visible != 0); }

} // extern "C"
