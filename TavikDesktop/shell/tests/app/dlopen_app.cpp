// A stand-in overlay application: loads libTavikDesktop with dlopen, hands over a Qt window, boots
// the desktop and checks what it publishes. Acknowledges every revision it is shown, as the real
// application does after painting.
//
//   tavik-desktop-dlopen-app LIBRARY [--expect WORD]... [--test-file AUDIO]
// Exits 0 when the first message has no captions and generation 0, every expected word arrived in
// the captions (within 120 s), and shut-down ended with one message whose "quit" is true.

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <functional>
#include <QWindow>
#include <cstdio>
#include <dlfcn.h>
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
};

Library library;
std::vector<QJsonObject> messages;
QString captionText; // every caption document seen, lower-cased

int32_t onMessage(const uint8_t* json, intptr_t length) {
    const auto document = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(json), static_cast<int>(length)));
    if (!document.isObject()) return 0;
    const QJsonObject message = document.object();
    messages.push_back(message);
    if (message.contains("snapshot"))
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

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIBRARY [--expect WORD]... [--test-file AUDIO]\n", argv[0]);
        return 2;
    }
    std::vector<QString> expected;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--expect") expected.push_back(QString::fromUtf8(argv[++i]).toLower());

    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    if (!load(handle, "tavik_desktop_bootstrap", library.bootstrap) || !load(handle, "tavik_desktop_attach", library.attach) ||
        !load(handle, "tavik_desktop_present", library.present) ||
        !load(handle, "tavik_desktop_hit_regions", library.hitRegions) ||
        !load(handle, "tavik_desktop_shutdown", library.shutdown))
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

    const bool heard = waitFor(
        [&] {
            for (const auto& word : expected)
                if (!captionText.contains(word)) return false;
            return true;
        },
        120000);
    if (!heard) std::fprintf(stderr, "expected words missing from the captions: %s\n", qPrintable(captionText.left(2000)));

    library.shutdown();
    library.shutdown(); // a second request changes nothing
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
    return heard ? 0 : 1;
}
