/*
 * Runs the blob service for one controller: connects to it, opens the store, binds the endpoint,
 * then answers requests until the control reader ends, a signal arrives or the store stops.
 * service_main owns the runtime threads and waits for run_service, which builds the shared
 * ServiceState and the parts hanging from it. Each request becomes a task that passes through
 * run_request, handle_control_request and dispatch_control_requests to the method's own function,
 * whose Outcome goes back as an answer or an error. Tasks share ServiceState across threads, so
 * the relay registry is changed under relay_lock. StoreHealth keeps the store's first fatal error,
 * which both ends the run and is added to error texts.
 */
#include "service.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "deadline.h"
#include "export.h"
#include "rovuvirod/blobstore/remote.h"
#include "rovuvirod/blobstore/transfer_error.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/url.h"
#include "rovuvirod/crypto/ed25519.h"

namespace rovuvirod::blobs {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs";
// Least time between two "hashing" events of one import. With items at 0, 100, 240 and 260 ms,
// events go out at 0 and 260, and the next is due from 510 on.
constexpr auto kHashingInterval = std::chrono::milliseconds(250);
// Import progress items taken at once.
constexpr size_t kProgressRun = 32;
// How long the tasks still running at exit may take to end.
constexpr auto kExitGrace = std::chrono::milliseconds(500);

// serve_add and blob_tag set the tag under this name and forget_original deletes it by the same
// name, so all of them have to build it here. File id "a" gives "original/a".
std::string original_tag(const std::string& file_id) {
  return "original/" + file_id;
}

// Three states map to true, false and null, so the controller can tell "not capable" from "could
// not be found out". The value is probed once, when run_service starts; status repeats that
// result.
Json clone_json(store_setup::CloneCapability c) {
  switch (c) {
    case store_setup::CloneCapability::capable:
      return true;
    case store_setup::CloneCapability::not_capable:
      return false;
    case store_setup::CloneCapability::undetermined:
      break;
  }
  return nullptr;
}

// The reason the store's metadata database stopped, logged the first time
// anyone notices it.
std::optional<std::string> store_stopped(const ServiceState& s) {
  // Without a store owner there is nothing to ask and the store counts as running. Otherwise the
  // failure is asked for anew on each call, and record() drops it if one is already kept.
  auto why = s.store_owner ? s.store_owner->metadata_failure() : std::nullopt;
  if (!why) return std::nullopt;
  std::string text = "metadata store stopped: " + *why;
  s.store_health->record(text);
  return text;
}

// A store call's error as the methods show it.
std::string store_error(ServiceState& s, const blobstore::StoreCallError& e) {
  return with_store_health(s, blobstore::full_text(e));
}

// Signatures come back in the order of the payloads, so the controller can match them by index.
// One entry that is not a string or not base64 fails the whole call and no partial list is
// returned; an empty list gives an empty list.
Outcome sign_payloads(const Json& params, const ServiceState& s) {
  auto it = params.is_object() ? params.find("payloads") : params.end();
  if (!params.is_object() || it == params.end() || !it->is_array()) return protocol("missing payloads");
  Json signatures = Json::array();
  for (const Json& p : *it) {
    if (!p.is_string()) return protocol("payload is not base64");
    auto bytes = common::base64_decode(p.get<std::string>());
    if (!bytes) return protocol("payload is not base64");
    // The bytes as given: the controller verifies the bare payload against
    // the endpoint id.
    auto signature = crypto::ed25519::sign(s.secret_key, *bytes);
    signatures.push_back(common::base64_encode(signature));
  }
  return Json{{"signatures", std::move(signatures)}};
}

Outcome status(const ServiceState& s) {
  Json direct = Json::array();
  Json home = nullptr;
  // Works on a copy of the address list. The first relay in it counts as the home relay, the same
  // choice home_relay_watcher makes; further relays are left out, and homeRelay stays null when
  // there is none.
  for (const auto& a : s.endpoint->addresses()->read([](const auto& v) { return v; })) {
    if (a.relay) {
      if (home.is_null()) home = a.text;
    } else {
      direct.push_back(a.text);
    }
  }
  const std::string root = s.store_root.string();
  // statvfs takes a C string and would stop at the NUL, measuring some other path than the one
  // reported.
  if (root.find('\0') != std::string::npos)
    return unavailable(fmt::format("path has interior NUL: {}", root));
  struct statvfs fs {};
  if (::statvfs(root.c_str(), &fs) != 0)
    return unavailable(
        fmt::format("statvfs({}) failed: {}", root, common::os_error("statvfs", errno).message));
  // Free space is the blocks open to unprivileged users times the fragment size: 1000 blocks of
  // 4096 bytes give 4096000. The cast comes before the multiplication so that the product is
  // formed in 64 bits.
  Json out = {
      {"bindFallback", s.bind_fallback},
      {"cloneCapable", clone_json(s.clone_capable)},
      {"directAddrs", std::move(direct)},
      {"endpoint", common::hex_encode(s.endpoint->id())},
      {"homeRelay", home},
      {"relayOnly", s.relay_only},
      {"storeFreeBytes", static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize},
      {"storeRoot", root},
  };
  // A stopped store does not fail this method: the answer still goes out, with the reason as an
  // extra field that is absent while the store runs.
  if (auto e = store_stopped(s)) out["storeError"] = *e;
  return out;
}

asio::awaitable<Outcome> configure(Json params, std::shared_ptr<ServiceState> state) {
  ServiceState& s = *state;
  struct Entry {
    endpoint_setup::RelaySettings settings;
  };
  // The call carries the full set of relays wanted, not a change to the set. A missing list
  // therefore counts as an empty one, and the comparison below then removes each relay registered
  // so far.
  std::map<std::string, endpoint_setup::RelaySettings> wanted;
  const Json* relays = nullptr;
  if (params.is_object()) {
    auto it = params.find("relays");
    if (it != params.end() && it->is_array()) relays = &*it;
  }
  if (relays) {
    for (const Json& r : *relays) {
      // Entries that are no object or have no string url are skipped, while a url that does not
      // parse rejects the whole call. That happens before the lock is taken, so a rejected call
      // has changed nothing.
      if (!r.is_object()) continue;
      auto url = r.find("url");
      if (url == r.end() || !url->is_string()) continue;
      const std::string text = url->get<std::string>();
      auto parsed = common::parse_url(text);
      if (!parsed) co_return protocol(fmt::format("invalid relay url {}: {}", text, parsed.error().message));
      endpoint_setup::RelaySettings settings;
      if (auto q = r.find("quic"); q != r.end() && q->is_boolean()) settings.quic = q->get<bool>();
      if (auto t = r.find("token"); t != r.end() && t->is_string()) settings.token = t->get<std::string>();
      // The key is the url as written, not its parsed form, so two spellings of one address are
      // two relays. If the same text comes twice, the later entry's settings win.
      wanted[text] = std::move(settings);
    }
  }
  {
    // Requests run as separate tasks on several threads, so two configure calls could otherwise
    // mix their changes to the registry and the endpoint. The permit ends with this block, before
    // the slower switch of mDNS.
    auto permit = co_await s.relay_lock->acquire();
    // Brings the registry to the wanted set in two passes: drop what is no longer wanted, then add
    // or update the rest. With A and B registered and B (new token) and C wanted, A is removed, B
    // is set again and C is added.
    for (auto it = s.relay_registry.begin(); it != s.relay_registry.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      s.endpoint->remove_relay(it->first);
      it = s.relay_registry.erase(it);
    }
    for (auto& [url, settings] : wanted) {
      auto have = s.relay_registry.find(url);
      // A relay whose settings are unchanged is left alone, so sending the same configuration
      // twice does not touch it on the endpoint.
      if (have != s.relay_registry.end() && have->second == settings) continue;
      s.endpoint->set_relay(url, settings);
      s.relay_registry[url] = settings;
    }
  }
  if (params.is_object()) {
    auto d = params.find("discovery");
    if (d != params.end() && d->is_object()) {
      // This platform has no DNS address lookup: a request for it is logged
      // and changes nothing.
      if (auto dns = d->find("networkDns"); dns != d->end() && dns->is_boolean() && dns->get<bool>())
        ROVU_LOG_INFO(kTarget, "network DNS address lookup is not available on this platform");
      // An absent or non-boolean value leaves the switch as it is. If switching fails, the call
      // reports the error, but the relay changes made above stay in force.
      if (auto m = d->find("mdns"); m != d->end() && m->is_boolean()) {
        auto switched = co_await s.discovery->set_enabled(m->get<bool>());
        if (!switched) co_return unavailable(switched.error().message);
      }
    }
  }
  co_return Json::object();
}

// Sent from a task of its own, so that the import never waits for the
// control connection; a failed send is dropped.
asio::awaitable<void> emit_hashing(std::shared_ptr<control_client::ControlClient> c, std::string id,
                                   uint64_t n) {
  Json data{{"hashedBytes", n}};
  (void)co_await c->emit_event(std::move(id), "hashing", std::move(data));
}

asio::awaitable<Outcome> serve_add(Json params, std::string id, std::shared_ptr<ServiceState> s) {
  auto file_id = string_param(params, "fileId");
  if (!file_id) co_return protocol("missing fileId");
  auto path = string_param(params, "path");
  if (!path) co_return protocol("missing path");
  // The system would read the path only up to the NUL: another file.
  if (path->find('\0') != std::string::npos) co_return protocol("path contains a NUL character");
  blobstore::ImportPathRequest req;
  req.path = *path;
  req.mode = blobstore::PathImportMode::try_reference;
  req.format = blobstore::BlobFormat::raw;
  auto progress = co_await blobstore::blobs::add_file(*s->store, std::move(req));
  uint64_t size = 0;
  std::shared_ptr<blobstore::TempTag> done;  // protects the blob until its tag is set
  std::optional<std::chrono::steady_clock::time_point> last_event;
  // This is the strand run_request was spawned on. The event tasks started below share it, so they
  // run while this coroutine is suspended and never at the same time as it.
  auto ex = co_await asio::this_coro::executor;
  // Items are taken in runs: the import offers a read block's worth at once.
  std::vector<blobstore::ImportProgress> run;
  // The loop reads until the stream ends and does not leave at Finished; a Failed item is what
  // ends it early. Dropping out then also lets go of the progress stream.
  while (co_await progress.recv_many(run, kProgressRun)) {
    for (auto& item : run) {
      if (auto* k = std::get_if<blobstore::ImportProgress::SizeKnown>(&item.v)) {
        size = k->size;
      } else if (auto* h = std::get_if<blobstore::ImportProgress::Hashing>(&item.v)) {
        // The first item is reported at once because last_event is still empty. Later ones are
        // dropped, not delayed, while the interval runs, so the last offset reported may lie below
        // the file's size.
        const auto now = std::chrono::steady_clock::now();
        if (!last_event || now - *last_event >= kHashingInterval) {
          last_event = now;
          asio::co_spawn(ex, emit_hashing(s->control, id, h->offset), asio::detached);
        }
      } else if (auto* f = std::get_if<blobstore::ImportProgress::Failed>(&item.v)) {
        co_return unavailable(
            with_store_health(*s, fmt::format("import error for {}: {}", *file_id, f->error.message)));
      } else if (auto* d = std::get_if<blobstore::ImportProgress::Finished>(&item.v)) {
        done = d->tag;
      }
    }
    run.clear();
  }
  // The stream can end without Finished or Failed. There is then no hash to tag, so this counts as
  // an error.
  if (!done) co_return unavailable(fmt::format("import produced no Done event for {}", *file_id));
  const blobstore::Hash hash = done->hash();
  blobstore::Tag tag{original_tag(*file_id)};
  // The lasting tag is set while `done` still holds the temporary one. Letting go of `done`
  // earlier would leave a gap in which the blob has no tag and could be collected.
  auto tagged = co_await blobstore::tags::set(*s->store, std::move(tag),
                                              blobstore::HashAndFormat{hash, blobstore::BlobFormat::raw});
  if (!tagged) co_return unavailable(store_error(*s, tagged.error()));
  co_return Json{{"hash", hash.to_hex()}, {"size", size}};
}

asio::awaitable<Outcome> forget_original(Json params, std::shared_ptr<ServiceState> state) {
  ServiceState& s = *state;
  auto file_id = string_param(params, "fileId");
  if (!file_id) co_return protocol("missing fileId");
  std::string from = original_tag(*file_id);
  // The name with a NUL appended is the very next string in byte order, so no other name sorts
  // between the two. The range for "original/a" thus takes in that tag and stops short of
  // "original/ab".
  std::string to = from;
  to.push_back('\0');
  std::optional<blobstore::Tag> first{blobstore::Tag{from}}, end{blobstore::Tag{to}};
  auto r = co_await blobstore::tags::delete_range(*s.store, std::move(first), std::move(end));
  if (!r) co_return unavailable(store_error(s, r.error()));
  co_return Json::object();
}

asio::awaitable<Outcome> blob_tag(Json params, std::shared_ptr<ServiceState> state) {
  ServiceState& s = *state;
  auto file_id = string_param(params, "fileId");
  if (!file_id) co_return protocol("missing fileId");
  // Checked before the store is touched: a missing or malformed hash goes back as the protocol
  // failure that read_hash_param built.
  auto hash = read_hash_param(params);
  if (!hash) co_return std::unexpected(hash.error());
  blobstore::Tag tag{original_tag(*file_id)};
  auto r = co_await blobstore::tags::set(*s.store, std::move(tag),
                                         blobstore::HashAndFormat{*hash, blobstore::BlobFormat::raw});
  if (!r) co_return unavailable(store_error(s, r.error()));
  co_return Json::object();
}

asio::awaitable<Outcome> blob_observe(Json params, std::shared_ptr<ServiceState> state) {
  ServiceState& s = *state;
  auto hash = read_hash_param(params);
  if (!hash) co_return std::unexpected(hash.error());
  // The empty blob has no bytes to fetch or verify, so it is complete by definition and is
  // answered without asking the store.
  if (*hash == blobstore::empty_blob_hash())
    co_return Json{{"size", 0}, {"status", "complete"}, {"verifiedBytes", 0}};
  auto st = co_await blobstore::blobs::status(*s.store, *hash);
  if (!st) co_return unavailable(store_error(s, st.error()));
  switch (st->kind) {
    case blobstore::BlobStatus::Kind::complete:
      co_return Json{
          {"size", st->size.value_or(0)}, {"status", "complete"}, {"verifiedBytes", st->size.value_or(0)}};
    case blobstore::BlobStatus::Kind::not_found:
      co_return Json{{"size", nullptr}, {"status", "missing"}, {"verifiedBytes", 0}};
    case blobstore::BlobStatus::Kind::partial:
      break;
  }
  // Just the partial case gets here. The store's status gives a size that may be unknown, reported
  // as null, so the count of bytes held locally needs this second query.
  auto info = co_await blobstore::remote::get_local_info(
      *s.store, blobstore::HashAndFormat{*hash, blobstore::BlobFormat::raw});
  if (!info) co_return unavailable(with_store_health(s, info.error().message));
  Json size = st->size ? Json(*st->size) : Json(nullptr);
  co_return Json{
      {"size", size}, {"status", "partial"}, {"verifiedBytes", blobstore::remote::local_bytes(*info)}};
}

}  // namespace

// Adds the store's stop reason in brackets, if there is one: "import error" becomes "import error
// (metadata store stopped: ...)". While the store runs, the text comes back unchanged. Since
// store_stopped also records the reason, building an error text can be what first notices the
// failure and ends the run.
std::string with_store_health(const ServiceState& s, std::string text) {
  if (auto why = store_stopped(s)) text += " (" + *why + ")";
  return text;
}

// The first error wins: later calls leave the stored text alone. The test and the write happen
// inside one modify() call, so of several tasks reporting together a single one gets true and
// logs.
void StoreHealth::record(const std::string& error) {
  const bool first = cell_->modify([&](std::optional<std::string>& v) {
    if (v) return false;
    v = error;
    return true;
  });
  if (first) ROVU_LOG_ERROR(kTarget, fmt::format("blob store stopped serving: {}", error));
}

std::optional<std::string> StoreHealth::last_error() const {
  return cell_->read([](const std::optional<std::string>& v) { return v; });
}

// Waits until an error is recorded and returns its text; run_service uses it as one of the three
// ways the run can end. If the cell reports that no further change will come, the result is an
// empty string.
asio::awaitable<std::string> StoreHealth::stopped() const {
  for (;;) {
    // The version is taken before the value. An error recorded between the two reads then makes
    // changed() return at once; in the other order it could be missed and the wait would go on.
    const uint64_t seen = cell_->version();
    if (auto why = last_error()) co_return *why;
    if (!co_await cell_->changed(seen)) co_return std::string();
  }
}

// Gives nothing alike for params that are no object, an absent key and a value of another type.
// Callers therefore answer "missing ..." for a wrong type too. An empty string counts as present.
std::optional<std::string> string_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<blobstore::Hash, Failure> read_hash_param(const Json& params) {
  auto text = string_param(params, "hash");
  if (!text) return protocol("missing hash");
  auto h = blobstore::hash::parse(*text);
  if (!h) return protocol(fmt::format("invalid hash: {}", *text));
  return *h;
}

namespace {
// Wraps a result that is already there, so that methods which never wait can be returned from the
// dispatcher like the coroutines.
asio::awaitable<Outcome> ready(Outcome o) {
  co_return o;
}
}  // namespace

// Not a coroutine itself: it picks the method's coroutine.
asio::awaitable<Outcome> dispatch_control_requests(Json params, std::shared_ptr<ServiceState> state,
                                                   std::string id, std::string method) {
  // Methods wrapped in ready() do their work right here, before anything is awaited, and so may
  // take references. The coroutines get their params by value and a shared pointer of their own,
  // because they go on running after this function's arguments are gone.
  if (method == "sign") return ready(sign_payloads(params, *state));
  if (method == "status") return ready(status(*state));
  if (method == "configure") return configure(std::move(params), state);
  if (method == "serve.add") return serve_add(std::move(params), std::move(id), state);
  if (method == "serve.remove" || method == "blob.forget") return forget_original(std::move(params), state);
  if (method == "serve.close") return ready(origin::serve_close(params, *state->peers));
  if (method == "blob.tag") return blob_tag(std::move(params), state);
  if (method == "blob.export") return export_blob::blob_export(std::move(params), state);
  if (method == "blob.observe") return blob_observe(std::move(params), state);
  // Cancel and pause take the same path and differ in the word handed to stop_job.
  if (method == "fetch.cancel") return state->fetch_jobs->stop_job(std::move(params), "cancelled");
  if (method == "fetch.pause") return state->fetch_jobs->stop_job(std::move(params), "paused");
  if (method == "fetch.renew") return state->fetch_jobs->renew_job(std::move(params));
  if (method == "view.open") return view_peer::open_view(std::move(params), state->view);
  if (method == "view.close") return ready(view_peer::close_view(params, *state->view));
  if (method == "peer.connect") return peer::dial_peer(std::move(params), state->peers);
  if (method == "peer.request") return peer::peer_request(std::move(params), state->peers);
  if (method == "peer.cancel") return ready(peer::cancel_request(params, *state->peers));
  if (method == "peer.disconnect") return ready(peer::disconnect(params, *state->peers));
  if (method == "peer.close") return ready(peer::close_peer(params, *state->peers));
  if (method == "peer.revoke") return peer::revoke(std::move(params), state->peers);
  if (method == "gossip.join") return state->gossip->join(std::move(params));
  if (method == "gossip.leave") return state->gossip->leave(std::move(params));
  if (method == "gossip.broadcast") return state->gossip->broadcast(std::move(params));
  return ready(protocol(fmt::format("unknown method: {}", method)));
}

asio::awaitable<void> handle_control_request(json_rpc::Request request, std::shared_ptr<ServiceState> state) {
  // start_fetch_job is given the request id and nothing is answered here. The dispatcher does not
  // know this method and would call it unknown, so the test has to come first.
  if (request.method == "fetch.start") {
    co_await state->fetch_jobs->start_fetch_job(std::move(request.id), std::move(request.params));
    co_return;
  }
  // A copy is kept for the answer, since the parts of the request are given away in the dispatch
  // call.
  std::string id = request.id;
  auto running =
      dispatch_control_requests(std::move(request.params), state, request.id, std::move(request.method));
  auto outcome = co_await std::move(running);
  if (outcome) {
    (void)co_await state->control->respond(std::move(id), std::move(*outcome));
  } else {
    std::optional<std::string> detail = std::move(outcome.error().detail);
    (void)co_await state->control->respond_error(std::move(id), std::move(outcome.error().class_word),
                                                 std::move(detail));
  }
}

asio::awaitable<void> home_relay_watcher(
    std::shared_ptr<control_client::ControlClient> control,
    std::shared_ptr<common::async::WatchCell<std::vector<endpoint_setup::TransportAddress>>> addresses) {
  std::optional<std::string> last_reported;
  std::optional<std::vector<endpoint_setup::TransportAddress>> previous;
  for (;;) {
    // Version first, then value, as in StoreHealth::stopped(): a change that comes after the read,
    // even while the event is being sent, makes changed() return at once.
    const uint64_t seen = addresses->version();
    auto now = addresses->read([](const auto& v) { return v; });
    // Skips wake-ups that left the list as it was. `previous` starts empty, so the first pass
    // always looks at the list.
    if (now != previous) {
      previous = now;
      for (const auto& a : now) {
        if (!a.relay) continue;
        // Reports the first relay when it differs from the last one reported. Losing the relay
        // sends nothing and keeps last_reported, so A, then none, then A again gives one event,
        // while A, B, A gives three.
        if (last_reported != a.text) {
          Json data{{"url", a.text}};
          std::optional<std::string> no_id;
          (void)co_await control->emit_event(std::move(no_id), "homeRelayChanged", std::move(data));
          // Set whether or not the send succeeded, so a failed event is not tried again for the
          // same relay.
          last_reported = a.text;
        }
        break;
      }
    }
    if (!co_await addresses->changed(seen)) co_return;
  }
}

namespace {

// One controller request, holding its place at the read loop's gate until
// it is answered.
asio::awaitable<void> run_request(json_rpc::Request request, std::shared_ptr<ServiceState> state,
                                  control_client::RequestGate::Place place) {
  co_await handle_control_request(std::move(request), std::move(state));
  place = {};  // the place is free once the answer is out
}

// Each incoming connection is handed to a task of its own at once, so a
// slow handshake holds up no other.
asio::awaitable<void> accept_loop(std::shared_ptr<ServiceState> s) {
  for (;;) {
    auto incoming = co_await s->endpoint->accept();
    // An empty connection is the endpoint's sign that no more will come, and it ends the loop.
    if (!incoming) co_return;
    spawn_task(s->peers->runtime, peer::accept_connection(std::move(incoming), s->peers));
  }
}

// The body between the configuration and the shutdown, on the runtime.
// Every task runs on a strand of its own over the multi-threaded runtime, so
// that the branches of a race (`||`) within a task never run concurrently.
asio::awaitable<common::Status> run_service(const ServiceConfig& config, ServiceHooks hooks,
                                            asio::thread_pool& blocking, asio::any_io_executor runtime) {
  auto ex = co_await asio::this_coro::executor;
  // The controller comes first: if the connection or the hello with the secret fails, the run ends
  // before the store is opened or the endpoint key is created.
  auto connection = co_await control_client::connect(config.control_port, config.control_socket);
  if (!connection) co_return std::unexpected(std::move(connection).error());
  auto hello = co_await control_client::run_hello(*connection, config.control_secret);
  if (!hello) co_return hello;
  auto control = std::make_shared<control_client::ControlClient>(std::move(connection->socket));
  auto reader = std::move(connection->reader);

  const std::filesystem::path root = config.store_dir;
  auto health = std::make_shared<StoreHealth>();
  // The callback shares ownership of the health object, so it can report whenever the store calls
  // it, even before ServiceState exists.
  auto store = store_setup::open_store(root, std::move(hooks.gc), [health](const std::string& why) {
    health->record("metadata store stopped: " + why);
  });
  if (!store) co_return std::unexpected(std::move(store).error());
  auto key = endpoint_setup::load_or_create_secret_key(root / "endpoint.key");
  if (!key) co_return std::unexpected(std::move(key).error());
  auto bound = endpoint_setup::bind_endpoint(ex, *key, config, hooks.endpoint_factory);
  if (!bound) co_return std::unexpected(std::move(bound).error());
  auto state = std::make_shared<ServiceState>();
  state->store_health = health;
  state->config = config;
  state->store_root = root;
  // The store belongs to this coroutine's local variable. ServiceState holds plain pointers into
  // it and does not keep it alive.
  state->store = &(*store)->client();
  state->store_owner = store->get();
  state->endpoint = bound->endpoint;
  state->secret_key = *key;
  state->control = control;
  state->bind_fallback = bound->bind_fallback;
  state->relay_only = config.relay_only;
  state->clone_capable = store_setup::probe_clone_capability(root);
  state->blocking = &blocking;
  state->view->control = control;
  state->view->runtime = runtime;
  auto peers = std::make_shared<peer::PeerContext>();
  peers->control = control;
  peers->endpoint = state->endpoint;
  peers->timings = hooks.timings;
  peers->blocking = &blocking;
  peers->runtime = runtime;
  state->peers = peers;
  auto origins = std::make_shared<origin::OriginContext>((*store)->client(), control, peers);
  state->origins = origins;
  // The peer context's callbacks hold the others weakly: they point back.
  std::weak_ptr<origin::OriginContext> weak_origins = origins;
  std::weak_ptr<peer::PeerContext> weak_peers = peers;
  peers->serve_original = [weak_origins](std::shared_ptr<platform::transport::Connection> c) {
    return origin::serve_original(std::move(c), weak_origins.lock());
  };
  peers->revoke_originals = [weak_peers](const std::optional<std::string>& endpoint,
                                         const std::optional<std::string>& file) {
    // Once the peer context is gone there are no connections left to revoke, so the call does
    // nothing.
    if (auto p = weak_peers.lock()) origin::revoke_connections(*p, endpoint, file);
  };
  auto swarm = std::make_shared<gossip::Swarm>(
      state->endpoint, runtime, hooks.gossip,
      [weak_peers](const platform::transport::EndpointId& id) {
        auto p = weak_peers.lock();
        return p && peer::is_revoked(*p, id);
      },
      [weak_peers](std::shared_ptr<platform::transport::Connection> c) {
        auto p = weak_peers.lock();
        if (!p) return;
        // Read before the connection is moved into the task below; the entry is filed and later
        // removed under this same key.
        const uint64_t id = c->stable_id();
        p->gossip_connections.insert(id, {c->remote_id(), c, {}, {}});
        // The entry leaves the registry once the connection is gone.
        spawn_task(
            p->runtime,
            [](std::weak_ptr<peer::PeerContext> w, std::shared_ptr<platform::transport::Connection> conn,
               uint64_t key) -> asio::awaitable<void> {
              (void)co_await conn->closed();
              // Pointer, connection and key are parameters and not captures: the closure is a
              // temporary, gone before the coroutine resumes, while the coroutine's frame keeps
              // its parameters. The context is locked after the wait, so an open connection does
              // not keep it alive.
              if (auto q = w.lock()) q->gossip_connections.remove(key);
            }(weak_peers, std::move(c), id));
      });
  peers->serve_gossip = [swarm](std::shared_ptr<platform::transport::Connection> c) {
    return swarm->handle_connection(std::move(c));
  };
  state->gossip = std::make_shared<gossip::GossipTopics>(swarm, control, runtime);
  // A body given through the hooks takes the place of the real fetch. Otherwise the default is
  // built on this endpoint and store, with the progress interval from the hooks' timings.
  if (!hooks.fetch_body) {
    auto deps = std::make_shared<consumer_fetch::FetchDeps>(state->endpoint, (*store)->client(), runtime);
    deps->progress_interval = hooks.timings.progress_interval;
    hooks.fetch_body = consumer_fetch::fetch_job_body(deps);
  }
  state->fetch_jobs =
      std::make_shared<consumer_fetch::FetchJobs>(control, std::move(hooks.fetch_body), runtime);
  state->discovery = std::make_shared<discovery::MdnsSwitch>(state->endpoint, control, runtime,
                                                             std::move(hooks.mdns_factory));
  ROVU_LOG_INFO(kTarget, fmt::format("port mapping {}: this platform has no port mapper",
                                     config.port_mapping ? "requested" : "off"));
  // At start a failure to switch on mDNS is logged and the service runs on without it, whereas
  // configure reports the same failure to the controller.
  if (config.mdns) {
    auto switched = co_await state->discovery->set_enabled(true);
    if (!switched) ROVU_LOG_WARN(kTarget, fmt::format("mDNS unavailable: {}", switched.error().message));
  }

  asio::co_spawn(asio::make_strand(runtime), home_relay_watcher(control, state->endpoint->addresses()),
                 asio::detached);
  asio::co_spawn(asio::make_strand(runtime), accept_loop(state), asio::detached);

  asio::signal_set signals(ex, SIGINT, SIGTERM);
  // Called by the reader for each request. Spawning keeps the reader free to take the next frame,
  // and the gate's place travels with the task until the answer is out.
  auto on_request = [runtime, state](json_rpc::Request r, control_client::RequestGate::Place place) {
    asio::co_spawn(asio::make_strand(runtime), run_request(std::move(r), state, std::move(place)),
                   asio::detached);
  };
  auto reading = control_client::read_control_frames(control, std::move(reader), on_request);
  // The first of the three to finish ends the run and the others are cancelled. The result's index
  // follows the order written here: 0 is the reader, 1 a signal, 2 the store. The tests after the
  // shutdown rely on that order.
  auto ended = co_await (std::move(reading) || signals.async_wait(asio::use_awaitable) || health->stopped());

  // Shutdown: gossip, the endpoint with its local discovery, then the store.
  co_await state->gossip->shut_down();
  co_await state->discovery->shut_down();
  state->endpoint->close();
  control->close_pending();
  (void)co_await blobstore::blobs::shutdown((*store)->client());
  // A controller that broke the connection's framing ends the run with its
  // reason, and so does a store that can serve no more.
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  if (ended.index() == 2) co_return common::fail(common::ErrorKind::unavailable, std::get<2>(ended));
  // Reached after SIGINT or SIGTERM, which count as an ordinary end.
  co_return common::Status{};
}

}  // namespace

common::Status service_main(const ServiceConfig& config, ServiceHooks hooks) {
  asio::io_context io;
  asio::thread_pool blocking(2);
  common::Status result;
  // The run ends when the runtime runs out of work: the tasks that the
  // closed endpoint and store end let go of what they hold first. The grace
  // only bounds that wait; what still runs then is abandoned with the
  // runtime. It is kept off the runtime, so that it is no work of its own.
  std::mutex mu;
  std::condition_variable changed;
  bool body_ended = false, ran_out = false;
  // Spawned before any thread calls run(), since an io_context without work returns from run() at
  // once. The handler refers to locals of this function, which stay in place because it does not
  // return before every runtime thread is done.
  asio::co_spawn(
      asio::make_strand(io), run_service(config, std::move(hooks), blocking, io.get_executor()),
      [&](std::exception_ptr e, common::Status r) {
        // An exception that leaves the body becomes an internal error here. `result` is written on
        // a runtime thread and read at the end, after that thread's run() has returned and the
        // workers are joined.
        result = e ? common::Status(common::fail(common::ErrorKind::internal, "the service body failed"))
                   : std::move(r);
        std::lock_guard l(mu);
        body_ended = true;
        changed.notify_all();
      });
  // Waits without limit for the body to end, then at most 500 ms for the rest. If the last task
  // ends after 120 ms, ran_out wakes the thread and stop() is not called; if one still runs at 500
  // ms, stop() makes each run() return.
  std::thread grace([&] {
    std::unique_lock l(mu);
    changed.wait(l, [&] { return body_ended || ran_out; });
    if (!changed.wait_for(l, kExitGrace, [&] { return ran_out; })) io.stop();
  });
  // As many runtime threads as CPUs the service may run on (up to 8): more
  // would only hand work from thread to thread on the same CPUs.
  cpu_set_t allowed;
  const unsigned cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                            ? static_cast<unsigned>(CPU_COUNT(&allowed))
                            : std::thread::hardware_concurrency();
  // Between 2 and 8 threads: 1 CPU gives 2, 4 give 4, 16 give 8. An unknown count, which
  // hardware_concurrency reports as 0, also gives 2.
  const unsigned n = std::max(2u, std::min(8u, cpus));
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread is a runtime thread too: for n = 4, three are created
  // here and the fourth is the run() below.
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  {
    std::lock_guard l(mu);
    // Set once all runtime threads are back, whether they ran out of work or were stopped. Without
    // it the grace thread would sit out its full time, or wait for ever if the body never ended.
    ran_out = true;
    changed.notify_all();
  }
  grace.join();
  view_peer::stop_view_sessions();
  // Comes after the runtime has ended, so no runtime task can hand the pool more work; join()
  // waits for what it still has.
  blocking.join();
  return result;
}

}  // namespace rovuvirod::blobs
