// tavik-translate: runs translation jobs through a translation provider and prints, for each, the
// TranslationResult as one JSON line ({"text","runs"}) or {"error":{...}}.
//
//   tavik-translate web [--replies 503,200,...] [--origin URL] [--sentences] JOB...
//   tavik-translate system [--fake installed|supported|unsupported|busy] [--sentences] JOB...
//
// A JOB is a TranslationJob JSON text or the path of a file holding one.
//
// web: without --origin, a fake translation service on 127.0.0.1 answers (ROT13 of the text, markup
// kept) with the scripted statuses first and 200 after them, and every request it receives is
// printed ("> " lines). With --origin, the service there is used with the key in
// TAVIK_GOOGLE_API_KEY, and requests are not printed.
// system: the machine's translator (apertium), or with --fake the scripted fake, every pair in the
// given state; "busy" holds the first translation and sends the same job again meanwhile.
// --sentences: through the sentence translator, with its diagnostic lines on standard error.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "Foundation/ServiceError.hpp"
#include "LocalServer.hpp"
#include "Records/EngineRecords.hpp"
#include "Records/RecordCoding.hpp"
#include "Translation/SystemTranslationProvider.hpp"
#include "Translation/GoogleTranslationProvider.hpp"
#include "Translation/SentenceTranslation.hpp"
#include "translation/FakeSystemTranslator.h"

using namespace TavikServices;
using tavik::platform::FakeSystemTranslator;
using tavik::platform::TranslationPairStatus;

namespace {

// Turns command-line jobs into translations and prints the outcomes as JSON lines. parse fills the
// options, main builds one provider from them (a web client, the machine's translator or a fake),
// and the jobs then run one after another through runJob, directly or by way of the sentence
// translator. A job that fails is printed as an error and the loop goes on, with the count of
// failures deciding the exit status. For the fake web service, the requests received are printed
// after each job.
struct Options {
    std::string provider;
    // Read only when the fake web service is built, so it has no effect together with an origin.
    std::vector<int> replies;
    std::string origin;
    // Empty selects the machine's translator.
    std::string fake;
    bool sentences = false;
    std::vector<std::string> jobs;
};

// Exits with 2, apart from the 1 used for failed jobs and setup errors. Because it never returns,
// parse needs no error path of its own.
[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: tavik-translate web [--replies 503,200] [--origin URL] [--sentences] JOB...\n"
                         "       tavik-translate system [--fake installed|supported|unsupported|busy] [--sentences] JOB...\n");
    std::exit(2);
}

// The first character decides: a leading brace means JSON text, anything else is taken as a path,
// even JSON that starts with a space.
std::string jobText(const std::string& argument) {
    if (!argument.empty() && argument.front() == '{') return argument;
    std::ifstream file(argument);
    if (!file) {
        std::fprintf(stderr, "tavik-translate: cannot read %s\n", argument.c_str());
        // Ends the whole run, unlike a job whose JSON cannot be decoded, which is counted and
        // passed over.
        std::exit(1);
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string resultJson(const TranslationResult& result) {
    JsonWriter w;
    w.beginObject();
    writeField(w, "text", result.text);
    writeField(w, "runs", result.runs);
    w.endObject();
    return std::move(w).text();
}

// A ServiceError keeps its own code and arguments in the output. Other standard exceptions are
// wrapped under the code generic, so a reader of the output finds the same JSON shape for both.
std::string errorJson(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& e) {
        return "{\"error\":" + e.toJson() + "}";
    } catch (const std::exception& e) {
        return "{\"error\":" + ServiceError("generic", errorDescription(error)).toJson() + "}";
    }
}

// ROT13 of the letters outside tags and character references.
std::string fakeTranslation(const std::string& html) {
    std::string out = html;
    // At most one flag is set at a time, and while it is, characters pass unchanged. So <b>Hi
    // &amp; you</b> becomes <b>Uv &amp; lbh</b>.
    bool inTag = false, inReference = false;
    for (char& c : out) {
        if (inTag) {
            inTag = c != '>';
        } else if (inReference) {
            inReference = c != ';';
        } else if (c == '<') {
            inTag = true;
        } else if (c == '&') {
            // An ampersand suspends the translation up to the next semicolon, so the input has to
            // be escaped HTML.
            inReference = true;
        } else if (c >= 'a' && c <= 'z') {
            // Wraps within the alphabet: p is letter 15, and 15 + 13 = 28 leaves 2, which is c.
            c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>('A' + (c - 'A' + 13) % 26);
        }
    }
    return out;
}

// The fake web service: the scripted statuses in order, then translations.
class FakeWebService {
public:
    explicit FakeWebService(std::vector<int> statuses)
        : statuses_(std::move(statuses)), server_([this](tavik::testing::Exchange& exchange) { serve(exchange); }) {}

    std::string endpoint() const { return server_.url(std::string(GoogleTranslationSettings::path)); }

    // Prints the requests that arrived since the last call.
    void printRequests() {
        // The server's list covers the whole run, so printed_ remembers how far earlier calls got.
        // Only the main thread comes here, which is why that counter is not under the mutex.
        auto requests = server_.requests();
        for (; printed_ < requests.size(); ++printed_) {
            const auto& r = requests[printed_];
            std::printf("> %s %s content-type: %s x-goog-api-key: %s\n> %s\n", r.method.c_str(), r.target.c_str(),
                        r.header("content-type").c_str(), r.header("x-goog-api-key").c_str(), r.body.c_str());
        }
    }

private:
    // Runs as the server's handler, not on the main thread. With replies 503,200 the first request
    // gets 503, the second takes 200 from the list, and later ones get the default 200.
    void serve(tavik::testing::Exchange& exchange) {
        int status = 200;
        {
            // The lock covers only the choice of status, so no request is parsed or answered while
            // holding it.
            std::lock_guard lock(mutex_);
            if (next_ < statuses_.size()) status = statuses_[next_++];
        }
        if (status != 200) {
            exchange.respond(status, "{\"error\":\"scripted\"}");
            return;
        }
        std::string html;
        try {
            // The text sits three arrays deep, as in [[["Hello"]]]. Only the first text is read.
            html = *JSON::parse(exchange.request().body()).asArray()->at(0).asArray()->at(0).asArray()->at(0).asString();
        } catch (...) {
            exchange.respond(400, "{\"error\":\"bad request\"}");
            return;
        }
        // Builds a reply such as [["Uryyb"],"te_lib"], with the translation in the inner array.
        JsonWriter reply;
        reply.beginArray();
        reply.beginArray();
        reply.value(std::string_view(fakeTranslation(html)));
        reply.endArray();
        reply.value(std::string_view("te_lib"));
        reply.endArray();
        exchange.respond(200, reply.text());
    }

    std::mutex mutex_;
    std::vector<int> statuses_;
    std::size_t next_ = 0;
    std::size_t printed_ = 0;
    // Declared last on purpose of order: members are built top to bottom and destroyed in reverse,
    // so the handler can never run before the mutex and the statuses exist or after they are gone.
    tavik::testing::LocalServer server_;
};

// The provider must come first; after it, options and jobs may be mixed. Whatever does not start
// with two dashes and is not an option's value counts as a job.
Options parse(int argc, char** argv) {
    Options options;
    if (argc < 2) usage();
    options.provider = argv[1];
    if (options.provider != "web" && options.provider != "system") usage();
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--sentences") {
            options.sentences = true;
        } else if (argument == "--replies" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            // Splits at commas, so 503,200 gives two statuses in that order.
            for (std::string status; std::getline(list, status, ',');) options.replies.push_back(std::stoi(status));
        } else if (argument == "--origin" && i + 1 < argc) {
            options.origin = argv[++i];
        } else if (argument == "--fake" && i + 1 < argc) {
            options.fake = argv[++i];
        } else if (argument.rfind("--", 0) == 0) {
            // Reached by unknown options and also by a known one that stands last without its
            // value, since the i + 1 < argc tests above then fail.
            usage();
        } else {
            options.jobs.push_back(argument);
        }
    }
    if (options.jobs.empty()) usage();
    return options;
}

// Gives the job a serial executor of its own and blocks until it is done. A failure is rethrown by
// get() for main to print. sentences is null unless --sentences was given.
TranslationResult runJob(const std::shared_ptr<TranslationProvider>& provider,
                         const std::shared_ptr<SentenceTranslation>& sentences, TranslationJob job) {
    auto executor = SerialExecutor::make();
    if (sentences) return spawn(executor, sentences->translate(std::move(job), {})).get();
    return spawn(executor, provider->translateResult(std::move(job), {})).get();
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // These two stay null unless their fake is chosen, and the loop below uses them as flags. They
    // are declared before provider, so the provider is destroyed first and the fake service
    // outlives main's reference to it.
    std::unique_ptr<FakeWebService> fakeWeb;
    std::shared_ptr<FakeSystemTranslator> fakeSystem;
    std::shared_ptr<TranslationProvider> provider;
    try {
        if (options.provider == "web") {
            // The fake service does not check the key, it only prints it. With an origin the key
            // is replaced by the one from the settings.
            std::string key = "demo-key";
            std::string endpoint;
            if (options.origin.empty()) {
                fakeWeb = std::make_unique<FakeWebService>(options.replies);
                endpoint = fakeWeb->endpoint();
            } else {
                GoogleTranslationSettings settings;
                settings.origin = options.origin;
                key = settings.apiKey();
                endpoint = settings.endpoint();
            }
            provider = std::make_shared<GoogleTranslationProvider>(key, GoogleTranslationSettings::makeTransport(), endpoint);
        } else if (options.fake.empty()) {
            provider = SystemTranslationProvider::make(tavik::platform::makeApertiumTranslator());
        } else {
            fakeSystem = FakeSystemTranslator::make();
            // main keeps its own pointer to the fake, because the loop sets its pair status and
            // holds its translations.
            provider = SystemTranslationProvider::make(fakeSystem);
        }
    } catch (...) {
        // A failed setup is printed in the same JSON form as a failed job, and no job is run.
        std::printf("%s\n", errorJson(std::current_exception()).c_str());
        return 1;
    }
    std::shared_ptr<SentenceTranslation> sentences;
    if (options.sentences)
        sentences = SentenceTranslation::make(provider, [](std::string line) { std::fprintf(stderr, "%s\n", line.c_str()); });

    int failures = 0;
    for (const std::string& argument : options.jobs) {
        TranslationJob job;
        try {
            // Text that cannot be decoded is reported under job_json and counted, and the next job
            // still runs.
            job = decodeJsonText<TranslationJob>(jobText(argument));
        } catch (const std::exception& error) {
            std::printf("{\"error\":%s}\n", ServiceError("job_json", error.what()).toJson().c_str());
            ++failures;
            continue;
        }
        if (fakeSystem) {
            const bool busy = options.fake == "busy";
            // busy takes the last branch, since its pair has to be installed for the first call to
            // reach the translator.
            const TranslationPairStatus status = options.fake == "supported"     ? TranslationPairStatus::supported
                                                 : options.fake == "unsupported" ? TranslationPairStatus::unsupported
                                                                                 : TranslationPairStatus::installed;
            // Set anew for each job, because the language pair comes from the job itself.
            fakeSystem->setStatus(job.sourceLocale, job.target, status);
            if (busy) {
                // The first call waits inside the translator while the same job is sent again.
                fakeSystem->holdTranslations(true);
                // The loop below waits until the translator holds this call. It also checks
                // isDone, since a call that fails before it reaches the translator would never be
                // held and the loop would spin forever.
                auto first = spawn(SerialExecutor::make(), provider->translateResult(job, {}));
                while (fakeSystem->heldCount() == 0 && !first.isDone()) std::this_thread::yield();
                try {
                    // Has to finish before the release below, so that the two calls really
                    // overlap.
                    spawn(SerialExecutor::make(), provider->translateResult(job, {})).get();
                } catch (...) {
                    std::printf("%s\n", errorJson(std::current_exception()).c_str());
                }
                fakeSystem->holdTranslations(false);
                // Without the release, first.get() would keep waiting for the held translation.
                fakeSystem->release();
                try {
                    std::printf("%s\n", resultJson(first.get()).c_str());
                } catch (...) {
                    std::printf("%s\n", errorJson(std::current_exception()).c_str());
                }
                // Skips the normal run for this job. Neither of the two outcomes is added to
                // failures, and the sentence translator is not involved.
                continue;
            }
        }
        try {
            std::printf("%s\n", resultJson(runJob(provider, sentences, job)).c_str());
        } catch (...) {
            std::printf("%s\n", errorJson(std::current_exception()).c_str());
            ++failures;
        }
        // Comes after the job's result line and shows what that job caused, including repeated
        // requests when a scripted status made the provider try again.
        if (fakeWeb) fakeWeb->printRequests();
        // Flushes after each job so that piped output keeps pace with the diagnostic lines on
        // standard error.
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
