/*
 * Performs blocking HTTP requests over one libcurl easy handle, with redirects and retries. A call
 * enters execute, which loops over attempts; an attempt runs followRedirects, which calls
 * performOnce once per hop. While a hop runs, the header, body and progress callbacks share a
 * Transfer record on performOnce's stack and leave flags and a stored exception there, which
 * performOnce turns into a response or an exception. A mutex guards the handle for the whole call,
 * waits included. The provider reads the trust store once and shares it among its clients.
 */
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>

#include "applib/http/default_http_client.h"
#include "applib/network/user_agent.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/errors.h"

namespace app::daemon::network {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void removeHeaders(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& header) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return sameName(header.first, name); });
  });
}

void globalInit() {
  // The static local runs this block once per process, even when several threads create their
  // first client together.
  static const bool kInitialised = [] {
    const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    // OpenSSL, initialised by now, frees the state of a thread that ends only until its own exit
    // handler has run. Registered after that handler, this one runs before it: the pools whose
    // threads made requests end while OpenSSL can still free what they hold.
    std::atexit([] { quill::runtime::dispatchers::JoinProcessPools(); });
    return initialised;
  }();
  (void)kInitialised;
}

void defaultSleep(milliseconds wait, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is constantly false, so a spurious wake-up cannot shorten the wait: it ends when
  // the time is up or the stop token fires.
  wake.wait_for(lock, stop, wait, [] { return false; });
  if (stop.stop_requested()) throw quill::runtime::CancellationException("HTTP request was cancelled");
}

int64_t defaultJitter() {
  // One engine per thread, so clients on different threads draw numbers without a lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, 499)(engine);
}

// Scheme, host and port of a URL, the port made explicit.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Owns a parsed libcurl URL handle. Copying is deleted because two owners would free the same
// handle.
class Url {
 public:
  explicit Url(const std::string& text) : handle_(curl_url()) {
    if (!handle_ || curl_url_set(handle_, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
      // A constructor that throws gets no destructor call, so the handle is freed here;
      // curl_url_cleanup accepts null.
      curl_url_cleanup(handle_);
      throw quill::util::IllegalArgumentException("Invalid URL '" + text + "'");
    }
  }
  Url(const Url&) = delete;
  ~Url() { curl_url_cleanup(handle_); }

  // A redirect's Location resolved against this URL.
  std::string resolve(const std::string& location) const {
    CURLU* copy = curl_url_dup(handle_);
    const bool ok = curl_url_set(copy, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    std::string text = ok ? part(copy, CURLUPART_URL, 0) : std::string();
    curl_url_cleanup(copy);
    if (!ok) throw HttpRedirectException("Invalid redirect location '" + location + "'");
    return text;
  }
  Origin origin() const {
    return {part(handle_, CURLUPART_SCHEME, 0), part(handle_, CURLUPART_HOST, 0),
            part(handle_, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  }

 private:
  static std::string part(CURLU* url, CURLUPart which, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return {};
    std::string out(text);
    // libcurl allocated the text, so it is copied first and then released with curl_free.
    curl_free(text);
    // Scheme and host ignore letter case, so they are lowered for the comparison of origins. A
    // whole URL keeps its case, since paths depend on it.
    for (char& c : out) c = static_cast<char>(which == CURLUPART_SCHEME || which == CURLUPART_HOST ? std::tolower(c) : c);
    return out;
  }
  CURLU* handle_;
};

// Keeps its easy handle from request to request, so that live connections can be reused by later
// hops, retries and calls. Every use of the handle happens under mutex_.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(HttpClientSettings settings, std::shared_ptr<app::network::TrustManager> trust)
      : settings_(std::move(settings)), trust_(std::move(trust)) {
    globalInit();
    // Filling in the defaults here lets execute call sleep and jitter without testing them.
    if (!settings_.sleep) settings_.sleep = defaultSleep;
    if (!settings_.jitter) settings_.jitter = defaultJitter;
    handle_ = curl_easy_init();
    if (!handle_) throw HttpConnectionException("Cannot create an HTTP client");
  }
  ~CurlHttpClient() override { close(); }

  void close() override {
    // Waits for a running execute to finish, including its pauses between retries. The exchange
    // leaves null behind, so a second close, such as the destructor's, does nothing.
    std::lock_guard lock(mutex_);
    if (handle_) curl_easy_cleanup(std::exchange(handle_, nullptr));
  }

  HttpResponse execute(const HttpRequest& request, std::stop_token stop) override {
    std::lock_guard lock(mutex_);  // one transfer at a time on the client's connections
    if (!handle_) throw quill::util::IllegalStateException("HTTP client is closed");
    // With maxRetries at 3, retry takes the values 0 to 3, which makes at most four attempts.
    for (int retry = 0;; ++retry) {
      const bool retriesLeft = retry < settings_.maxRetries;
      std::optional<std::string> retryAfter;
      // Cleared for each attempt and set once the sink accepts a body. Bytes already handed to the
      // sink cannot be taken back, so such an attempt is final whether it answers or fails.
      bool streamed = false;
      try {
        HttpResponse response = followRedirects(request, stop, streamed);
        if (streamed || !retriesLeft || !retriesAnswer(response)) return response;
        retryAfter = response.header("Retry-After");
      } catch (const quill::runtime::CancellationException&) {
        // Caught ahead of the general handler so that a custom retryOnFailure is never asked about
        // a cancellation.
        throw;
      } catch (...) {
        if (streamed || !retriesLeft || !retriesFailure(std::current_exception())) throw;
      }
      // Outside the try block, so a cancellation during the wait leaves execute directly. The
      // retry number is 1-based here, and after a failure without an answer retryAfter is empty.
      settings_.sleep(retryDelay(settings_, retry + 1, retryAfter, settings_.jitter()), stop);
    }
  }

 private:
  bool retriesAnswer(const HttpResponse& response) const {
    // A custom rule replaces the 5xx default instead of adding to it.
    if (settings_.retryOnResponse) return settings_.retryOnResponse(response);
    return response.status >= 500 && response.status <= 599;
  }
  bool retriesFailure(const std::exception_ptr& failure) const {
    if (settings_.retryOnFailure) return settings_.retryOnFailure(failure);
    // The time-out and redirect exceptions are declared beside HttpConnectionException, not below
    // it, so by default they end the call.
    return quill::util::FindCause<HttpConnectionException>(failure) != nullptr;
  }

  // Runs one attempt, following redirects itself so that headers, method and body can be adjusted
  // between hops.
  HttpResponse followRedirects(const HttpRequest& request, const std::stop_token& stop, bool& streamed) {
    const auto limit = request.timeout ? request.timeout : settings_.requestTimeout;
    // Computed anew for each attempt and shared by its hops. Retry waits do not count against it.
    const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();  // max: none
    // Redirects change these copies, so a retry starts again from the caller's original request.
    std::string method = request.method;
    std::string url = request.url;
    std::string body = request.body;
    Headers headers = request.headers;
    if (!findHeader(headers, "User-Agent")) headers.emplace_back("User-Agent", settings_.userAgent);
    for (int hop = 0;; ++hop) {
      HttpResponse response = performOnce(method, url, headers, body, deadline, stop, request.sink.get(), streamed);
      const auto location = response.header("Location");
      const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                            response.status == 307 || response.status == 308;
      if (!redirect || !location) return response;
      // hop counts the redirects already followed: a limit of 20 permits 21 requests, and a
      // redirect in the 21st answer throws.
      if (hop >= settings_.maxRedirects) throw HttpRedirectException("Too many redirects from " + request.url);
      const Url current(url);
      const std::string next = current.resolve(*location);
      const Url target(next);
      const Origin from = current.origin();
      const Origin to = target.origin();
      if (to.scheme != "http" && to.scheme != "https") {
        throw HttpRedirectException("Refusing to follow a redirect to " + next);
      }
      if (from.scheme == "https" && to.scheme != "https") {
        throw HttpRedirectException("Refusing to follow a redirect from https to " + next);
      }
      // Removed from the copy that later hops use, so the credentials stay off even if a further
      // redirect returns to the first origin.
      if (!(from == to)) removeHeaders(headers, {"Authorization", "Cookie", "Proxy-Authorization"});
      // A POST answered with 302 continues as a GET without its body, while a PUT answered with
      // 302 keeps both. 307 and 308 resend method and body unchanged.
      if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
        removeHeaders(headers, {"Content-Type", "Content-Length"});
      }
      url = next;
    }
  }

  // State of one hop, reached by the callbacks through libcurl's user pointer. It lives on
  // performOnce's stack, while stop, sink and streamed point to objects that belong to its
  // callers.
  struct Transfer {
    HttpResponse response;
    const std::stop_token* stop = nullptr;
    CURL* curl = nullptr;
    BodySink* sink = nullptr;
    bool streaming = false;  // this answer's body goes to the sink
    bool* streamed = nullptr;
    bool bodyCut = false;     // the kept body reached its limit and the rest was not read
    std::optional<milliseconds> socketTimeout;
    // Starts when the hop does, so a silent wait for the first byte counts towards the socket
    // time-out too.
    Clock::time_point lastData = Clock::now();
    curl_off_t received = 0;
    bool stalled = false;     // no data for longer than the socket time-out
    std::exception_ptr failure;  // thrown by the sink, rethrown once curl has returned
  };

  // Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR. Exceptions
  // must not pass through libcurl's C code, so the sink's is stored for performOnce.
  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view bytes(data, size * count);
    if (transfer.streaming) {
      try {
        transfer.sink->onData(bytes, *transfer.stop);
      } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
      }
      return bytes.size();
    }
    if (transfer.sink) {
      // The inner min keeps the unsigned subtraction from wrapping when the body is at its limit.
      // With a limit of 65536 and 65000 bytes kept, room is 536: a chunk of 1000 adds 536 bytes
      // and ends the transfer.
      const size_t room = transfer.sink->keptBodyLimit() - std::min(transfer.sink->keptBodyLimit(), transfer.response.body.size());
      transfer.response.body.append(bytes.substr(0, room));
      if (bytes.size() > room) {
        // Tells performOnce that the write error that follows was intended and the shortened
        // answer counts as a success.
        transfer.bodyCut = true;
        return 0;
      }
      return bytes.size();
    }
    transfer.response.body.append(bytes);
    return bytes.size();
  }

  // The end of an answer's header block: a final answer that is no followed redirect may go to the sink.
  static bool onHeadersEnd(Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx answers have no body to offer, and without a sink the response keeps the body.
    if (!transfer.sink || status < 200) return true;
    try {
      transfer.streaming = transfer.sink->onHeaders(static_cast<int>(status), transfer.response.headers, *transfer.stop);
    } catch (...) {
      transfer.failure = std::current_exception();
      return false;
    }
    // Reaches execute's flag and is never reset here, so it survives later hops of the same
    // attempt.
    if (transfer.streaming) *transfer.streamed = true;
    return true;
  }

  // libcurl passes one header line per call. A status line starts a fresh set of headers, and the
  // empty line that closes the block is where the sink decides.
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    // Header bytes restart the stall clock here, as body bytes do in onProgress.
    transfer.lastData = Clock::now();
    auto& headers = transfer.response.headers;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (!onHeadersEnd(transfer)) return 0;
    } else if (line.starts_with("HTTP/")) {
      headers.clear();  // a new answer (after an interim 1xx)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  // Also the socket time-out: curl's own low-speed check averages over several seconds.
  static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    // libcurl calls this about once a second even when nothing arrives, which bounds how long a
    // stop request goes unnoticed. A nonzero return aborts the transfer.
    if (transfer.stop->stop_requested()) return 1;
    const auto now = Clock::now();
    if (received != transfer.received) {
      transfer.received = received;
      transfer.lastData = now;
    } else if (transfer.socketTimeout && now - transfer.lastData > *transfer.socketTimeout) {
      // Sets this abort apart from a cancellation, since libcurl reports the same code for both.
      transfer.stalled = true;
      return 1;
    }
    return 0;
  }

  static CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    auto* store = static_cast<X509_STORE*>(user);
    // The set1 form takes a reference of its own, so freeing the connection's context leaves the
    // shared store alive for other connections.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
  }

  // Sends one request and returns its answer whatever the status; failures leave as exceptions.
  // The caller must hold mutex_.
  HttpResponse performOnce(const std::string& method, const std::string& url, const Headers& headers,
                           const std::string& body, Clock::time_point deadline,
                           const std::stop_token& stop, BodySink* sink, bool& streamed) {
    if (stop.stop_requested()) throw quill::runtime::CancellationException("HTTP request was cancelled");
    const bool limited = deadline != Clock::time_point::max();
    const auto remaining = limited ? std::chrono::duration_cast<milliseconds>(deadline - Clock::now()) : milliseconds::zero();
    // A hop that finds the deadline already passed fails without contacting the server.
    if (limited && remaining <= milliseconds::zero()) throw HttpRequestTimeoutException(timeoutText(url));

    CURL* curl = handle_;
    // Clears the previous request's options but keeps live connections. Every option therefore has
    // to be set again below.
    curl_easy_reset(curl);
    Transfer transfer;
    transfer.stop = &stop;
    transfer.curl = curl;
    transfer.sink = sink;
    transfer.streamed = &streamed;
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // followRedirects must see each redirect itself, or its checks and header removal would be
    // bypassed.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which is needed in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
    // libcurl reads 0 as no limit, so the value is held at 1 ms or more.
    if (limited) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, remaining.count())));
    transfer.socketTimeout = settings_.socketTimeout;
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, settings_.maxConnectionsPerHost);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlHttpClient::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlHttpClient::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // Without this libcurl never calls onProgress, and both cancellation and the socket time-out
    // would stop working.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlHttpClient::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (trust_) {
      // The store replaces the context's own, so libcurl need not load its bundle for each connection.
      curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &CurlHttpClient::onSslContext);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, trust_->store());
    }
    if (method == "HEAD") {
      // Besides sending HEAD, this tells libcurl not to wait for a body.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      // An explicit size lets the body contain zero bytes and gives an empty POST a length of 0.
      // libcurl does not copy the POSTFIELDS data, so body has to outlive the transfer.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != "GET" && method != "HEAD" && method != "POST") {
      // Replaces just the method word: a PUT is sent the way libcurl sends a POST, under the name
      // PUT.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    }
    // An empty "Expect:" suppresses libcurl's own "Expect: 100-continue", which could delay larger
    // bodies while it waits for the server.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : headers) {
      // "Name;" sends a header whose value is empty.
      list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    const CURLcode code = curl_easy_perform(curl);
    // The handle outlives the list, so it is detached before the list is freed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    // The order matters: libcurl reports a sink's exception and a stall as generic callback
    // errors, and throwFailure would take the stall for a cancellation.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.stalled) throw SocketTimeoutException("Socket timeout has expired [url=" + url + "]");
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.bodyCut)) {
      throwFailure(curl, code, error, url, stop);
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    transfer.response.url = url;
    return std::move(transfer.response);
  }

  static std::string timeoutText(const std::string& url) { return "Request timeout has expired [url=" + url + "]"; }

  // Maps a libcurl code to an exception type, which in turn decides whether the default rule
  // retries.
  [[noreturn]] static void throwFailure(CURL* curl, CURLcode code, const char* error, const std::string& url,
                                        const std::stop_token& stop) {
    const std::string detail = *error ? error : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested()) {
      throw quill::runtime::CancellationException("HTTP request was cancelled");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // One libcurl code covers both time limits. A recorded connect time of zero selects the
      // connect time-out.
      curl_off_t connected = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) throw ConnectTimeoutException("Connect timeout has expired [url=" + url + "]: " + detail);
      throw HttpRequestTimeoutException(timeoutText(url));
    }
    throw HttpConnectionException("Request to " + url + " failed: " + detail);
  }

  HttpClientSettings settings_;
  std::shared_ptr<app::network::TrustManager> trust_;  // none: libcurl's own default trust
  std::mutex mutex_;
  CURL* handle_ = nullptr;
};

}  // namespace

milliseconds retryDelay(const HttpClientSettings& settings, int retry, const std::optional<std::string>& retryAfter,
                        int64_t jitter) {
  const double grown = static_cast<double>(settings.baseRetryDelay.count()) * std::pow(settings.backoffFactor, retry - 1);
  // Capped while still a double, because a large retry number could exceed int64_t: retry 40 grows
  // to about 2.7e14 ms and becomes 10000.
  const auto capped = static_cast<int64_t>(std::min(grown, static_cast<double>(settings.maxRetryDelay.count())));
  milliseconds wait(capped + jitter);
  if (retryAfter && !retryAfter->empty() &&
      retryAfter->find_first_not_of("0123456789") == std::string::npos && retryAfter->size() <= 9) {
    // Digits alone pass the test above, so "1.5", "-3" and dates are ignored, and nine digits
    // cannot overflow. The server's wait is not held to maxRetryDelay: "20" gives 20000 ms.
    wait = std::max<milliseconds>(wait, std::chrono::seconds(std::stoll(*retryAfter)));
  }
  return wait;
}

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClientSettings settings) {
  // Read in a statement of its own, before settings is moved from.
  auto trust = app::network::getTrustManagerWithOsCerts(settings.trust);
  return makeCurlHttpClient(std::move(settings), std::move(trust));
}

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClientSettings settings, std::shared_ptr<app::network::TrustManager> trust) {
  return std::make_unique<CurlHttpClient>(std::move(settings), std::move(trust));
}

const std::shared_ptr<app::network::TrustManager>& DefaultHttpClientProvider::trust() {
  // Concurrent first callers wait for a single read. If it throws, the flag stays unset and the
  // next call tries again.
  std::call_once(trustRead_, [this] { trust_ = app::network::getTrustManagerWithOsCerts(settings_.trust); });
  return trust_;
}

std::unique_ptr<HttpClient> DefaultHttpClientProvider::httpClient() { return makeCurlHttpClient(settings_, trust()); }

HttpClientSettings DefaultHttpClientProvider::defaultSettings(const std::string& daemonVersion) {
  HttpClientSettings settings;
  // The user agent text is made once per provider from the daemon's version.
  settings.userAgent = app::network::http::userAgentString("Velmora Daemon / " + daemonVersion);
  return settings;
}

DefaultHttpClientProvider::DefaultHttpClientProvider(std::string daemonVersion)
    : settings_(defaultSettings(daemonVersion)) {}

std::unique_ptr<HttpClient> DefaultHttpClientProvider::httpClient(
    const std::function<void(HttpClientSettings&)>& configure) {
  // configure works on a copy, so the provider's settings stay as they are. The shared store is
  // passed on regardless, so trust sources changed in the copy are not read.
  HttpClientSettings settings = settings_;
  configure(settings);
  return makeCurlHttpClient(std::move(settings), trust());
}

}  // namespace app::daemon::network
