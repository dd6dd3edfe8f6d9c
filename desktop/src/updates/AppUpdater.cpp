#include "updates/AppUpdater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

#include "Async/Sleep.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikDesktop {
namespace {

using TavikServices::JSON;

constexpr std::string_view automaticKey = "updates.automatic";
constexpr std::int64_t maximumFeedBytes = 1 << 20;

AppUpdater::Outcome failure(std::string code) {
    return {AppUpdater::Outcome::Kind::failed, {}, {}, std::move(code)};
}

constexpr std::string_view savedArchivesKey = "updates.saved_archives";

// The archive's kind from the end of its address when that is a known archive type. The name
// itself comes from the verified version, never from the address.
std::string_view archiveExtension(const UpdateItem& item) {
    const auto path = std::string_view(item.url).substr(0, item.url.find_first_of("?#"));
    const auto name = path.substr(path.rfind('/') + 1);
    for (std::string_view extension : {".tar.gz", ".tar.xz", ".tar.bz2", ".tar.zst", ".tgz", ".zip"}) {
        if (name.size() > extension.size() && name.ends_with(extension)) return extension;
    }
    return ".update";
}

// "Tavik-1.5.0.tar.gz", then "Tavik-1.5.0 (2).tar.gz" and so on.
std::string archiveName(const UpdateItem& item, int copy) {
    std::string name = "Tavik-" + item.version.text();
    if (copy > 1) name += " (" + std::to_string(copy) + ")";
    return name.append(archiveExtension(item));
}

// An archive is known by its signature: the same bytes always carry the same one.
std::string signatureKey(const UpdateItem& item) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char byte : item.signature) {
        key += digits[byte >> 4];
        key += digits[byte & 15];
    }
    return key;
}

} // namespace

std::shared_ptr<AppUpdater> AppUpdater::make(const JSON& information, Environment environment) {
    if (!releaseGate(information)) return nullptr;
    const auto* version = information.find("CFBundleShortVersionString");
    auto current = version && version->asString() ? UpdateVersion::parse(*version->asString()) : std::nullopt;
    // Without the running version a downgrade could not be told from an update.
    if (!current) return nullptr;
    auto key = decodeSigningKey(*information.find(updatePublicKeyKey)->asString());
    std::shared_ptr<AppUpdater> updater(
        new AppUpdater(std::move(environment), *information.find(updateFeedKey)->asString(), *key, *current));
    try {
        updater->automatic_ = updater->environment_.store->data(automaticKey) == "true";
    } catch (const std::exception&) {
        // Unreadable: automatic checks stay off.
    }
    return updater;
}

AppUpdater::Observation AppUpdater::observe(std::function<void()> changed) {
    auto observer = std::make_shared<std::function<void()>>(std::move(changed));
    observers_.push_back(observer);
    // Ended, the observation lets the callback go; `changed` skips it from then on.
    return Observation([observer] {});
}

void AppUpdater::changed() {
    std::erase_if(observers_, [](const auto& observer) { return observer.expired(); });
    // An observer may add or drop observers.
    for (const auto& weak : std::vector(observers_))
        if (auto observer = weak.lock()) (*observer)();
}

void AppUpdater::setAutomaticallyChecksForUpdates(bool automatic) {
    try {
        environment_.store->set(automaticKey, automatic ? "true" : "false");
        automatic_ = automatic;
    } catch (const std::system_error&) {
        // Not stored: the setting keeps its value, and the switch shows it.
    }
    changed();
}

void AppUpdater::start() {
    if (automaticChecks_ || !environment_.clock) return;
    automaticChecks_ = TavikServices::spawn(environment_.main, [weak = weak_from_this(), clock = environment_.clock] {
        return automaticChecks(weak, clock);
    });
}

void AppUpdater::checkForUpdates() {
    if (canCheck_) beginCheck(true);
}

void AppUpdater::beginCheck(bool userInitiated) {
    canCheck_ = false;
    changed();
    checking_ = TavikServices::spawn(environment_.main,
                                     [self = shared_from_this(), userInitiated] { return check(self, userInitiated); });
}

void AppUpdater::stop() {
    automaticChecks_.cancel();
    checking_.cancel();
}

TavikServices::Async<void> AppUpdater::automaticChecks(std::weak_ptr<AppUpdater> weak, tavik::platform::ClockRef clock) {
    tavik::platform::Duration wait = std::chrono::duration_cast<tavik::platform::Duration>(firstAutomaticCheck);
    while (true) {
        co_await TavikServices::sleepFor(clock, wait);
        wait = std::chrono::duration_cast<tavik::platform::Duration>(automaticCheckInterval);
        auto self = weak.lock();
        if (!self) co_return;
        // A check the user started counts as today's.
        if (self->automatic_ && self->canCheck_) self->beginCheck(false);
    }
}

TavikServices::Async<void> AppUpdater::check(std::shared_ptr<AppUpdater> self, bool userInitiated) {
    std::optional<Outcome> outcome;
    try {
        outcome = co_await self->run();
        outcome->userInitiated = userInitiated;
    } catch (const TavikServices::TaskCancelled&) {
    }
    self->canCheck_ = true;
    self->changed();
    if (outcome && self->didFinishCheck) self->didFinishCheck(*outcome);
}

TavikServices::Async<AppUpdater::Outcome> AppUpdater::run() {
    std::optional<UpdateItem> newest;
    try {
        TavikServices::HTTPRequest request;
        request.url = feed_;
        auto transport = environment_.transport(maximumFeedBytes);
        auto reply = co_await transport->send(std::move(request));
        if (reply.status != 200) co_return failure("updates.connection_failed");
        newest = newestUpdate(parseUpdateFeed(reply.data), current_);
    } catch (const TavikServices::ServiceError&) {
        co_return failure("updates.connection_failed");
    } catch (const UpdateFeedError&) {
        co_return failure("updates.feed_invalid");
    }
    if (!newest) co_return Outcome{Outcome::Kind::upToDate, current_.text(), {}, {}};

    TavikServices::HTTPReply archive;
    try {
        TavikServices::HTTPRequest request;
        request.url = newest->url;
        auto transport = environment_.transport(newest->length);
        archive = co_await transport->send(std::move(request));
    } catch (const TavikServices::ServiceError& error) {
        // Longer than announced: refused while it arrived.
        co_return failure(error.code() == "http_size" ? "updates.signature_invalid" : "updates.connection_failed");
    }
    if (archive.status != 200) co_return failure("updates.connection_failed");
    if (!verifyArchive(archive.data, *newest, key_)) co_return failure("updates.signature_invalid");
    // The feed's version is not signed: an archive saved before under another version is an older
    // release offered as a newer one.
    if (const auto saved = savedVersion(*newest); saved && *saved != newest->version.text())
        co_return failure("updates.feed_invalid");
    co_return save(*newest, archive.data);
}

TavikServices::JSON AppUpdater::savedArchives() const {
    try {
        if (const auto data = environment_.store->data(savedArchivesKey)) {
            JSON saved = JSON::parse(*data);
            if (saved.asObject()) return saved;
        }
    } catch (const std::exception&) {
        // Unreadable: nothing is known to have been saved.
    }
    return JSON::object();
}

std::optional<std::string> AppUpdater::savedVersion(const UpdateItem& item) const {
    const JSON saved = savedArchives();
    const JSON* version = saved.find(signatureKey(item));
    if (!version || !version->asString()) return std::nullopt;
    return *version->asString();
}

void AppUpdater::rememberSaved(const UpdateItem& item) const {
    JSON::Object saved = *savedArchives().asObject();
    saved.insert_or_assign(signatureKey(item), JSON::string(item.version.text()));
    try {
        environment_.store->set(savedArchivesKey, JSON::object(std::move(saved)).dump());
    } catch (const std::exception&) {
        // Not stored: the archive is still saved.
    }
}

AppUpdater::Outcome AppUpdater::save(const UpdateItem& item, const std::string& archive) const {
    namespace fs = std::filesystem;
    const fs::path folder(environment_.downloadDirectory);
    const fs::path partial = folder / ("." + archiveName(item, 1) + ".partial");
    std::error_code error;
    fs::create_directories(folder, error);
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
        out.close();
        if (!out) {
            fs::remove(partial, error);
            return failure("updates.save_failed");
        }
    }
    // Never executable: the user decides what to do with it.
    ::chmod(partial.c_str(), 0644);
    // Never replaces a file: a name already taken gets the next number.
    for (int copy = 1; copy <= 100; ++copy) {
        const fs::path target = folder / archiveName(item, copy);
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            rememberSaved(item);
            return {Outcome::Kind::downloaded, item.version.text(), target.string(), {}};
        }
        if (errno != EEXIST) break;
    }
    fs::remove(partial, error);
    return failure("updates.save_failed");
}

std::string AppUpdater::message(const Outcome& outcome, const DesktopLocalization& localization) {
    switch (outcome.kind) {
    case Outcome::Kind::upToDate: return localizedText("updates.up_to_date", {outcome.version}, localization);
    case Outcome::Kind::downloaded: return localizedText("updates.downloaded", {outcome.version, outcome.path}, localization);
    case Outcome::Kind::failed: break;
    }
    return localizedText(outcome.code, localization);
}

} // namespace TavikDesktop
