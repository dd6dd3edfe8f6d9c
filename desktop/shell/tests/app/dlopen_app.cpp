// A stand-in overlay application: loads libTavikDesktop with dlopen, hands over a Qt window, boots
// the desktop and checks what it publishes. Acknowledges every revision it is shown, as the real
// application does after painting.
//
//   tavik-desktop-dlopen-app LIBRARY [--gui] [--sigterm] [--benchmark-ms MS] [--expect WORD]... [--test-file AUDIO]
// Exits 0 when the first message has no captions and generation 0, every expected word arrived in
// the captions (within 120 s), and shut-down ended with one message whose "quit" is true. With
// --gui (under an X server, with a session shown) it also checks the window: its first frame, its
// opacity before and after the present, the X input region and the delayed position save. With
// --benchmark-ms it shows the captions, starts the caption benchmark and lets it run that long. With
// --sigterm the shut-down is asked for by SIGTERM.

#include <QCursor>
#include <QElapsedTimer>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <functional>
#include <QWindow>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <string>
#include <vector>

#include "tavik_desktop.h"

namespace {

struct Library {
    decltype(&tavik_desktop_bootstrap) bootstrap = nullptr;
    decltype(&tavik_desktop_attach) attach = nullptr;
    decltype(&tavik_desktop_present) present = nullptr;
    decltype(&tavik_desktop_hit_regions) hitRegions = nullptr;
    decltype(&tavik_desktop_shutdown) shutdown = nullptr;
    decltype(&tavik_desktop_benchmark_start) benchmarkStart = nullptr;
    decltype(&tavik_desktop_benchmark_visibility) benchmarkVisibility = nullptr;
};

Library library;
std::vector<QJsonObject> messages;
QString captionText; // every caption document seen, lower-cased, when words are expected
bool collectCaptions = false;

int32_t onMessage(const uint8_t* json, intptr_t length) {
    const auto document = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(json), static_cast<int>(length)));
    if (!document.isObject()) return 0;
    const QJsonObject message = document.object();
    messages.push_back(message);
    if (collectCaptions && message.contains("snapshot"))
        captionText += QString::fromUtf8(QJsonDocument(message["snapshot"].toObject()).toJson()).toLower();
    std::printf("message generation=%lld visible=%d revision=%lld snapshot=%d quit=%d\n",
                static_cast<long long>(message["generation"].toInteger()), message["visible"].toBool(),
                static_cast<long long>(message["visibility_revision"].toInteger()), message.contains("snapshot"),
                message["quit"].toBool());
    std::fflush(stdout);
    return 1;
}

void onSelection(uint64_t, uint32_t, double, double) {}

template <class F>
bool load(void* handle, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(handle, name));
    if (!function) std::fprintf(stderr, "missing export %s\n", name);
    return function != nullptr;
}

bool waitFor(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

bool check(bool condition, const char* what) {
    if (!condition) std::fprintf(stderr, "window check failed: %s\n", what);
    return condition;
}

// The X input region of the window (the server returns it in bands).
QRegion inputRegion(QWindow& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    QRegion rects;
    int count = 0, ordering = 0;
    XRectangle* list = XShapeGetRectangles(x11->display(), static_cast<Window>(window.winId()), ShapeInput, &count, &ordering);
    for (int i = 0; i < count; ++i) rects += QRect(list[i].x, list[i].y, list[i].width, list[i].height);
    if (list) XFree(list);
    return rects;
}

// Runs xdotool with `arguments` while this event loop keeps turning.
bool xdotool(const QStringList& arguments) {
    QProcess process;
    process.start("xdotool", arguments);
    if (!waitFor([&] { return process.state() == QProcess::NotRunning; }, 10000)) return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Presses the left button at `from` (view coordinates), moves by `by` in small steps and releases.
bool dragBy(QWindow& window, QPoint from, QPoint by) {
    const QPoint start = window.mapToGlobal(from);
    QStringList arguments{"mousemove", QString::number(start.x()), QString::number(start.y()), "sleep", "0.1", "mousedown", "1"};
    for (int step = 1; step <= 4; ++step) {
        const QPoint at = start + by * step / 4;
        arguments << "sleep" << "0.05" << "mousemove" << QString::number(at.x()) << QString::number(at.y());
    }
    arguments << "sleep" << "0.1" << "mouseup" << "1" << "sleep" << "0.1";
    return xdotool(arguments);
}

// Real presses on the expanded overlay: a move from empty caption area, resizes from the left and
// bottom edges that stop at the minimum size with the opposite edge fixed; each saved at once.
bool checkDragAndResize(QWindow& window, const std::filesystem::path& saved) {
    bool ok = true;
    const QPoint over = window.mapToGlobal(QPoint(20, 20));
    ok &= check(xdotool({"mousemove", QString::number(over.x()), QString::number(over.y())}), "xdotool runs");
    ok &= check(waitFor([] { return messages.back()["hovered"].toBool(); }, 2000), "hovered before the presses");

    std::filesystem::remove(saved);
    const QRect before = window.geometry();
    ok &= check(dragBy(window, QPoint(400, 60), QPoint(-100, -40)), "the move's presses");
    ok &= check(waitFor([&] { return window.geometry() == before.translated(-100, -40); }, 2000),
                "a press on empty caption area moves the overlay with the pointer");
    ok &= check(waitFor([&] { return std::filesystem::exists(saved); }, 100), "the moved position is saved at once");

    const QRect moved = window.geometry();
    ok &= check(dragBy(window, QPoint(2, 50), QPoint(700, 0)), "the left edge's presses");
    ok &= check(waitFor([&] { return window.width() == 200; }, 2000), "the left edge stops at the minimum width");
    ok &= check(window.geometry().right() == moved.right() && window.height() == moved.height(), "the right edge stays");

    const QRect narrow = window.geometry();
    ok &= check(dragBy(window, QPoint(100, narrow.height() - 2), QPoint(0, -100)), "the bottom edge's presses");
    ok &= check(waitFor([&] { return window.height() == 74; }, 2000), "the bottom edge stops at the minimum height");
    ok &= check(window.geometry().top() == narrow.top() && window.width() == 200, "the top edge stays");
    if (!ok)
        std::fprintf(stderr, "overlay at %d,%d %dx%d\n", window.x(), window.y(), window.width(), window.height());
    return ok;
}

// Waits for the session's overlay, then checks placement, reveal, input region and position save.
bool checkWindow(QWindow& window) {
    const auto shownRevision = [] {
        return !messages.empty() && messages.back()["visible"].toBool() ? messages.back()["visibility_revision"].toInteger() : -1;
    };
    if (!check(waitFor([&] { return shownRevision() >= 0 && window.isVisible(); }, 30000), "the overlay is shown")) return false;
    waitFor([] { return false; }, 300);
    bool ok = true;
    const QRect area = window.screen()->availableGeometry();
    const QRect expected(area.x() + (area.width() - 800) / 2, area.y() + area.height() - 32 - 104, 800, 104);
    ok &= check(window.geometry() == expected, "800 x 104, centred, 32 above the bottom of the work area");
    ok &= check(window.opacity() == 0, "transparent before the present");
    ok &= check(inputRegion(window).isEmpty(), "no input region before the application reports rectangles");

    const auto revision = static_cast<uint64_t>(shownRevision());
    library.present(revision + 1);
    waitFor([] { return false; }, 100);
    ok &= check(window.opacity() == 0, "a present of another revision changes nothing");
    library.present(revision);
    waitFor([] { return false; }, 100);
    ok &= check(window.opacity() == 1, "opaque after the present of the awaited revision");

    const float hover[8] = {10, 10, 100, 40, 200, 20, 50, 30};
    library.hitRegions(hover, 2, hover, 1, revision);
    waitFor([] { return false; }, 100);
    ok &= check(inputRegion(window) == QRegion(QRect(10, 10, 100, 40)) + QRect(200, 20, 50, 30),
                "the input region is the hover rectangles");

    // The polled pointer over a hover rectangle expands the overlay: the whole window takes the mouse.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    const QPoint over = window.mapToGlobal(QPoint(20, 20));
    XWarpPointer(x11->display(), None, DefaultRootWindow(x11->display()), 0, 0, 0, 0, over.x(), over.y());
    XFlush(x11->display());
    ok &= check(waitFor([] { return messages.back()["hovered"].toBool(); }, 2000), "hovered over a hover rectangle");
    ok &= check(inputRegion(window) == QRegion(QRect(QPoint(0, 0), window.size())), "expanded, the whole window takes the mouse");
    ok &= check(window.cursor().shape() == Qt::IBeamCursor, "the text cursor over caption text");
    XWarpPointer(x11->display(), None, DefaultRootWindow(x11->display()), 0, 0, 0, 0, 0, 0);
    XFlush(x11->display());
    ok &= check(waitFor([] { return !messages.back()["hovered"].toBool(); }, 2000), "not hovered once the pointer left");

    const auto saved = std::filesystem::path(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString()) / "tavik" / "subtitle.position.v1";
    ok &= checkDragAndResize(window, saved);

    std::filesystem::remove(saved);
    window.setPosition(window.x(), window.y() - 60);
    waitFor([] { return false; }, 60);
    ok &= check(!std::filesystem::exists(saved), "no position save before 150 ms");
    waitFor([&] { return std::filesystem::exists(saved); }, 2000);
    ok &= check(std::filesystem::exists(saved), "the position is saved after the move");
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIBRARY [--expect WORD]... [--test-file AUDIO]\n", argv[0]);
        return 2;
    }
    std::vector<QString> expected;
    bool gui = false;
    int benchmarkMs = -1;
    bool bySignal = false;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--gui") gui = true;
        if (std::string(argv[i]) == "--sigterm") bySignal = true;
        if (std::string(argv[i]) == "--benchmark-ms" && i + 1 < argc) benchmarkMs = std::atoi(argv[++i]);
        if (std::string(argv[i]) == "--expect" && i + 1 < argc) expected.push_back(QString::fromUtf8(argv[++i]).toLower());
    }

    collectCaptions = !expected.empty();
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    if (!load(handle, "tavik_desktop_bootstrap", library.bootstrap) || !load(handle, "tavik_desktop_attach", library.attach) ||
        !load(handle, "tavik_desktop_present", library.present) ||
        !load(handle, "tavik_desktop_hit_regions", library.hitRegions) ||
        !load(handle, "tavik_desktop_shutdown", library.shutdown) ||
        !load(handle, "tavik_desktop_benchmark_start", library.benchmarkStart) ||
        !load(handle, "tavik_desktop_benchmark_visibility", library.benchmarkVisibility))
        return 2;

    QWindow window;
    window.resize(400, 100);
    library.attach(&window);
    library.bootstrap(onMessage, onSelection);
    if (messages.empty() || messages.front().contains("snapshot") || messages.front()["generation"].toInteger() != 0 ||
        messages.front()["quit"].toBool()) {
        std::fprintf(stderr, "the first message is not the start-up message\n");
        return 1;
    }

    int failures = 0;
    if (gui && !checkWindow(window)) ++failures;

    // Confirm each revision as drawn, with one hover rectangle, as the application does.
    qint64 confirmed = -1;
    QTimer painter;
    QObject::connect(&painter, &QTimer::timeout, [&] {
        if (messages.empty()) return;
        const auto revision = messages.back()["visibility_revision"].toInteger();
        if (revision == confirmed || !messages.back()["visible"].toBool()) return;
        confirmed = revision;
        const float hover[4] = {10, 10, 100, 40};
        library.present(static_cast<uint64_t>(revision));
        library.hitRegions(hover, 1, hover, 1, static_cast<uint64_t>(revision));
    });
    painter.start(20);

    if (benchmarkMs >= 0) {
        library.benchmarkVisibility(1);
        library.benchmarkStart();
        waitFor([] { return false; }, benchmarkMs);
        // The replay runs as generation 1 of the one source "system".
        const auto& last = messages.back();
        if (last["generation"].toInteger() != 1 || last["source_labels"].toArray() != QJsonArray{"system"}) {
            std::fprintf(stderr, "the benchmark's messages are not of generation 1 with the source \"system\"\n");
            ++failures;
        }
    }

    const bool heard = waitFor(
        [&] {
            for (const auto& word : expected)
                if (!captionText.contains(word)) return false;
            return true;
        },
        120000);
    if (!heard) std::fprintf(stderr, "expected words missing from the captions: %s\n", qPrintable(captionText.left(2000)));

    if (bySignal) {
        std::raise(SIGTERM);
    } else {
        library.shutdown();
        library.shutdown(); // a second request changes nothing
    }
    const auto quits = [] {
        int count = 0;
        for (const auto& message : messages) count += message["quit"].toBool() ? 1 : 0;
        return count;
    };
    if (!waitFor([&] { return quits() > 0; }, 30000)) {
        std::fprintf(stderr, "no quit message after shut-down\n");
        return 1;
    }
    waitFor([] { return false; }, 200); // a second quit message would arrive meanwhile
    if (quits() != 1) {
        std::fprintf(stderr, "%d quit messages\n", quits());
        return 1;
    }
    std::printf("captions: %s\n", qPrintable(captionText.simplified().left(400)));
    return heard && failures == 0 ? 0 : 1;
}
