// The media scheme's tasks: each request a coroutine on a strand of the
// scheme's task pool, the controller reached with the asynchronous client,
// files opened by the opener and served on the blocking pool, and the load
// registry that cancels tasks by the page's load id.
#include <fmt/format.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "controller_client.h"
#include "http_client.h"
#include "protocol.h"
#include "protocol/file_opener.h"
#include "protocol/path_cache.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::protocol {
namespace {

using Json = nlohmann::json;
using Strand = asio::strand<asio::thread_pool::executor_type>;
// A value or the reason a target could not be resolved. Such failures travel as values; an
// exception out of a task means a cancellation or an unexpected fault, which respond_when_done
// tells apart.
template <class T>
using Resolved = common::Expected<T, MediaResolveError>;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::protocol";
// How many cancelled load ids are remembered. With 1024 held, the next new one pushes out the
// oldest, and a later request under that oldest id is served again.
constexpr std::size_t kMaxCancelled = 1024;
// 16 * 1,048,576 = 16,777,216 bytes, the longest controller reply that is parsed.
constexpr std::size_t kMaxReply = 16u << 20;

// Throws what Asio itself throws for a cancelled operation, so that is_aborted knows a
// cancellation found by hand from any other failure.
[[noreturn]] void throw_aborted() {
  throw std::system_error(asio::error::operation_aborted);
}

// Needs a non-null pointer, since rethrowing a null one is undefined; respond_when_done tests for
// null first.
bool is_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A request header the scheme reads: the first of that name in any case,
// absent when its value is not visible ASCII.
std::optional<std::string> request_header(const SchemeRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) same = std::tolower(k[i]) == std::tolower(name[i]);
    // The first header of the name settles it: when its value is refused, a second one of the same
    // name is not tried.
    if (same) return visible_ascii(v) ? std::optional<std::string>(v) : std::nullopt;
  }
  return std::nullopt;
}

// Reason and status mean something for the controller kind alone; error_into_response_parts
// ignores both for the others, so their callers leave the defaults.
MediaResolveError resolve_error(MediaResolveError::Kind kind, std::string message,
                                std::optional<std::string> reason = std::nullopt, uint16_t status = 0) {
  return MediaResolveError{kind, std::move(message), std::move(reason), status};
}

// One request of the asynchronous client as an operation: cancelling the
// operation cancels the request.
template <class Token>
auto async_send(std::shared_ptr<http::AsyncClient> client, http::Request request, Token&& token) {
  return asio::async_initiate<Token, void(common::Result<http::Response>)>(
      [](auto handler, std::shared_ptr<http::AsyncClient> c, http::Request r) {
        using Handler = decltype(handler);
        // Slot and executor are read before the handler is moved into the shared cell; afterwards
        // `handler` is a moved-from object.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // The handler can only be moved, while the callback must be able to be copied, so both
        // share one cell that holds the handler until it is used.
        auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
        const uint64_t id = c->start(std::move(r), [pending, ex](common::Result<http::Response> outcome) {
          // Posted to the handler's executor, so the coroutine resumes on its own strand whichever
          // thread the client calls back on.
          asio::post(ex, [pending, outcome = std::move(outcome)]() mutable {
            if (!*pending) return;
            // Moved out and the cell emptied before the call: the handler runs once, and the cell
            // does not keep the resumed coroutine's handler.
            Handler h = std::move(**pending);
            pending->reset();
            std::move(h)(std::move(outcome));
          });
        });
        // Weak, so that a cancellation handler left in the slot does not prolong the client's
        // life. The slot can be set only after the start, which gives the id to cancel by.
        std::weak_ptr<http::AsyncClient> weak = c;
        if (slot.is_connected())
          slot.assign([weak, id](asio::cancellation_type) {
            if (auto alive = weak.lock()) alive->cancel(id);
          });
      },
      token, std::move(client), std::move(request));
}

// A file opened by the opener as an operation, completing on the caller's
// executor. Cancelling it completes it at once with operation_aborted; the
// open goes on alone and its file is closed when it comes.
template <class Token>
auto async_open(FileOpener& opener, std::filesystem::path path, Token&& token) {
  using Opened = common::Result<platform::file::File>;
  // The leading error code makes use_awaitable throw when it is set, which is how a cancellation
  // leaves the coroutine. A failed open comes with a clear code and its error inside Opened, so it
  // is returned and not thrown.
  return asio::async_initiate<Token, void(asio::error_code, Opened)>(
      [](auto handler, FileOpener* o, std::filesystem::path p) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
        // Both ends of the race, the opener's callback and the cancellation, come through here.
        // Each posts to the coroutine's strand, so the test and reset of the cell cannot overlap:
        // the first completes the operation, the second finds the cell empty and drops its
        // outcome, closing a file that came late.
        auto finish = [ex](std::shared_ptr<std::optional<Handler>> held, asio::error_code ec,
                           Opened outcome) {
          asio::post(ex, [held = std::move(held), ec, outcome = std::move(outcome)]() mutable {
            if (!held || !*held) return;
            Handler h = std::move(**held);
            held->reset();
            std::move(h)(ec, std::move(outcome));
          });
        };
        if (slot.is_connected()) {
          // Weak, since the cell owns the coroutine's handler and a slot holding it would keep
          // that alive. When the cell is already gone, lock() gives null and finish does nothing.
          std::weak_ptr<std::optional<Handler>> weak = pending;
          slot.assign([weak, finish](asio::cancellation_type) {
            finish(weak.lock(), asio::error::operation_aborted,
                   common::fail(common::ErrorKind::cancelled, "cancelled"));
          });
        }
        // A refused open calls back at once, inside this call; finish only posts, so the coroutine
        // is not resumed while it is still being suspended.
        o->open(std::move(p), [pending, finish](Opened outcome) { finish(pending, {}, std::move(outcome)); });
      },
      token, &opener, std::move(path));
}

// Registers the running tasks of each load id and cancels them.
struct LoadRegistry {
  struct Abort {
    // Holds the task's own strand: a cancellation signal may not be emitted while the task uses
    // its slot, so cancel() posts the emission there.
    explicit Abort(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal;
  };
  struct Registration {
    // Tells registrations under one load id apart. Numbers are drawn from last_token under the
    // mutex, beginning at 1, and not reused.
    uint64_t token;
    std::shared_ptr<Abort> abort;                // a task on the scheme's runtime
    std::shared_ptr<std::atomic<bool>> stopped;  // or blocking work that watches a flag
  };

  // Guards all the fields below. It is not recursive, so no live LoadGuard may be destroyed while
  // it is held.
  mutable std::mutex mutex;
  std::map<std::string, std::vector<Registration>, std::less<>> loads;
  uint64_t last_token = 0;
  // The set answers lookups and the deque keeps the order of arrival for eviction; an id is in
  // both or in neither.
  std::set<std::string, std::less<>> cancelled_ids;
  std::deque<std::string> cancelled_order;

  void unregister(const std::string& id, uint64_t token) {
    std::lock_guard lock(mutex);
    auto it = loads.find(id);
    // The usual case after cancel(), which has already taken the whole entry out; the guard of
    // each stopped task then finds nothing to remove.
    if (it == loads.end()) return;
    std::erase_if(it->second, [token](const Registration& r) { return r.token == token; });
    // Entries are not left empty. With tokens 1 and 2 under an id, removing 2 leaves 1; removing 1
    // then drops the id from the map.
    if (it->second.empty()) loads.erase(it);
  }

  // Takes the running registrations and remembers the id under one lock. A request therefore
  // either registered before and is stopped here, or comes after and is refused by spawn_request.
  // An id with nothing running is remembered too, for requests that arrive late.
  void cancel(std::string_view id) {
    std::vector<Registration> running;
    {
      std::lock_guard lock(mutex);
      if (auto it = loads.find(id); it != loads.end()) {
        running = std::move(it->second);
        loads.erase(it);
      }
      // An id cancelled again is not queued a second time and keeps its first place in the
      // eviction order.
      if (cancelled_ids.emplace(id).second) {
        cancelled_order.emplace_back(id);
        if (cancelled_order.size() > kMaxCancelled) {
          cancelled_ids.erase(cancelled_order.front());
          cancelled_order.pop_front();
        }
      }
    }
    // Outside the lock: each task stops at its next suspension point.
    for (Registration& r : running) {
      // The flag only asks: blocking work goes on until it next looks at it.
      if (r.stopped) r.stopped->store(true);
      if (r.abort)
        asio::post(r.abort->strand,
                   [abort = r.abort] { abort->signal.emit(asio::cancellation_type::terminal); });
    }
  }
};

// Unregisters its task's registration when the task's frame goes, however
// it ends.
struct LoadGuard {
  // Null once moved from; the destructor then does nothing. The registry must outlive the guard.
  LoadRegistry* registry = nullptr;
  std::string id;
  uint64_t token = 0;
  LoadGuard(LoadRegistry* r, std::string i, uint64_t t) : registry(r), id(std::move(i)), token(t) {}
  // Nulling the source matters beyond a double removal: the callers build and move guards while
  // holding the registry's mutex, and the emptied temporaries die there. One that still
  // unregistered would lock the mutex a second time.
  LoadGuard(LoadGuard&& o) noexcept
      : registry(std::exchange(o.registry, nullptr)), id(std::move(o.id)), token(o.token) {}
  LoadGuard& operator=(LoadGuard&&) = delete;
  ~LoadGuard() {
    if (registry) registry->unregister(id, token);
  }
};

}  // namespace

// Turns a reply into its JSON or an error with the status the page is to see. An "error" member
// wins over a 2xx status; a body that does not parse is bad_reply under 2xx and a controller error
// otherwise; without an "error" member, the status decides.
common::Expected<nlohmann::json, MediaResolveError> interpret_trpc_reply(std::string_view procedure,
                                                                         int status_in,
                                                                         std::string_view body) {
  using Json = nlohmann::json;
  const int status = status_in;
  const bool ok = status >= 200 && status <= 299;
  const std::string http_text = fmt::format("{} HTTP {}", procedure, status);
  auto parsed = common::parse_json_value(body, {.max_bytes = kMaxReply, .max_depth = 64});
  if (!parsed) {
    if (ok) return std::unexpected(resolve_error(MediaResolveError::Kind::bad_reply, parsed.error().message));
    return std::unexpected(resolve_error(MediaResolveError::Kind::controller, http_text, std::nullopt,
                                         static_cast<uint16_t>(status)));
  }
  Json value = std::move(*parsed);
  if (value.is_object() && value.contains("error")) {
    const Json& error = value["error"];
    std::optional<std::string> reason;
    const auto reason_at = Json::json_pointer("/data/reasonCode");
    if (error.is_object() && error.contains(reason_at) && error.at(reason_at).is_string())
      reason = error.at(reason_at).get<std::string>();
    // Outside 2xx the HTTP status stands. Under 2xx it says nothing of the failure, so the error's
    // own word is mapped: status 200 with "NOT_FOUND" gives 404, and an absent or unknown word
    // gives 503.
    uint16_t code = static_cast<uint16_t>(status);
    if (ok) {
      code = 503;
      const auto code_at = Json::json_pointer("/data/code");
      if (error.is_object() && error.contains(code_at) && error.at(code_at).is_string()) {
        const std::string word = error.at(code_at).get<std::string>();
        if (word == "FORBIDDEN") code = 403;
        if (word == "NOT_FOUND") code = 404;
        if (word == "BAD_REQUEST") code = 400;
        if (word == "TOO_MANY_REQUESTS") code = 429;
        if (word == "PRECONDITION_FAILED") code = 412;
      }
    }
    // Built before `reason` is moved into the result. The text is fixed for the two unavailable
    // reasons; otherwise it names the procedure and the mapped code, as in "file.path HTTP 403"
    // for a 200 reply with "FORBIDDEN".
    const std::string message =
        reason && (*reason == "resource_unavailable" || *reason == "render_resource_unavailable")
            ? std::string("Unavailable")
            : fmt::format("{} HTTP {}", procedure, code);
    return std::unexpected(
        resolve_error(MediaResolveError::Kind::controller, message, std::move(reason), code));
  }
  if (ok) return value;
  return std::unexpected(resolve_error(MediaResolveError::Kind::controller, http_text, std::nullopt,
                                       static_cast<uint16_t>(status)));
}

// What the tasks share. The order of the members is part of the design: they are destroyed from
// the last to the first, and the comments beside them say who relies on that.
struct MediaScheme::Impl {
  explicit Impl(MediaOptions o)
      : options(std::move(o)),
        clock(options.clock ? *options.clock : common::real_clock()),
        tasks(std::max<std::size_t>(options.task_threads, 1)),
        blocking(std::max<std::size_t>(options.blocking_threads, 1)),
        opener({&clock, options.open_timeout, std::max<std::size_t>(options.max_opens, 1)}) {
    if (!options.transport) options.transport = std::make_shared<ipc::TransportCell>();
  }
  // Both pools are stopped before either is joined, so neither starts more work while the other is
  // waited for; handlers already running are finished. Frames still suspended or queued are
  // destroyed later with the pools. Must not run on a thread of either pool, which would wait for
  // itself.
  ~Impl() {
    tasks.stop();
    blocking.stop();
    tasks.join();
    blocking.join();
    std::lock_guard lock(client_mutex);
    client.reset();
  }

  MediaOptions options;
  // Bound to the clock in the options when one is given, which must then outlive this object.
  common::Clock& clock;
  ResolvedPathCache cache;
  LoadRegistry registry;  // before the pools: the frames they drop unregister here
  asio::thread_pool tasks;
  asio::thread_pool blocking;
  FileOpener opener;  // after the pools: no callback of it outlives them
  std::mutex client_mutex;
  std::shared_ptr<http::AsyncClient> client;  // after the pools: destroyed before them

  // Builds the client at the first request that needs it and shares it from then on. The lock
  // makes concurrent first requests build only one; a failed build stores nothing, so the next
  // request tries again.
  common::Result<std::shared_ptr<http::AsyncClient>> resolver_client() {
    std::lock_guard lock(client_mutex);
    if (client) return client;
    client = ROVU_TRY(ipc::build_controller_async_client(*options.transport, options.resolve_timeout));
    return client;
  }

  // Waits on the scheme's clock: the runtime's timer for the system's
  // clock; a blocking worker for any other (a test's), cancellable either way.
  asio::awaitable<void> wait(std::chrono::milliseconds duration) {
    // The timer holds no thread while it waits, and a cancelled wait leaves by the exception that
    // async_wait throws.
    if (&clock == &common::real_clock()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, duration);
      co_await timer.async_wait(asio::use_awaitable);
      co_return;
    }
    auto stop = std::make_shared<std::stop_source>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.slot().is_connected())
      state.slot().assign([stop](asio::cancellation_type) { stop->request_stop(); });
    common::Clock* c = &clock;
    // Named: GCC 12 destroys a temporary of a co_await expression twice.
    auto sleeper = [c, duration, stop]() -> asio::awaitable<void> {
      c->sleep_for(duration, stop->get_token());
      co_return;
    };
    co_await asio::co_spawn(blocking, std::move(sleeper), asio::use_awaitable);
    if (stop->stop_requested()) throw_aborted();
  }

  // One query without retries: a GET-style URL whose input is percent-encoded whole, then the
  // reply's interpretation. Transport failures become timeout or unreachable, a difference
  // resolve_uncached needs, since it does not retry a timeout.
  asio::awaitable<Resolved<Json>> controller_trpc_query(std::string procedure, std::string input) {
    auto c = resolver_client();
    if (!c) co_return std::unexpected(resolve_error(MediaResolveError::Kind::unreachable, c.error().message));
    http::Request request;
    request.url = fmt::format("{}/trpc/{}?input={}", ipc::controller_base_url(*options.transport), procedure,
                              common::percent_encode(input, common::PercentSafeSet::unreserved()));
    // An owner of the client for the length of the request.
    std::shared_ptr<http::AsyncClient> client_ref = *c;
    common::Result<http::Response> sent =
        co_await async_send(std::move(client_ref), std::move(request), asio::use_awaitable);
    if (!sent) {
      // A cancelled request arrives as a value here and is turned into the exception the other
      // suspension points throw, so it ends the task unanswered instead of being retried as
      // unreachable.
      if (sent.error().kind == common::ErrorKind::cancelled) throw_aborted();
      const auto kind = sent.error().kind == common::ErrorKind::timeout
                            ? MediaResolveError::Kind::timeout
                            : MediaResolveError::Kind::unreachable;
      co_return std::unexpected(resolve_error(kind, sent.error().message));
    }
    co_return interpret_trpc_reply(procedure, sent->status, sent->body);
  }

  // Asks the controller up to three times, waiting between attempts, and returns the last failure
  // when none succeeds. Three unreachable attempts cost two waits, since none follows the third.
  asio::awaitable<Resolved<std::string>> resolve_uncached(MediaTarget target) {
    Resolved<std::string> last = std::unexpected(resolve_error(MediaResolveError::Kind::unreachable, ""));
    for (int attempt = 1; attempt <= 3; ++attempt) {
      std::string input;
      try {
        // Writing the JSON throws on text that is not UTF-8. Another attempt would fail alike, so
        // this returns at once.
        input = target.input_json();
      } catch (const std::exception& e) {
        co_return std::unexpected(resolve_error(MediaResolveError::Kind::bad_reply, e.what()));
      }
      std::string procedure(target.procedure());
      Resolved<Json> reply = co_await controller_trpc_query(std::move(procedure), std::move(input));
      if (reply) {
        auto data = trpc_result_data(*reply);
        if (data && data->is_object() && data->contains("path") && (*data)["path"].is_string())
          co_return (*data)["path"].get<std::string>();
        // A successful reply without a string path counts as bad_reply and is therefore asked for
        // again.
        last = std::unexpected(
            resolve_error(MediaResolveError::Kind::bad_reply, "resolve: missing path in JSON"));
      } else {
        last = std::unexpected(reply.error());
      }
      const MediaResolveError& e = last.error();
      // Worth another try: no connection, an unusable reply, or a controller that wants a sign-in
      // first. A timeout has already used up its wait, and other controller errors are taken as
      // final.
      const bool retry =
          e.kind == MediaResolveError::Kind::unreachable || e.kind == MediaResolveError::Kind::bad_reply ||
          (e.kind == MediaResolveError::Kind::controller && e.reason_code == "sign-in-required");
      if (!retry || attempt == 3) break;
      co_await wait(options.retry_wait);
    }
    co_return last;
  }

  asio::awaitable<Resolved<std::string>> resolve_cached(MediaTarget target) {
    // Built before the target is moved away below. The cmcd is not part of the key, so program
    // requests that differ only in it share one entry.
    const std::string key = ResolvedPathCache::key(target.procedure(), target.file_id, target.name);
    if (auto hit = cache.lookup(key, clock.steady_now())) co_return std::move(*hit);
    Resolved<std::string> path = co_await resolve_uncached(std::move(target));
    // Only successes are stored, so a failure is asked anew next time. The clock is read again, as
    // the resolution may have taken long and the entry's age should count from its answer.
    if (path) cache.store(key, *path, clock.steady_now());
    co_return path;
  }

  asio::awaitable<Resolved<std::string>> resolve_target(MediaTarget target) {
    if (is_cacheable_target(target)) co_return co_await resolve_cached(std::move(target));
    co_return co_await resolve_uncached(std::move(target));
  }

  // The check that indexed targets pass through: parse_media_uri lets "file_abc/a/b" through as an
  // indexed target, and the slash in "a/b" is refused here, which becomes a 400.
  asio::awaitable<Resolved<std::string>> resolve_rendition_file(std::string file_id, std::string name) {
    if (!valid_rendition_pair(file_id, name))
      co_return std::unexpected(
          resolve_error(MediaResolveError::Kind::invalid_path, "invalid rendition path"));
    MediaTarget target{MediaTarget::Kind::indexed, std::move(file_id), std::move(name), std::nullopt};
    co_return co_await resolve_target(std::move(target));
  }

  // The whole of one request: origin, preflight, target, resolution, file.
  asio::awaitable<SchemeResponse> handle_request(SchemeRequest request, std::optional<LoadGuard> guard) {
    (void)guard;  // held for the life of the task
    const std::optional<std::string> origin =
        allowed_origin(options.origins, request_header(request, "Origin"));
    // Preflights are answered before the URL is looked at, so they succeed for a URL that would
    // itself be refused.
    if (request.method == "OPTIONS") co_return preflight_response(origin);
    std::optional<MediaTarget> target = parse_media_uri(request.url);
    if (!target) {
      const auto scheme_end = request.url.find("://");
      ROVU_LOG_DEBUG(kTarget, fmt::format("[rovuvirod] unparseable uri: scheme={} host={} path={}",
                                          scheme_end == std::string::npos
                                              ? "None"
                                              : "Some(\"" + request.url.substr(0, scheme_end) + "\")",
                                          "None", request.url));
      co_return error_response(400, kUnparseableMessage, origin, std::nullopt);
    }
    Resolved<std::string> path = std::unexpected(resolve_error(MediaResolveError::Kind::unreachable, ""));
    if (target->kind == MediaTarget::Kind::indexed) {
      std::string id = target->file_id, name = target->name;
      path = co_await resolve_rendition_file(std::move(id), std::move(name));
    } else {
      MediaTarget t = *target;
      path = co_await resolve_target(std::move(t));
    }
    if (!path) {
      const std::string shown = target->diagnostic();
      ResponseParts parts = error_into_response_parts(path.error());
      ROVU_LOG_WARN(kTarget,
                    fmt::format("[rovuvirod] resolve failed for {} -> {}{}: {}", shown, parts.status,
                                parts.reason_code ? fmt::format(" (reason {})", *parts.reason_code) : "",
                                parts.message));
      co_return error_response(parts.status, parts.message, origin, parts.reason_code);
    }
    ServeRequest serve{*path, request_header(request, "Range"), request_header(request, "If-None-Match"),
                       origin, std::nullopt};
    // Playlists may change and must not be kept; other files of these two kinds are marked
    // immutable. For indexed files the field stays empty, leaving the choice to serve_file.
    if (target->kind != MediaTarget::Kind::indexed)
      serve.cache_control = std::string(target->name.ends_with(".m3u8") ? kNoCache : kImmutable);
    // Outside the try, so a cancellation here goes straight to the task's end. A failed or
    // timed-out open is no exception: its error is handed to serve_file in `opened`.
    common::Result<platform::file::File> opened =
        co_await async_open(opener, serve.path, asio::use_awaitable);
    try {
      // Owns the request and the file, so the work on the blocking pool refers to nothing in this
      // frame.
      auto job = [serve = std::move(serve),
                  opened = std::move(opened)]() mutable -> asio::awaitable<SchemeResponse> {
        co_return serve_file(serve, std::move(opened));
      };
      SchemeResponse served = co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
      co_return served;
    } catch (const std::system_error& e) {
      // Must go on to respond_when_done, which leaves a cancelled task unanswered; caught here it
      // would become a 500.
      if (e.code() == asio::error::operation_aborted) throw;
      ROVU_LOG_ERROR(kTarget, fmt::format("[rovuvirod] serve_file panicked: {}; returning 500", e.what()));
    } catch (const std::exception& e) {
      ROVU_LOG_ERROR(kTarget, fmt::format("[rovuvirod] serve_file panicked: {}; returning 500", e.what()));
    }
    co_return error_response(500, "", origin, std::nullopt);
  }

  // The responder's side of a task: its answer, none when it was cancelled,
  // 500 when it failed.
  static auto respond_when_done(SchemeResponder responder) {
    return [responder = std::move(responder)](std::exception_ptr e, SchemeResponse response) {
      if (!e) return responder.respond(std::move(response));
      if (is_aborted(e)) return;  // released unanswered: the load fails in the page
      ROVU_LOG_ERROR(kTarget, fmt::format("[rovuvirod] handle_rovuvirod_request failed: {}; returning 500",
                                          exception_text(e)));
      // The origin was known only inside the task's frame, which is gone, so this answer carries
      // none.
      responder.respond(error_response(500, "", std::nullopt, std::nullopt));
    };
  }

  void spawn_request(SchemeRequest request, SchemeResponder responder) {
    std::optional<std::string> id = request_header(request, "x-rovuvirod-load");
    // A strand for each request: its steps and its cancellation never overlap, while different
    // requests run side by side on the pool.
    Strand strand = asio::make_strand(tasks.get_executor());
    if (!id) {
      // Without a load id there is nothing to cancel by, so the task is neither registered nor
      // given a guard.
      asio::co_spawn(strand, handle_request(std::move(request), std::nullopt),
                     respond_when_done(std::move(responder)));
      return;
    }
    // Held from the check to the registration, so cancel() cannot fall between them and miss a
    // task that is about to start.
    std::lock_guard lock(registry.mutex);
    if (registry.cancelled_ids.contains(*id)) return;  // never served; the responder goes unanswered
    const uint64_t token = ++registry.last_token;
    auto abort = std::make_shared<LoadRegistry::Abort>(strand);
    // Started and registered under one holding of the lock: the task's
    // guard (which needs the lock) cannot unregister before this is done.
    // The completion handler keeps the signal alive: the task's cancellation
    // state points into it until the task has ended.
    asio::co_spawn(strand, handle_request(std::move(request), LoadGuard(&registry, *id, token)),
                   asio::bind_cancellation_slot(abort->signal.slot(),
                                                [abort, done = respond_when_done(std::move(responder))](
                                                    std::exception_ptr e, SchemeResponse response) mutable {
                                                  done(e, std::move(response));
                                                }));
    registry.loads[*id].push_back({token, std::move(abort), nullptr});
  }
};

MediaScheme::MediaScheme(MediaOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
MediaScheme::~MediaScheme() = default;

void MediaScheme::handle(SchemeRequest request, std::string, SchemeResponder responder) {
  impl_->spawn_request(std::move(request), std::move(responder));
}

// Returns once the stops are requested, not when the tasks have ended.
void MediaScheme::cancel_load(std::string_view load_id) {
  impl_->registry.cancel(load_id);
}

// For work that runs outside the scheme's tasks. Gives the flag to watch and a closure that ends
// the registration, or nothing when the load was cancelled before.
std::optional<MediaScheme::BlockingLoad> MediaScheme::register_blocking_load(std::string_view load_id) {
  LoadRegistry& registry = impl_->registry;
  std::lock_guard lock(registry.mutex);
  if (registry.cancelled_ids.contains(load_id)) return std::nullopt;
  const uint64_t token = ++registry.last_token;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  registry.loads[std::string(load_id)].push_back({token, nullptr, stopped});
  // The registration ends with the work, however it ends; the registry
  // lives as long as any such handle.
  struct Held {
    std::shared_ptr<Impl> impl;  // declared first: outlives the guard
    // Optional so that the closure can drop it early: calling the closure again finds it empty,
    // and if it is never called, the guard unregisters when the last copy goes.
    std::optional<LoadGuard> guard;
  };
  auto held = std::make_shared<Held>(Held{impl_, LoadGuard(&registry, std::string(load_id), token)});
  return BlockingLoad{std::move(stopped), [held] { held->guard.reset(); }};
}

// Counts registrations, not threads: a cancelled load shows 0 at once, though its tasks may still
// be coming to their end.
std::size_t MediaScheme::running_loads(std::string_view load_id) const {
  std::lock_guard lock(impl_->registry.mutex);
  auto it = impl_->registry.loads.find(load_id);
  return it == impl_->registry.loads.end() ? 0 : it->second.size();
}

bool MediaScheme::is_cancelled(std::string_view load_id) const {
  std::lock_guard lock(impl_->registry.mutex);
  return impl_->registry.cancelled_ids.contains(load_id);
}

// Blocks the caller until the resolution, with its retries and waits, is over. Not for a thread of
// the task pool: with one task thread the coroutine could never run. The scheme must live until it
// returns, and cancel_load does not reach it, as it has no load id.
common::Expected<std::string, MediaResolveError> MediaScheme::resolve_rendition_file_blocking(
    std::string file_id, std::string name) {
  Impl* impl = impl_.get();
  auto future = asio::co_spawn(
      asio::make_strand(impl->tasks.get_executor()),
      [impl, file_id = std::move(file_id),
       name = std::move(name)]() mutable -> asio::awaitable<Resolved<std::string>> {
        co_return co_await impl->resolve_rendition_file(std::move(file_id), std::move(name));
      },
      asio::use_future);
  return future.get();
}

}  // namespace rovuvirod::desktop::protocol
