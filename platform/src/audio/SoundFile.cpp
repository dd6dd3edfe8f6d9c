#include "audio/AudioFile.h"

#include <sndfile.h>

#include <string_view>
#include <utility>
#include <variant>

#include "files/BoundedFile.h"

namespace tavik::platform {
namespace {

// libsndfile's sentences read "System error : No such file or directory." or "Format not
// recognised."; the reason alone is what goes inside a longer sentence.
std::string reasonOf(const char* message) {
    std::string_view text = message ? message : "";
    constexpr std::string_view system = "System error : ";
    if (text.starts_with(system)) text.remove_prefix(system.size());
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

class SoundFileReader final : public AudioFileReader {
public:
    SoundFileReader(RegularFile source, SNDFILE* file, const SF_INFO& info)
        : source_(std::move(source)), file_(file), info_(info) {}
    ~SoundFileReader() override { sf_close(file_); }
    SoundFileReader(const SoundFileReader&) = delete;
    SoundFileReader& operator=(const SoundFileReader&) = delete;

    AudioFileInfo info() const override {
        return {static_cast<double>(info_.samplerate), static_cast<std::uint32_t>(info_.channels),
                static_cast<std::int64_t>(info_.frames)};
    }
    std::int64_t position() const override { return position_; }

    std::int64_t read(float* interleaved, std::int64_t frames, std::string& error) override {
        sf_count_t got = sf_readf_float(file_, interleaved, frames);
        if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR)) {
            error = reasonOf(sf_strerror(file_));
            return -1;
        }
        position_ += got;
        return got;
    }

private:
    RegularFile source_; // libsndfile reads this descriptor and leaves its closing to us
    SNDFILE* file_;
    SF_INFO info_;
    std::int64_t position_ = 0;
};

} // namespace

std::unique_ptr<AudioFileReader> openSoundFile(const std::string& path, std::string& error) {
    // Opened without blocking and only when it is a regular file: a named pipe nobody writes
    // would hold a blocking open, and the session, for ever.
    auto opened = openRegularFile(path);
    if (auto* refusal = std::get_if<BoundedReadRefusal>(&opened)) {
        error = refusal->kind == BoundedReadRefusal::Kind::unreadable ? refusal->cause : refusal->reason;
        return nullptr;
    }
    auto& source = std::get<RegularFile>(opened);
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(source.descriptor(), SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        error = reasonOf(sf_strerror(nullptr));
        return nullptr;
    }
    // Integer formats are scaled to [-1, 1).
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return std::make_unique<SoundFileReader>(std::move(source), file, info);
}

} // namespace tavik::platform
