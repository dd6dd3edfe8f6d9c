/*
 * Feeds the replay with input of one JSON object per line and checks how many messages it
 * publishes and how its errors name the bad line.
 */
#include "captions/CaptionReplay.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "Records/Json.hpp"

using namespace TavikDesktop;

namespace {

std::string run(const std::string& input) {
    std::vector<std::string> messages;
    CaptionReplay replay(AppPreferences::defaults(""), DesktopLocalization::keys(),
                         [&](const std::string& message) { messages.push_back(message); });
    std::istringstream in(input);
    replay.run(in);
    return std::to_string(messages.size());
}

// An empty result means that no std::runtime_error was thrown; exceptions of other types pass
// through and fail the test.
std::string errorOf(const std::string& input) {
    try {
        run(input);
        return "";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

} // namespace

TEST(CaptionReplayTest, BadLinesAreNamed) {
    // The blank second line raises no error but is counted, so the bad line is number 3. A result
    // of 0 from rfind(..., 0) means a matching prefix, which leaves the rest of the message open.
    EXPECT_EQ(errorOf("{\"at\": 1, \"start\": true}\n\nnot json\n").rfind("line 3: ", 0), 0u);
    EXPECT_EQ(errorOf("{\"start\": true}\n"), "line 1: missing \"at\"");
    EXPECT_EQ(errorOf("{\"at\": 5}\n{\"at\": 4}\n"), "line 2: \"at\" goes back in time");
    EXPECT_EQ(errorOf("{\"at\": 5, \"snapshot\": {\"version\": 1}}\n").rfind("line 1: ", 0), 0u);
}

TEST(CaptionReplayTest, StartsPublishOnceEach) {
    // The first message, then one per session start.
    EXPECT_EQ(run("{\"at\": 1, \"start\": true}\n{\"at\": 2, \"start\": true}\n"), "3");
}
