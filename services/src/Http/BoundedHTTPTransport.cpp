/*
 * Performs HTTP requests with libcurl on one worker thread per transport. A caller's coroutine
 * queues a transfer and suspends; the worker configures it, drives it through a curl multi handle
 * and resumes the caller with a reply or an error. Header, data and progress callbacks enforce the
 * size and idle limits and feed an optional body sink. The queue and the stop flag are shared
 * under a mutex, cancellation travels through an atomic flag, and a wake-up call interrupts the
 * worker's poll after either changes.
 */
#include "Http/HTTPTransport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "Foundation/ServiceError.hpp"

namespace TavikServices {
namespace {

ServiceError connectionError() { return ServiceError("http_connection", "HTTP connection failed or timed out"); }
ServiceError sizeError() { return ServiceError("http_size", "HTTP response exceeds its size limit"); }
ServiceError notHTTPError() { return ServiceError("http_response", "Expected an HTTP response"); }
ServiceError noStatusError() { return ServiceError("http_response", "HTTP response has no status"); }

void initialiseCurl() {
    static std::once_flag once;
    // Global initialisation has to happen once, before any handle is made, even if several
    // transports are created at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request in flight. The worker thread owns the easy handle; `cancelled` may be set anywhere.
struct Transfer {
    // Kept for the whole transfer, because curl reads the body from this memory instead of copying
    // it.
    HTTPRequest request;
    // Set before the transfer is submitted and resumed once, on whichever path ends the transfer.
    std::optional<Continuation<HTTPReply>> continuation;
    std::atomic<bool> cancelled{false};

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::int64_t limit = 0;
    std::string data;
    std::vector<std::pair<std::string, std::string>> fields; // of the response being received
    // Stays empty until the header block of the final response is complete, so interim answers and
    // followed redirects do not set it.
    std::optional<std::int64_t> status;
    std::optional<ServiceError> failure; // set by a callback that aborted the transfer
    HTTPBodySink* sink = nullptr;        // streamed: the body goes here, without a size limit
    bool followRedirects = false;
    std::exception_ptr sinkFailure;      // what the sink threw
    // Idle limit: the transfer ends once no byte went either way for this long. Every byte
    // received counts (status lines, header fields, interim responses, body); libcurl's progress
    // counters see only the body, so the header and data callbacks mark arrivals themselves.
    std::chrono::steady_clock::duration idleLimit{};
    std::chrono::steady_clock::time_point lastData;
    // The upload count last seen by onProgress; a change in it counts as activity.
    curl_off_t sent = 0;

    void received() { lastData = std::chrono::steady_clock::now(); }

    // The easy handle goes first because it still refers to the header list. By then it must have
    // left the multi handle.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

// Field names are compared without regard to ASCII case, independent of the locale.
bool sameFieldName(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Keeps one "name: value" line; a status line starts the next response (after a redirect or a
// 1xx), whose fields replace those collected so far.
void collectField(Transfer& transfer, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        transfer.fields.clear();
        return;
    }
    std::size_t colon = line.find(':');
    // Lines without a colon, or with nothing before it, are not fields and are dropped.
    if (colon == std::string_view::npos || colon == 0) return;
    transfer.fields.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
}

// Called by curl once per header line. Collects fields until the empty line, then decides whether
// this response is the final one and whether its body may follow. Returning anything but the
// line's length aborts the transfer.
std::size_t onHeader(char* line, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    std::size_t n = size * count;
    transfer->received();
    // The empty line ends one response's header block; interim 1xx responses are skipped.
    if (n > 2 || (n == 2 && line[0] != '\r')) {
        collectField(*transfer, std::string_view(line, n));
        return n;
    }
    long code = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;
    // A 3xx answer without a Location field, such as a 304, leads nowhere and is treated as the
    // final response.
    if (transfer->followRedirects && code >= 300 && code < 400) {
        // curl goes on to the next address; its response is the one that counts.
        bool moved = std::any_of(transfer->fields.begin(), transfer->fields.end(), [](const auto& field) {
            return sameFieldName(field.first, "Location");
        });
        if (moved) return n;
    }
    transfer->status = code;
    if (transfer->sink) {
        try {
            if (transfer->sink->onResponse) transfer->sink->onResponse(code, transfer->fields);
        } catch (...) {
            // Exceptions must not pass through curl's C code, so the exception is stored here and
            // handed to the caller by finish().
            transfer->sinkFailure = std::current_exception();
            return 0;
        }
        return n;
    }
    curl_off_t declared = -1;
    curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // Refuses an oversized body before receiving it. An undeclared length is reported as -1 and
    // passes here; onData then counts the actual bytes.
    if (declared > transfer->limit) {
        transfer->failure = sizeError();
        return 0;
    }
    return n;
}

// Curl calls this regularly, also while nothing moves, which makes it the place for the idle
// check. A non-zero result aborts the transfer, and finish() reports that as a connection error.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(context);
    const auto now = std::chrono::steady_clock::now();
    // Tests for a difference and not for growth, since the count can start again from zero with a
    // further request after a redirect.
    if (sent != transfer->sent) {
        transfer->sent = sent;
        transfer->lastData = now;
        return 0;
    }
    return now - transfer->lastData >= transfer->idleLimit ? 1 : 0;
}

// Receives the body piece by piece, passing it to the sink or appending it to the buffer.
std::size_t onData(char* bytes, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    std::size_t n = size * count;
    transfer->received();
    if (transfer->sink) {
        try {
            if (transfer->sink->onData) transfer->sink->onData(std::string_view(bytes, n));
        } catch (...) {
            transfer->sinkFailure = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    // Compares with the room left, which avoids an overflowing sum. With limit 10 and 8 bytes
    // held, a piece of 2 fits exactly and a piece of 3 fails the transfer.
    if (static_cast<std::int64_t>(n) > transfer->limit - static_cast<std::int64_t>(transfer->data.size())) {
        transfer->failure = sizeError();
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->data.append(bytes, n);
    return n;
}

} // namespace

// Returns the first match; further fields of the same name remain available in `headers`.
std::optional<std::string> HTTPReply::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (sameFieldName(field, name)) return value;
    return std::nullopt;
}

// The worker and the state it shares with callers. Apart from the wake-up call, the running multi
// handle is used on the worker thread alone, so no lock is held during curl calls or while callers
// are resumed.
struct BoundedHTTPTransport::Engine : std::enable_shared_from_this<BoundedHTTPTransport::Engine> {
    Options options;
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<std::shared_ptr<Transfer>> incoming; // guarded by mutex
    bool stopping = false;                            // guarded by mutex
    std::vector<std::shared_ptr<Transfer>> active;    // worker thread only
    std::thread worker;

    explicit Engine(Options o) : options(o) {
        initialiseCurl();
        multi = curl_multi_init();
        if (!multi) std::abort();
    }
    // Runs after the worker has ended, by which time run() has taken every transfer off the multi
    // handle.
    ~Engine() { curl_multi_cleanup(multi); }

    void start() {
        // The thread holds a reference to the engine, so the engine cannot vanish under the loop;
        // stop() is needed to end both.
        worker = std::thread([self = this] { self->run(); });
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        // Cuts the current poll short; otherwise stopping could take until its time-out.
        curl_multi_wakeup(multi);
        if (worker.joinable()) worker.join();
    }

    void submit(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex);
            // Checked under the same lock with which run() takes the queue and the flag, so no
            // transfer can be queued after the worker's last look.
            if (!stopping) {
                incoming.push_back(std::move(transfer));
                transfer = nullptr;
            }
        }
        // Still set only if the queue refused it; the caller is then resumed here, outside the
        // lock.
        if (transfer) transfer->continuation->resumeThrowing(TaskCancelled());
        else wake();
    }

    void wake() { curl_multi_wakeup(multi); }

    // Prepares the easy handle on the worker thread. On failure the caller is told of a connection
    // error, and the Transfer's destructor frees what was allocated.
    bool configure(Transfer& t) {
        t.easy = curl_easy_init();
        if (!t.easy) return false;
        t.limit = options.maximumBytes;
        t.followRedirects = options.followRedirects;
        CURL* e = t.easy;
        const HTTPRequest& r = t.request;
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps curl from using signals for time-outs, which does not suit a process with several
        // threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.certificateAuthorities.empty())
            curl_easy_setopt(e, CURLOPT_CAINFO, options.certificateAuthorities.c_str());
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
        if (options.followRedirects) {
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
            // Holds redirects to the same two protocols, so that a server cannot send the client
            // on to another kind of address.
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        }
        // Keeps credentials from a user's .netrc file out of the requests.
        curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.requestTimeout.count()));
        // Caps the whole transfer, however steadily data arrives; the idle limit below works
        // alongside it.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.resourceTimeout.count()));
        // A slow server is fine as long as data keeps coming; one that goes quiet for the request
        // time-out is not (libcurl's low-speed limit would cut the first and spare the second).
        t.idleLimit = options.requestTimeout;
        // Starts the idle clock now; the default time point would make the transfer look idle at
        // the first progress call.
        t.lastData = std::chrono::steady_clock::now();
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        // Lets run() find the Transfer again from the bare handle in a completion message.
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);

        if (r.method == "HEAD") {
            // Tells curl not to wait for a body, which merely renaming the method would not do.
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.method == "GET" && r.body.empty()) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            // The explicit size lets the body contain zero bytes. A GET with a body also comes
            // this way and gets its method name back through CUSTOMREQUEST.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        // No "Expect: 100-continue" round trip for bodies.
        t.headers = curl_slist_append(t.headers, "Expect:");
        for (const auto& [name, value] : r.headers) {
            // Curl takes "Name:" as an order to remove a header; "Name;" is its form for sending
            // one with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.headers = curl_slist_append(t.headers, line.c_str());
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
        return true;
    }

    // Resumes the caller of a transfer that left the multi handle.
    static void finish(Transfer& t, CURLcode result) {
        auto& c = *t.continuation;
        // The order matters: an abort from a callback also reaches here as a curl error, so the
        // recorded cause is looked at before the result code. Cancellation wins even over a
        // completed reply.
        if (t.cancelled.load()) {
            c.resumeThrowing(TaskCancelled());
        } else if (t.sinkFailure) {
            c.resumeThrowing(t.sinkFailure);
        } else if (t.failure) {
            c.resumeThrowing(*t.failure);
        } else if (result == CURLE_OK) {
            // For a streamed request `data` is empty here, as the sink has already received the
            // body.
            if (t.status) c.resume(HTTPReply{*t.status, std::move(t.data), std::move(t.fields)});
            else c.resumeThrowing(noStatusError());
        } else if (result == CURLE_FILESIZE_EXCEEDED) {
            c.resumeThrowing(sizeError());
        } else if (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL) {
            c.resumeThrowing(notHTTPError());
        } else {
            c.resumeThrowing(connectionError());
        }
    }

    // Detaches the transfer before its caller is resumed, so no callback can reach the request or
    // the sink afterwards.
    void remove(const std::shared_ptr<Transfer>& t) {
        curl_multi_remove_handle(multi, t->easy);
        active.erase(std::find(active.begin(), active.end(), t));
    }

    // Each round takes in new transfers, drops cancelled ones, lets curl work, delivers completed
    // transfers and then sleeps until there is activity or a wake-up.
    void run() {
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> arrived;
            bool stop;
            {
                std::lock_guard lock(mutex);
                // Swapping keeps the lock short; configuring and resuming happen without it.
                arrived.swap(incoming);
                stop = stopping;
            }
            for (auto& t : arrived) {
                // A transfer cancelled while still queued ends here without touching the network.
                if (t->cancelled.load() || stop) {
                    t->continuation->resumeThrowing(TaskCancelled());
                } else if (!configure(*t) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                    t->continuation->resumeThrowing(connectionError());
                } else {
                    active.push_back(std::move(t));
                }
            }
            // Gathered in a separate list because remove() erases from `active`, which would upset
            // the iteration.
            std::vector<std::shared_ptr<Transfer>> ended;
            for (auto& t : active)
                if (stop || t->cancelled.load()) ended.push_back(t);
            for (auto& t : ended) {
                remove(t);
                t->continuation->resumeThrowing(TaskCancelled());
            }
            // Reached with the queue refused and all active transfers resumed, so no caller is
            // left suspended.
            if (stop) return;

            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
                // Read before remove(), because the message is no longer valid once its handle has
                // left the multi handle.
                CURLcode result = message->data.result;
                auto it = std::find_if(active.begin(), active.end(), [&](auto& t) { return t.get() == raw; });
                if (it == active.end()) continue;
                // Copies the reference, since remove() erases the list's own and finish() still
                // needs the transfer.
                std::shared_ptr<Transfer> t = *it;
                remove(t);
                finish(*t, result);
            }
            // Sleeps for at most a second. A wake-up sent just before this call is not lost: it
            // makes the poll return at once.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

BoundedHTTPTransport::BoundedHTTPTransport(std::int64_t maximumBytes)
    : BoundedHTTPTransport(Options{maximumBytes}) {}

BoundedHTTPTransport::BoundedHTTPTransport(Options options) {
    // A limit of zero or less is a programming error and ends the process instead of failing every
    // request.
    if (options.maximumBytes <= 0) {
        std::fputs("BoundedHTTPTransport: maximumBytes must be above 0\n", stderr);
        std::abort();
    }
    engine_ = std::make_shared<Engine>(options);
    engine_->start();
}

// Waits for the worker, which first resumes the requests still in progress with TaskCancelled.
BoundedHTTPTransport::~BoundedHTTPTransport() { engine_->stop(); }

Async<HTTPReply> BoundedHTTPTransport::send(HTTPRequest request) {
    HTTPReply reply = co_await run(std::move(request), nullptr);
    co_return reply;
}

Async<HTTPReply> BoundedHTTPTransport::stream(HTTPRequest request, HTTPBodySink sink) {
    // The sink lives in this coroutine's frame, which stays in place until run() is done, so
    // passing its address is enough.
    HTTPReply reply = co_await run(std::move(request), &sink);
    co_return reply;
}

// Bridges a coroutine to the worker: builds the shared Transfer, hooks up cancellation, then
// suspends until the worker resumes it.
Async<HTTPReply> BoundedHTTPTransport::run(HTTPRequest request, HTTPBodySink* sink) {
    auto transfer = std::make_shared<Transfer>();
    transfer->request = std::move(request);
    transfer->sink = sink;
    // The weak reference keeps a cancellation handler from prolonging the engine's life.
    std::weak_ptr<Engine> weakEngine = engine_;
    CancellationHandler onCancel([transfer, weakEngine] {
        // The flag is set before the wake-up, so the round that follows is sure to see it.
        transfer->cancelled.store(true);
        if (auto engine = weakEngine.lock()) engine->wake();
    });
    // Comes after the handler is in place: an earlier cancellation throws here, and a later one
    // sets the flag.
    checkCancellation();
    std::shared_ptr<Engine> engine = engine_;
    auto start = [&](Continuation<HTTPReply> continuation) {
        // Must precede submit(), since the worker may end the transfer at once and needs something
        // to resume.
        transfer->continuation = continuation;
        engine->submit(transfer);
    };
    HTTPReply reply = co_await suspendWith<HTTPReply>(start);
    co_return reply;
}

} // namespace TavikServices
