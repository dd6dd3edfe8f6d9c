/*
 * Finds, fetches and saves newer releases, and reports progress to observers. A check begins from
 * the user's command or from the timer loop; both go through beginCheck, which clears canCheck_ so
 * that a second check cannot overlap the first. The check coroutine awaits run, which reads the
 * feed, downloads the chosen archive into memory, verifies it and hands it to save. The result
 * travels back as an Outcome to didFinishCheck, and message turns it into text. Waiting holds the
 * updater weakly, while a running check holds it strongly.
 */
#include "AppUpdater.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Async/Sleep.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikDesktop {
namespace {

using TavikServices::JSON;

constexpr std::string_view automaticKey = "updates.automatic";
// 1 << 20 is 1,048,576 bytes, the size limit handed to the transport for the feed; the archive
// gets its own limit from the feed entry.
constexpr std::int64_t maximumFeedBytes = 1 << 20;

AppUpdater::Outcome failure(std::string code) {
    return {AppUpdater::Outcome::Kind::failed, {}, {}, std::move(code)};
}

// The archive's name from the last segment of its address when that is a plain file name;
// otherwise one made from the version. The address never chooses a folder.
std::string archiveName(const UpdateItem& item) {
    // For an address ending in "/files/Tavik-2.1.zip?x=1" the path stops before "?", and the text
    // after the last slash gives "Tavik-2.1.zip". With no "?" or "#", find_first_of returns npos
    // and substr keeps the whole address.
    auto path = std::string_view(item.url).substr(0, item.url.find_first_of("?#"));
    auto name = path.substr(path.rfind('/') + 1);
    // Refusing a leading dot rules out "." and ".." as well as hidden files. An address ending in
    // a slash gives an empty name and so takes the version-based one.
    const bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           // Spelled-out ASCII ranges do not depend on the locale; a percent
                           // escape fails the test because "%" is not listed.
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '.' || c == '_' || c == '-' || c == '+';
                       });
    return plain ? std::string(name) : "Tavik-" + item.version.text() + ".update";
}

} // namespace

std::shared_ptr<AppUpdater> AppUpdater::make(const JSON& information, Environment environment) {
    // The code below dereferences the feed address and the signing key without testing them, so it
    // relies on this gate having refused information that lacks either.
    if (!releaseGate(information)) return nullptr;
    const auto* version = information.find("CFBundleShortVersionString");
    auto current = version && version->asString() ? UpdateVersion::parse(*version->asString()) : std::nullopt;
    // Without the running version a downgrade could not be told from an update.
    if (!current) return nullptr;
    auto key = decodeSigningKey(*information.find(updatePublicKeyKey)->asString());
    std::shared_ptr<AppUpdater> updater(
        new AppUpdater(std::move(environment), *information.find(updateFeedKey)->asString(), *key, *current));
    try {
        // Any stored text other than "true" leaves automatic checks off.
        updater->automatic_ = updater->environment_.store->data(automaticKey) == "true";
    } catch (const std::exception&) {
        // Unreadable: automatic checks stay off.
    }
    return updater;
}

// The list keeps weak references only, so the returned Observation is what keeps the callback
// alive. Dropping it ends the subscription, and the dead entry is removed at the next changed().
AppUpdater::Observation AppUpdater::observe(std::function<void()> changed) {
    auto observer = std::make_shared<std::function<void()>>(std::move(changed));
    observers_.push_back(observer);
    return observer;
}

void AppUpdater::changed() {
    std::erase_if(observers_, [](const auto& observer) { return observer.expired(); });
    // An observer may add or drop observers.
    for (const auto& weak : std::vector(observers_))
        if (auto observer = weak.lock()) (*observer)();
}

void AppUpdater::setAutomaticallyChecksForUpdates(bool automatic) {
    try {
        // Stored first: if the store throws, automatic_ has not moved and still agrees with what
        // was saved.
        environment_.store->set(automaticKey, automatic ? "true" : "false");
        automatic_ = automatic;
    } catch (const std::system_error&) {
        // Not stored: the setting keeps its value, and the switch shows it.
    }
    changed();
}

void AppUpdater::start() {
    // A second call while the loop exists does nothing, and without a clock there is no timed
    // checking at all.
    if (automaticChecks_ || !environment_.clock) return;
    automaticChecks_ = TavikServices::spawn(environment_.main, [weak = weak_from_this(), clock = environment_.clock] {
        return automaticChecks(weak, clock);
    });
}

void AppUpdater::checkForUpdates() {
    if (canCheck_) beginCheck(true);
}

// Does not test canCheck_ itself; both callers do so first. The flag drops before observers are
// told and before the task is spawned, so an observer that asks for another check is turned away.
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
        // The short first wait applies once; from the second round on the loop sleeps for the
        // regular interval.
        wait = std::chrono::duration_cast<tavik::platform::Duration>(automaticCheckInterval);
        // Locked only after the sleep and released at the end of the round, so a pending timer
        // does not keep the updater alive. Once its owners are gone, the loop ends at its next
        // wake-up.
        auto self = weak.lock();
        if (!self) co_return;
        // A check the user started counts as today's.
        if (self->automatic_ && self->canCheck_) self->beginCheck(false);
    }
}

TavikServices::Async<void> AppUpdater::check(std::shared_ptr<AppUpdater> self, bool userInitiated) {
    // Stays empty when the check is cancelled: the updater becomes available again and observers
    // are told, but didFinishCheck is not called.
    std::optional<Outcome> outcome;
    try {
        outcome = co_await self->run();
        outcome->userInitiated = userInitiated;
    } catch (const TavikServices::TaskCancelled&) {
    }
    // Set before the callbacks run, so that either of them may start a new check.
    self->canCheck_ = true;
    self->changed();
    if (outcome && self->didFinishCheck) self->didFinishCheck(*outcome);
}

// Expected failures come back as an Outcome with a code rather than as an exception; cancellation
// passes through to check.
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
        // The length announced in the feed is the limit, so a longer body is cut off during the
        // transfer instead of filling memory.
        auto transport = environment_.transport(newest->length);
        archive = co_await transport->send(std::move(request));
    } catch (const TavikServices::ServiceError& error) {
        // Longer than announced: refused while it arrived.
        co_return failure(error.code() == "http_size" ? "updates.signature_invalid" : "updates.connection_failed");
    }
    // Tested before the signature, so that a server's error page counts as a connection failure
    // and not as a bad signature.
    if (archive.status != 200) co_return failure("updates.connection_failed");
    if (!verifyArchive(archive.data, *newest, key_)) co_return failure("updates.signature_invalid");
    co_return save(*newest, archive.data);
}

// Writes under a hidden temporary name and then renames, so the final name does not show a
// half-written archive. "Tavik-2.1.zip" is first written as ".Tavik-2.1.zip.partial" in the same
// folder, which keeps the rename within one directory.
AppUpdater::Outcome AppUpdater::save(const UpdateItem& item, const std::string& archive) const {
    namespace fs = std::filesystem;
    const fs::path folder(environment_.downloadDirectory);
    const fs::path target = folder / archiveName(item);
    const fs::path partial = folder / ("." + target.filename().string() + ".partial");
    std::error_code error;
    // The error is not examined here: if the folder could not be made, opening the file fails and
    // the stream test below reports it.
    fs::create_directories(folder, error);
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
        // Closed before the test because buffered bytes may reach the disk only now, and a full
        // disk would show up here.
        out.close();
        if (!out) {
            fs::remove(partial, error);
            return failure("updates.save_failed");
        }
    }
    // Never executable: the user decides what to do with it.
    ::chmod(partial.c_str(), 0644);
    // Replaces an earlier download of the same name.
    fs::rename(partial, target, error);
    if (error) {
        fs::remove(partial, error);
        return failure("updates.save_failed");
    }
    return {Outcome::Kind::downloaded, item.version.text(), target.string(), {}};
}

std::string AppUpdater::message(const Outcome& outcome, const DesktopLocalization& localization) {
    switch (outcome.kind) {
    case Outcome::Kind::upToDate: return localizedText("updates.up_to_date", {outcome.version}, localization);
    case Outcome::Kind::downloaded: return localizedText("updates.downloaded", {outcome.version, outcome.path}, localization);
    case Outcome::Kind::failed: break;
    }
    // Reached for failures, whose code serves directly as the text key.
    return localizedText(outcome.code, localization);
}

} // namespace TavikDesktop
