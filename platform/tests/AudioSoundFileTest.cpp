/*
 * Checks the sound file reader against real files that libsndfile writes into a temporary folder,
 * and the in-memory fake against a length it does not hold. Each reading case writes a tone, opens
 * it, compares the declared info and then reads blocks until a read returns 0. The refusal cases
 * check the error text as well as the missing reader.
 */
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio/AudioFile.h"
#include "audio/FakeAudioPort.h"
#include "test_support/TemporaryFolder.hpp"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;

// Writes a stereo tone with libsndfile in the given container and sample format.
fs::path writeTone(const fs::path& folder, const std::string& name, int format, int rate, int frames) {
    fs::path path = folder / name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    // Samples are interleaved, frame i at 2i and 2i+1, so 5000 frames take 10000 floats.
    std::vector<float> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        samples[2 * i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
        // A constant right channel can be checked without computing the sine, and its sign and
        // level tell it from the left one.
        samples[2 * i + 1] = -0.25f;
    }
    // The count is in frames, not samples. The file must be closed before it is read back, as
    // closing completes the header.
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    return path;
}

TEST(AudioSoundFileTest, ReadsWavAndFlacAsNormalisedFloats) {
    const tavik::test_support::TemporaryFolder folder("tavik-audio");
    struct Case {
        std::string name;
        int format;
    };
    for (const Case& c :
         {Case{"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16}, Case{"b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
          Case{"c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT}}) {
        SCOPED_TRACE(c.name);
        const auto path = writeTone(folder.path(), c.name, c.format, 44100, 5000);
        std::string error;
        auto reader = openSoundFile(path, error);
        ASSERT_TRUE(reader) << error;
        EXPECT_EQ(reader->info().sampleRate, 44100.0);
        EXPECT_EQ(reader->info().channels, 2u);
        EXPECT_EQ(reader->info().frames, 5000);
        // Reads count frames too: 5000 frames come back as 4096, then 904, then 0 at the end.
        std::vector<float> buffer(4096 * 2);
        EXPECT_EQ(reader->read(buffer.data(), 4096, error), 4096);
        // This is the right sample of the first frame. A 16-bit step is 1/32768, about 0.00003, so
        // the tolerance covers rounding.
        EXPECT_NEAR(buffer[1], -0.25f, 1e-3);
        EXPECT_EQ(reader->read(buffer.data(), 4096, error), 904);
        EXPECT_EQ(reader->position(), 5000);
        EXPECT_EQ(reader->read(buffer.data(), 4096, error), 0);
    }
}

TEST(AudioSoundFileTest, MissingOrInvalidFilesFailToOpen) {
    const tavik::test_support::TemporaryFolder folder("tavik-audio");
    const auto junk = folder / "junk.wav";
    { std::ofstream(junk) << "not audio at all"; }
    const auto pipe = folder / "pipe.wav";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The reason alone, for a sentence of the caller's; a named pipe nobody writes is refused at once.
    const struct {
        fs::path path;
        std::string reason; // empty: any reason libsndfile gives
    } cases[] = {
        {"/nonexistent/tavik.wav", "No such file or directory"},
        {junk, ""},
        {pipe, "the file is a named pipe, not a regular file"},
        {folder.path(), "the file is a folder, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(openSoundFile(c.path, error));
        if (!c.reason.empty()) {
            EXPECT_EQ(error, c.reason);
        }
        // back() needs a non-empty string, so this check has to stop the test.
        ASSERT_FALSE(error.empty());
        EXPECT_NE(error.back(), '.');
    }
}

TEST(AudioSoundFileTest, FakeFilesDeclareMoreThanTheyHold) {
    FakeAudioFile file;
    file.declaredFrames = 10;
    // Reads follow the data held: 3, then 0, despite the 10 frames declared.
    file.interleaved = {1, 2, 3};
    auto open = fakeAudioFileOpener({{"x", file}});
    std::string error;
    auto reader = open("x", error);
    ASSERT_TRUE(reader);
    float out[10];
    EXPECT_EQ(reader->read(out, 10, error), 3);
    EXPECT_EQ(reader->read(out, 10, error), 0);
    EXPECT_FALSE(open("y", error));
}

} // namespace
} // namespace tavik::platform
