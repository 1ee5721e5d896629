/*
 * Runs HTTP requests through libcurl, blocking or on a thread of its own. Both clients check the
 * certificate and headers when built and each request before it starts, then let a Transfer set up
 * an easy handle, collect the answer through curl's callbacks and turn the end into a Response or
 * an error. Client does this on the caller's thread with pooled handles. AsyncClient passes
 * requests and cancellations to its thread through queues under a mutex, and that thread alone
 * drives the multi handle while it runs.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace rovuvirod::desktop::http {
namespace {

using common::ErrorKind;
using common::fail;

// Both build functions come through here by way of check_options, so libcurl is set up once before
// the first handle is made.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). No byte outside
  // the letters lands in that range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Shows that a first certificate can be read from the text, so that bad input fails at build and
// not at the first handshake. The BIO reads the string's own memory, without a copy.
common::Status check_root(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail(ErrorKind::resource_exhausted, "invalid root certificate: out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) {
    char text[256] = "no certificate block";
    if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
    // OpenSSL's error queue belongs to the thread; what stays in it could be taken for the cause
    // of a later failure.
    ERR_clear_error();
    return fail(ErrorKind::invalid_argument, std::string("invalid root certificate: ") + text);
  }
  X509_free(cert);
  return {};
}

common::Status check_header(const Header& h) {
  if (!valid_header_name(h.name)) return fail(ErrorKind::invalid_argument, "invalid HTTP header name");
  // The value itself stays out of the message: it may be a secret.
  if (!valid_header_value(h.value))
    return fail(ErrorKind::invalid_argument, fmt::format("failed to parse header value of {}", h.name));
  return {};
}

// Codes not listed become io, among them the write error that follows when on_body returns false.
ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::unavailable;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ErrorKind::permission_denied;
    default:
      return ErrorKind::io;
  }
}

// One transfer: the easy handle's options and what it collects.
struct Transfer {
  // Borrowed: the destructor leaves it alone, and the client that set it returns it to the pool or
  // cleans it up.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Request request;
  Response response;
  std::size_t max_body = 0;
  bool too_large = false;
  // curl writes here through a pointer, as it does to the whole object, so a Transfer must stay at
  // one address from configure until its handle is finished with.
  char error[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }

  // curl takes any return other than n as a write error and ends the transfer.
  static size_t on_body(char* data, size_t, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->request.on_body) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      return t->request.on_body(static_cast<int>(status), std::string_view(data, n)) ? n : 0;
    }
    // A body of exactly max_body bytes still passes. With the default of 67108864, 67108000 bytes
    // held and a piece of 1000 end the transfer.
    if (t->response.body.size() + n > t->max_body) {
      // curl reports only a write error, so this flag lets finish name the real cause.
      t->too_large = true;
      return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
  }

  // curl calls this once for each complete header line. "Retry-After:  5 " is stored as the pair
  // "Retry-After" and "5".
  static size_t on_header(char* data, size_t, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->response.headers.clear();  // a new answer (after 1xx or a redirect)
      return n;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped. Beyond 256 headers the
    // rest are dropped and the transfer goes on.
    if (colon == std::string_view::npos || t->response.headers.size() >= 256) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
  }

  // Sets every option of this request on `easy` (reset before).
  void configure(const ClientOptions& options) {
    // A pooled handle still points into the Transfer that used it last. The reset drops those
    // options but keeps the open connections.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Without this, curl may use signals for timeouts, which does not suit a program with many
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // loopback only: never through a proxy
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
    // A redirect comes back to the caller as an ordinary 3xx answer, so the default headers go to
    // no other host.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_blob root{const_cast<char*>(options.trusted_root_pem.data()), options.trusted_root_pem.size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &root);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);  // no system roots: the given one only
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    // The request's own limit wins over the client's. Zero would mean no limit to curl, so a limit
    // of 0 ms is sent as 1 ms.
    if (const auto limit = request.timeout ? request.timeout : options.timeout)
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit->count(), 1)));
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // This changes only the method's name; POSTFIELDS is what makes curl send a body. The size
      // is given so that zero bytes do not cut the body short, and curl reads it from request.body
      // without copying.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    // An empty Expect header stops curl from asking for "100 Continue" and waiting for it before
    // it sends a larger body.
    header_list = curl_slist_append(header_list, "Expect:");
    for (const std::vector<Header>* list :
         std::initializer_list<const std::vector<Header>*>{&options.default_headers, &request.headers})
      for (const Header& h : *list)
        header_list = curl_slist_append(header_list, (h.name + ": " + h.value).c_str());
    // curl keeps the pointer and does not copy the list, so it is freed only with the Transfer.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  }

  // Any HTTP status is a success here, a 500 too. Call it once, while the handle is still this
  // transfer's own: it reads the status from the handle and moves the response out.
  common::Result<Response> finish(CURLcode code) {
    if (too_large) return fail(ErrorKind::resource_exhausted, "the answer's body is larger than allowed");
    if (code != CURLE_OK) {
      std::string message = curl_easy_strerror(code);
      if (error[0]) message += std::string(": ") + error;
      return fail(classify(code),
                  fmt::format("error sending request for url ({}): {}", request.url, message));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return std::move(response);
  }
};

common::Status check_request(const Request& r) {
  for (const Header& h : r.headers) ROVU_TRY(check_header(h));
  // all_of is true for an empty string, hence the separate test. A space or line break in the
  // method would alter the request line.
  if (r.method.empty() ||
      !std::all_of(r.method.begin(), r.method.end(), [](char c) { return token_char(c); }))
    return fail(ErrorKind::invalid_argument, "invalid HTTP method");
  return {};
}

common::Status check_options(const ClientOptions& o) {
  global_init();
  ROVU_TRY(check_root(o.trusted_root_pem));
  for (const Header& h : o.default_headers) ROVU_TRY(check_header(h));
  return {};
}

}  // namespace

// A line break would let a value start another header. An accented letter in UTF-8 passes the
// first test and fails the second. An empty value passes.
bool valid_header_value(std::string_view value) {
  return std::all_of(
             value.begin(), value.end(),
             [](char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f); }) &&
         std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// --- Client -------------------------------------------------------------------------

struct Client::Impl {
  ClientOptions options;
  std::mutex mutex;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* e : idle) curl_easy_cleanup(e);
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // Takes the handle used last, whose connection is the likeliest to be still open.
        CURL* e = idle.back();
        idle.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* e) {
    std::lock_guard lock(mutex);
    // This caps the idle handles, not the sends: with 20 at once, up to 16 handles stay and the
    // others close with their connections.
    if (idle.size() < 16)
      idle.push_back(e);
    else
      curl_easy_cleanup(e);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

common::Result<std::shared_ptr<Client>> Client::build(ClientOptions options) {
  ROVU_TRY(check_options(options));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

common::Result<Response> Client::send(const Request& request) {
  // Comes before take, so a refused request never holds a handle.
  ROVU_TRY(check_request(request));
  Transfer t;
  t.easy = impl_->take();
  if (!t.easy) return fail(ErrorKind::resource_exhausted, "curl_easy_init failed");
  t.request = request;
  t.max_body = impl_->options.max_body;
  t.configure(impl_->options);
  const CURLcode code = curl_easy_perform(t.easy);
  // Must come before give_back, after which another thread may reset the handle.
  auto result = t.finish(code);
  impl_->give_back(t.easy);
  return result;
}

// --- AsyncClient --------------------------------------------------------------------

struct AsyncClient::Impl {
  // The transfer is held by pointer so that a Running can move between containers while curl's
  // pointers stay valid.
  struct Running {
    std::unique_ptr<Transfer> transfer;
    Done done;
  };

  ClientOptions options;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::pair<uint64_t, Running>> queued;
  // Ids that were no longer queued when cancelled; the thread ends them in its next round.
  std::vector<uint64_t> cancels;
  bool stopping = false;
  // Raised before use, so the first id is 1 and 0 stays free for a refused request.
  uint64_t next_id = 0;
  std::map<uint64_t, Running> running;  // the thread's own
  std::thread thread;

  // Each round takes the queues under the lock and works on them without it, so a callback may
  // call start or cancel.
  void run() {
    for (;;) {
      std::deque<std::pair<uint64_t, Running>> add;
      std::vector<uint64_t> cancel;
      bool stop;
      {
        std::lock_guard lock(mutex);
        add.swap(queued);
        cancel.swap(cancels);
        stop = stopping;
      }
      // Runs even when stopping, so that requests taken in the last round are in the map and get
      // their callback below.
      for (auto& [id, r] : add) {
        r.transfer->easy = curl_easy_init();
        if (!r.transfer->easy) {
          r.done(fail(ErrorKind::resource_exhausted, "curl_easy_init failed"));
          continue;
        }
        r.transfer->configure(options);
        // The handle carries the id, by which the end of the transfer finds its entry again.
        curl_easy_setopt(r.transfer->easy, CURLOPT_PRIVATE,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
        curl_multi_add_handle(multi, r.transfer->easy);
        running.emplace(id, std::move(r));
      }
      for (uint64_t id : cancel) end(id, fail(ErrorKind::cancelled, "the request was cancelled"));
      if (stop) {
        while (!running.empty())
          end(running.begin()->first, fail(ErrorKind::cancelled, "the client is gone"));
        return;
      }
      int active = 0;
      curl_multi_perform(multi, &active);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
        const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(priv));
        auto it = running.find(id);
        if (it == running.end()) continue;
        // Copied out first, because removing the handle in end makes the message invalid.
        const CURLcode code = m->data.result;
        end(id, it->second.transfer->finish(code));
      }
      // Sleeps until there is traffic, a wakeup or one second has passed. A wakeup sent before the
      // poll makes it return at once, so no new request is missed.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Taking the entry out of the map first makes the callback run once: a cancel that comes after
  // the end finds nothing. The handle goes before the Transfer it points into, and done runs last.
  void end(uint64_t id, common::Result<Response> outcome) {
    auto it = running.find(id);
    if (it == running.end()) return;
    Running r = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi, r.transfer->easy);
    curl_easy_cleanup(r.transfer->easy);
    r.transfer->easy = nullptr;
    r.done(std::move(outcome));
  }
};

AsyncClient::AsyncClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run inside a done callback, since the join would wait for its own thread. The multi
// handle goes last, once the thread has removed its transfers.
AsyncClient::~AsyncClient() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  for (auto& [id, r] : impl_->queued) r.done(fail(ErrorKind::cancelled, "the client is gone"));
  curl_multi_cleanup(impl_->multi);
}

common::Result<std::shared_ptr<AsyncClient>> AsyncClient::build(ClientOptions options) {
  ROVU_TRY(check_options(options));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->multi = curl_multi_init();
  if (!impl->multi) return fail(ErrorKind::resource_exhausted, "curl_multi_init failed");
  // The Impl keeps its heap address when the pointer moves into the client, so the thread may hold
  // it.
  Impl* raw = impl.get();
  try {
    raw->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    // Impl has no destructor to do this.
    curl_multi_cleanup(raw->multi);
    return fail(ErrorKind::resource_exhausted, std::string("http client thread: ") + e.what());
  }
  return std::shared_ptr<AsyncClient>(new AsyncClient(std::move(impl)));
}

uint64_t AsyncClient::start(Request request, Done done) {
  if (auto checked = check_request(request); !checked) {
    // A refused request gets its callback here, on the caller's thread, before start returns.
    done(std::unexpected(checked.error()));
    return 0;
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->max_body = impl_->options.max_body;
  uint64_t id;
  {
    std::lock_guard lock(impl_->mutex);
    id = ++impl_->next_id;
    impl_->queued.emplace_back(id, Impl::Running{std::move(transfer), std::move(done)});
  }
  curl_multi_wakeup(impl_->multi);
  return id;
}

// A request still queued is taken out and its callback runs on this thread. Any other id goes to
// the client's thread, where one that has ended already is passed over.
void AsyncClient::cancel(uint64_t id) {
  std::optional<Impl::Running> unstarted;
  {
    std::lock_guard lock(impl_->mutex);
    auto q =
        std::find_if(impl_->queued.begin(), impl_->queued.end(), [id](auto& e) { return e.first == id; });
    if (q == impl_->queued.end()) {
      impl_->cancels.push_back(id);
    } else {
      unstarted = std::move(q->second);
      impl_->queued.erase(q);
    }
  }
  // Outside the lock: the callback may start another request.
  if (unstarted)
    unstarted->done(fail(ErrorKind::cancelled, "the request was cancelled"));
  else
    curl_multi_wakeup(impl_->multi);
}

}  // namespace rovuvirod::desktop::http
