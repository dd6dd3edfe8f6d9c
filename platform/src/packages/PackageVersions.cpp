/*
 * Orders two version strings by cutting each into epoch, upstream and revision and comparing these
 * in turn, the first difference deciding. Epochs compare as numbers; the other parts go through
 * comparePart, which walks both strings in step. The parts are views into the caller's text, so
 * nothing is copied.
 */
#include "packages/PackageService.h"

#include <cctype>

namespace tavik::platform {
namespace {

// A character's weight in the non-digit parts: "~" before everything, even the end; letters
// before the other characters.
int weight(char c) {
    if (c == '~') return -1;
    if (std::isdigit(static_cast<unsigned char>(c))) return 0;
    if (std::isalpha(static_cast<unsigned char>(c))) return static_cast<unsigned char>(c);
    return static_cast<unsigned char>(c) + 256;
}

// One part (upstream version or revision): alternating runs of non-digits, compared by weight,
// and digits, compared as numbers.
int comparePart(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !std::isdigit(static_cast<unsigned char>(a[i]))) ||
               (j < b.size() && !std::isdigit(static_cast<unsigned char>(b[j])))) {
            // The end and a digit weigh 0 and no non-digit does, so a run that stops first returns
            // here, before an index can pass a digit: "1.0~rc1" gives -1 against 0, older than
            // "1.0".
            const int x = i < a.size() ? weight(a[i]) : 0;
            const int y = j < b.size() ? weight(b[j]) : 0;
            if (x != y) return x < y ? -1 : 1;
            ++i, ++j;
        }
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        int first = 0;
        while (i < a.size() && j < b.size() && std::isdigit(static_cast<unsigned char>(a[i])) &&
               std::isdigit(static_cast<unsigned char>(b[j]))) {
            // Decides only between runs of equal length: with leading zeros skipped, the longer
            // run is larger, so 10 beats 9 although 1 < 9. No number is built that could overflow.
            if (!first) first = a[i] - b[j];
            ++i, ++j;
        }
        if (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) return 1;
        if (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) return -1;
        if (first) return first < 0 ? -1 : 1;
    }
    return 0;
}

struct Version {
    unsigned long epoch = 0;
    std::string_view upstream;
    std::string_view revision;
};

Version split(std::string_view text) {
    Version version;
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        for (char c : text.substr(0, colon))
            if (std::isdigit(static_cast<unsigned char>(c))) version.epoch = version.epoch * 10 + static_cast<unsigned long>(c - '0');
        text.remove_prefix(colon + 1);
    }
    // The last dash splits: "1.0-2-3" has revision "3". Without a dash the revision stays empty,
    // which compares equal to "0".
    const std::size_t dash = text.rfind('-');
    version.upstream = text.substr(0, dash);
    if (dash != std::string_view::npos) version.revision = text.substr(dash + 1);
    return version;
}

} // namespace

int compareVersions(std::string_view a, std::string_view b) {
    const Version x = split(a), y = split(b);
    if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
    if (int upstream = comparePart(x.upstream, y.upstream)) return upstream;
    return comparePart(x.revision, y.revision);
}

} // namespace tavik::platform
