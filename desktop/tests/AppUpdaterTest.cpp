// Update checks against an https feed on 127.0.0.1 with a certificate and a signing key made at
// test time: what is offered, what is refused, and what reaches the disk.

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "updates/AppUpdater.hpp"
#include "TlsLocalServer.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikDesktop;
using TavikServices::JSON;
using tavik::platform::ManualMainLoop;
using tavik::platform::MemorySettingsStore;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The encoded length includes a terminating NUL: a 32-byte key needs 45 characters here and leaves
// 44 of text.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back(); // the terminating NUL
    return text;
}

// Each object makes a new pair, so a second one stands for a key the build does not know.
struct SigningPair {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
    SigningPair() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium");
        crypto_sign_keypair(publicKey.data(), secretKey.data());
    }
    std::string sign(const std::string& data) const {
        unsigned char signature[crypto_sign_BYTES];
        // The length output is null because a detached Ed25519 signature has a fixed size.
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             secretKey.data());
        return base64(signature, sizeof signature);
    }
};

// Joined by hand without escaping, so the arguments must hold no quotes or backslashes. The values
// go in as given, which lets a test announce a wrong length or a bad address.
std::string item(const std::string& version, const std::string& url, std::size_t length, const std::string& signature) {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","length":)" + std::to_string(length) +
           R"(,"edSignature":")" + signature + R"("})";
}

// A feed and an archive served over https; the test sets what each answers.
struct UpdateServer {
    // Declared before the server whose handler uses them, so the mutex and the replies exist
    // before it starts and outlive it.
    std::mutex mutex;
    std::string feed;
    int feedStatus = 200;
    std::string archive;
    tavik::testing::TlsLocalServer server{[this](const tavik::testing::HttpRequest& request) {
        std::lock_guard lock(mutex);
        if (request.target() == "/feed.json") return tavik::testing::TlsLocalServer::Reply{feedStatus, feed};
        // Every name in this folder gives the same archive, so a test can vary the name in the
        // address freely.
        if (request.target().starts_with("/archives/")) return tavik::testing::TlsLocalServer::Reply{200, archive};
        return tavik::testing::TlsLocalServer::Reply{404, ""};
    }};
};

// The updater's callbacks hold a pointer to this object, so a fixture must outlive the updaters it
// makes and must not be moved.
struct Fixture {
    SigningPair keys;
    UpdateServer server;
    std::shared_ptr<ManualMainLoop> main = std::make_shared<ManualMainLoop>();
    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    tavik::test_support::TemporaryFolder folder{"tavik-updates"};
    fs::path downloads = folder / "downloads";
    bool trustServer = true;
    std::vector<AppUpdater::Outcome> outcomes;
    int changes = 0;
    AppUpdater::Observation observation;

    // Passes the release gate as it stands; a test then spoils one entry or changes the version.
    JSON information(const std::string& version = "1.4.0") {
        return JSON::object({{"CFBundleShortVersionString", JSON::string(version)},
                             {"TavikBuildConfiguration", JSON::string("release")},
                             {"TavikExperimentalFeatures", JSON::boolean(false)},
                             {"TavikBenchmarkBuild", JSON::boolean(false)},
                             {std::string(updateFeedKey), JSON::string(server.server.url("/feed.json"))},
                             {std::string(updatePublicKeyKey), JSON::string(base64(keys.publicKey.data(), keys.publicKey.size()))}});
    }

    // A second call takes over the observation, so changes of the earlier updater are no longer
    // counted, while the outcomes of both still go into the same list.
    std::shared_ptr<AppUpdater> make(const JSON& info) {
        AppUpdater::Environment environment;
        environment.main = main;
        environment.store = store;
        environment.downloadDirectory = downloads.string();
        environment.clock = clock;
        // The trust flag is read whenever a transport is made, so a test can switch it between two
        // checks of the same updater.
        environment.transport = [this](std::int64_t maximumBytes) {
            TavikServices::BoundedHTTPTransport::Options options;
            options.maximumBytes = maximumBytes;
            // Without this file nothing vouches for the certificate made at test time, and the
            // connection is refused.
            if (trustServer) options.certificateAuthorities = server.server.certificateFile().string();
            return std::make_shared<TavikServices::BoundedHTTPTransport>(options);
        };
        auto updater = AppUpdater::make(info, std::move(environment));
        if (updater) {
            observation = updater->observe([this] { ++changes; });
            updater->didFinishCheck = [this](const AppUpdater::Outcome& outcome) { outcomes.push_back(outcome); };
        }
        return updater;
    }

    // Runs one check on the main loop until it ends.
    AppUpdater::Outcome check(AppUpdater& updater) {
        // The outcomes are counted after the call, so the outcome must come from the main loop and
        // not from within checkForUpdates(). If a check is already running, this waits for that
        // one.
        updater.checkForUpdates();
        return awaitOutcome(outcomes.size());
    }
    // Waits until the number of outcomes differs from `before`: awaitOutcome(1) returns once a
    // second one has arrived.
    AppUpdater::Outcome awaitOutcome(std::size_t before) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The deadline uses real time because requests go over a real connection, which the
        // virtual clock does not drive. The short sleep lets them proceed when the main loop has
        // nothing queued.
        while (outcomes.size() == before && std::chrono::steady_clock::now() < deadline) {
            if (!main->runOne()) std::this_thread::sleep_for(1ms);
        }
        if (outcomes.size() == before) throw std::runtime_error("the check did not end");
        return outcomes.back();
    }

    std::string archiveURL(const std::string& name = "Tavik-1.5.0.tar.gz") { return server.server.url("/archives/" + name); }
    // Both are set under one lock, so no request sees them half changed.
    void serve(std::string feed, std::string archive) {
        std::lock_guard lock(server.mutex);
        server.feed = std::move(feed);
        server.archive = std::move(archive);
    }
    std::vector<fs::path> saved() const {
        std::vector<fs::path> files;
        // The folder may not exist yet, which counts as nothing saved. Names come in directory
        // order, so with several files only their number can be relied on.
        if (fs::exists(downloads))
            for (const auto& entry : fs::directory_iterator(downloads)) files.push_back(entry.path().filename());
        return files;
    }
};

// 20 characters of heading and 3000 of filling make 3020 bytes.
const std::string archive = "Tavik 1.5.0 archive\n" + std::string(3000, 'x');

} // namespace

TEST(UpdateVersion, ComparesNumberByNumberAndRefusesAnythingElse) {
    // Dereferences without a test, so it is only for versions that parse.
    auto v = [](const char* text) { return *UpdateVersion::parse(text); };
    // As text "1.10" would sort before "1.9"; as numbers 10 is above 9.
    EXPECT_LT(v("1.9"), v("1.10"));
    EXPECT_EQ(v("1.4"), v("1.4.0"));
    EXPECT_GT(v("2"), v("1.99.99.99"));
    for (const char* bad : {"", "1.", ".1", "1..2", "v1.2", "1.2.3.4.5", "1.-2", "1.2 ", "99999999999"})
        EXPECT_FALSE(UpdateVersion::parse(bad)) << bad;
}

TEST(AppUpdater, OnlyAReleaseBuildWithItsVersionHasAnUpdater) {
    Fixture f;
    EXPECT_TRUE(f.make(f.information()));
    // The release gate does not look at the version, so this information still passes it and the
    // refusal comes from the updater's own need for a version.
    auto noVersion = *f.information().asObject();
    noVersion.erase("CFBundleShortVersionString");
    EXPECT_FALSE(f.make(JSON::object(noVersion)));
    EXPECT_FALSE(f.make(f.information("1.4-beta")));
}

TEST(AppUpdater, OffersOnlyANewerCorrectlySignedArchiveAndSavesItForTheUser) {
    Fixture f;
    SigningPair otherKeys;
    const auto url = f.archiveURL();
    std::string tampered = archive;
    // Flips one bit and keeps the length, so only the signature can give the change away.
    tampered[7] ^= 1;
    struct Case {
        const char* name;
        std::string feed;
        std::string served;
        AppUpdater::Outcome::Kind kind;
        std::string code;
        std::string savedAs;
    };
    using Kind = AppUpdater::Outcome::Kind;
    // The newest of several stands in the middle, and the others announce 1 and 2 bytes, so
    // picking a wrong one would fail against the 3020 served. The two length cases announce 3019
    // and 3021 with a signature that is right for the archive. The escaped name decodes to two
    // dots, so the file is named from the version alone.
    const Case cases[] = {
        {"signed, newer", R"({"items":[)" + item("1.5.0", url, archive.size(), f.keys.sign(archive)) + "]}", archive,
         Kind::downloaded, "", "Tavik-1.5.0.tar.gz"},
        {"the newest of several", R"({"items":[)" + item("1.3", url, 1, f.keys.sign("x")) + "," +
                                      item("1.5.0", url, archive.size(), f.keys.sign(archive)) + "," +
                                      item("1.4.1", url, 2, f.keys.sign("xy")) + "]}",
         archive, Kind::downloaded, "", "Tavik-1.5.0.tar.gz"},
        {"a name that is not a plain file name",
         R"({"items":[)" + item("1.5.0", f.archiveURL("%2e%2e"), archive.size(), f.keys.sign(archive)) + "]}", archive,
         Kind::downloaded, "", "Tavik-1.5.0.update"},
        {"tampered archive", R"({"items":[)" + item("1.5.0", url, archive.size(), f.keys.sign(archive)) + "]}", tampered,
         Kind::failed, "updates.signature_invalid", ""},
        {"signed with another key", R"({"items":[)" + item("1.5.0", url, archive.size(), otherKeys.sign(archive)) + "]}",
         archive, Kind::failed, "updates.signature_invalid", ""},
        {"longer than announced", R"({"items":[)" + item("1.5.0", url, archive.size() - 1, f.keys.sign(archive)) + "]}",
         archive, Kind::failed, "updates.signature_invalid", ""},
        {"shorter than announced", R"({"items":[)" + item("1.5.0", url, archive.size() + 1, f.keys.sign(archive)) + "]}",
         archive, Kind::failed, "updates.signature_invalid", ""},
        {"missing signature",
         R"({"items":[{"version":"1.5.0","url":")" + url + R"(","length":)" + std::to_string(archive.size()) + "}]}",
         archive, Kind::failed, "updates.feed_invalid", ""},
        {"signature of the wrong size", R"({"items":[)" + item("1.5.0", url, archive.size(), base64(f.keys.publicKey.data(), 32)) + "]}",
         archive, Kind::failed, "updates.feed_invalid", ""},
        {"archive over http", R"({"items":[)" + item("1.5.0", "http://127.0.0.1/a.tar.gz", archive.size(), f.keys.sign(archive)) + "]}",
         archive, Kind::failed, "updates.feed_invalid", ""},
        {"an unknown member", R"({"items":[],"extra":1})", archive, Kind::failed, "updates.feed_invalid", ""},
        {"not JSON", "<rss/>", archive, Kind::failed, "updates.feed_invalid", ""},
        {"older version", R"({"items":[)" + item("1.3.9", url, archive.size(), f.keys.sign(archive)) + "]}", archive,
         Kind::upToDate, "", ""},
        {"the running version", R"({"items":[)" + item("1.4", url, archive.size(), f.keys.sign(archive)) + "]}", archive,
         Kind::upToDate, "", ""},
        {"no items", R"({"items":[]})", archive, Kind::upToDate, "", ""},
    };
    auto updater = f.make(f.information());
    ASSERT_TRUE(updater);
    // One updater runs all the cases, which also shows that a failed check does not hinder the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without an empty folder, a later download would find its name taken and be saved under a
        // numbered one.
        fs::remove_all(f.downloads);
        f.serve(c.feed, c.served);
        const auto outcome = f.check(*updater);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_TRUE(updater->canCheckForUpdates());
        if (c.kind == Kind::upToDate) {
            // The version comes back as the build wrote it, even where the feed's item says "1.4".
            EXPECT_EQ(outcome.version, "1.4.0");
        }
        if (c.savedAs.empty()) {
            EXPECT_TRUE(f.saved().empty()); // nothing unverified is ever written
            continue;
        }
        EXPECT_EQ(outcome.version, "1.5.0");
        EXPECT_EQ(fs::path(outcome.path), f.downloads / c.savedAs);
        EXPECT_EQ(f.saved(), std::vector<fs::path>{c.savedAs});
        std::ifstream in(outcome.path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), archive);
        struct stat info {};
        ASSERT_EQ(::stat(outcome.path.c_str(), &info), 0);
        // The mask covers the execute bits of owner, group and others.
        EXPECT_EQ(info.st_mode & 0111, 0u); // never executable
    }
    // This localization shows the key with its arguments, so the version and path are checked
    // apart from any translation. The file itself is gone by now; only the text is compared.
    EXPECT_EQ(AppUpdater::message(f.outcomes.front(), DesktopLocalization::keys()),
              "updates.downloaded(1.5.0, " + (f.downloads / "Tavik-1.5.0.tar.gz").string() + ")");
}

// The saved file is named from the verified version, never replaces a file, and an archive that was
// saved under one version is refused when the feed offers it as another.
TEST(AppUpdater, ArchivesAreNamedFromTheirVersionAndNeverReplaceAFile) {
    Fixture f;
    auto updater = f.make(f.information());
    ASSERT_TRUE(updater);
    const std::string newer = "Tavik 1.6.0 archive\n" + std::string(2000, 'y');
    fs::create_directories(f.downloads);
    // Takes the name the first download would get. The stream is a temporary, so the file is
    // written and closed before any check starts.
    std::ofstream(f.downloads / "Tavik-1.5.0.tar.gz") << "the user's own file";
    struct Case {
        const char* name;
        std::string version;
        std::string url;
        std::string served;
        std::string code;    // "" when saved
        std::string savedAs; // the file this check wrote
    };
    // The cases build on each other and must keep their order. The first two find their names
    // taken and move on to (2) and (3). The third offers bytes already saved as 1.5.0 and is
    // refused; the fourth has other bytes under the same version and is saved.
    const Case cases[] = {
        {"a name in the address that differs from the version", "1.5.0", f.archiveURL("Tavik-9.9.9.tar.gz"), archive, "",
         "Tavik-1.5.0 (2).tar.gz"},
        {"the same archive and version again", "1.5.0", f.archiveURL(), archive, "", "Tavik-1.5.0 (3).tar.gz"},
        {"the same archive offered as a newer version", "1.6.0", f.archiveURL("Tavik-1.6.0.tar.gz"), archive,
         "updates.feed_invalid", ""},
        {"a new archive", "1.6.0", f.archiveURL("Tavik-1.6.0.tar.gz"), newer, "", "Tavik-1.6.0.tar.gz"},
    };
    // Starts with the user's own file; after the four cases the count is 2, 3, 3 and 4.
    std::size_t files = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ed25519 signatures are deterministic, so signing the same archive again gives the same
        // signature, by which the updater recognises it.
        f.serve(R"({"items":[)" + item(c.version, c.url, c.served.size(), f.keys.sign(c.served)) + "]}", c.served);
        const auto outcome = f.check(*updater);
        EXPECT_EQ(outcome.code, c.code);
        if (!c.savedAs.empty()) {
            ++files;
            EXPECT_EQ(fs::path(outcome.path), f.downloads / c.savedAs);
            std::ifstream in(f.downloads / c.savedAs, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.served);
        }
        // Counting after each case would also reveal a leftover temporary file or a refused
        // archive that was written.
        EXPECT_EQ(f.saved().size(), files);
    }
    std::ifstream own(f.downloads / "Tavik-1.5.0.tar.gz");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), "the user's own file");
}

TEST(AppUpdater, ServerFailuresAndAnUntrustedCertificateFailTheCheck) {
    Fixture f;
    // An empty list is enough for a check to succeed, so the failures below come from the status
    // or the certificate alone.
    f.serve(R"({"items":[]})", "");
    auto updater = f.make(f.information());
    ASSERT_TRUE(updater);

    {
        std::lock_guard lock(f.server.mutex);
        f.server.feedStatus = 503;
    }
    EXPECT_EQ(f.check(*updater).code, "updates.connection_failed");
    {
        std::lock_guard lock(f.server.mutex);
        f.server.feedStatus = 200;
    }
    // Takes effect at the next check, since the fixture's transport function reads the flag when
    // it is called.
    f.trustServer = false;
    EXPECT_EQ(f.check(*updater).code, "updates.connection_failed");
    f.trustServer = true;
    // The same updater succeeds again once the server is trusted, so neither failure left it
    // stuck.
    EXPECT_EQ(f.check(*updater).kind, AppUpdater::Outcome::Kind::upToDate);
}

TEST(AppUpdater, OneCheckAtATimeAndTheAutomaticSettingIsStored) {
    Fixture f;
    f.serve(R"({"items":[]})", "");
    auto updater = f.make(f.information());
    ASSERT_TRUE(updater);
    EXPECT_TRUE(updater->canCheckForUpdates());

    updater->checkForUpdates();
    // Already false when the call returns, before the main loop has run.
    EXPECT_FALSE(updater->canCheckForUpdates());
    EXPECT_FALSE(updater->validateMenuItem());
    updater->checkForUpdates(); // ignored while one runs
    // Calls checkForUpdates() once more, which is ignored too, and then waits for the check
    // already running.
    f.check(*updater);
    // Runs whatever is still queued, so that a wrongly started second check would show in the
    // counts below.
    f.main->runUntilIdle();
    EXPECT_EQ(f.outcomes.size(), 1u);
    EXPECT_EQ(f.server.server.targets(), std::vector<std::string>{"/feed.json"});
    // One change when the check began and one when it ended.
    EXPECT_EQ(f.changes, 2);

    // Stopping a running check ends it without an outcome.
    updater->checkForUpdates();
    updater->stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // No outcome will come, so awaitOutcome() cannot be used; the loop runs the main queue until
    // the stopped check has wound down.
    while (!updater->canCheckForUpdates() && std::chrono::steady_clock::now() < deadline)
        if (!f.main->runOne()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(updater->canCheckForUpdates());
    EXPECT_EQ(f.outcomes.size(), 1u);

    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    updater->setAutomaticallyChecksForUpdates(true);
    EXPECT_EQ(f.store->data("updates.automatic"), "true");
    // A new updater on the same store starts with the stored setting.
    EXPECT_TRUE(f.make(f.information())->automaticallyChecksForUpdates());
    f.store->failWrites(true);
    updater->setAutomaticallyChecksForUpdates(false);
    // The write failed, so the updater keeps the value that is still stored.
    EXPECT_TRUE(updater->automaticallyChecksForUpdates());
}

TEST(AppUpdater, AutomaticChecksRunWhileTheSettingIsOnAndTellOnlyOfADownload) {
    Fixture f;
    f.serve(R"({"items":[]})", "");
    auto updater = f.make(f.information());
    ASSERT_TRUE(updater);
    updater->start();
    // Lets the automatic task reach its first wait before the virtual clock moves.
    f.main->runUntilIdle();
    // The feed is empty, so every check makes exactly one request and the count equals the number
    // of checks.
    auto feedRequests = [&] { return f.server.server.targets().size(); };

    // Off: time passes, nothing is asked.
    f.clock->advance(AppUpdater::firstAutomaticCheck);
    f.main->runUntilIdle();
    // The first check was due here and passed unused; the next turn comes a full day later.
    EXPECT_EQ(feedRequests(), 0u);

    updater->setAutomaticallyChecksForUpdates(true);
    // Switching the setting on does not start a check by itself. One second short of the day
    // nothing is asked, and the second added below brings the turn.
    f.clock->advance(AppUpdater::automaticCheckInterval - std::chrono::seconds(1));
    f.main->runUntilIdle();
    EXPECT_EQ(feedRequests(), 0u);
    f.clock->advance(std::chrono::seconds(1));
    // Counts from zero, so it returns at once if the outcome has already arrived.
    auto outcome = f.awaitOutcome(0);
    EXPECT_EQ(outcome.kind, AppUpdater::Outcome::Kind::upToDate);
    EXPECT_FALSE(outcome.userInitiated);
    EXPECT_EQ(feedRequests(), 1u);

    f.clock->advance(AppUpdater::automaticCheckInterval);
    f.awaitOutcome(1);
    EXPECT_EQ(feedRequests(), 2u);

    // Stopped: no further checks.
    updater->stop();
    // Two days would have brought two more checks.
    f.clock->advance(AppUpdater::automaticCheckInterval * 2);
    f.main->runUntilIdle();
    EXPECT_EQ(feedRequests(), 2u);
}

TEST(UpdateFeed, APublishedItemReadsBackAndVerifiesOnlyForItsArchive) {
    SigningPair keys;
    std::array<unsigned char, 64> secret;
    std::copy(keys.secretKey.begin(), keys.secretKey.end(), secret.begin());
    const auto published = signedUpdateItem(*UpdateVersion::parse("1.5.0"), "https://updates.example.org/Tavik-1.5.0.tar.gz",
                                            archive, secret);
    // Goes through the real parser, so a difference between what is published and what is accepted
    // would show here.
    const auto items = parseUpdateFeed(R"({"items":[)" + encodeUpdateItem(published) + "]}");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].version.text(), "1.5.0");
    EXPECT_EQ(items[0].length, static_cast<std::int64_t>(archive.size()));
    EXPECT_TRUE(verifyArchive(archive, items[0], keys.publicKey));
    // One byte more already fails the length check, before the signature is looked at.
    EXPECT_FALSE(verifyArchive(archive + "!", items[0], keys.publicKey));
}
