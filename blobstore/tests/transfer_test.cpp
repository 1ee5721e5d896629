// Two stores connected through the in-memory transport: the provider's
// handlers on one side, the fetching client on the other.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>

#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/blobstore/get.h"
#include "rovuvirod/blobstore/provider.h"
#include "rovuvirod/blobstore/remote.h"
#include "rovuvirod/crypto/blake3.h"
#include "rovuvirod/platform/transport_memory.h"
#include "rovuvirod/testing/coro_steps.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::blobstore {
namespace {

using platform::transport::BiStream;
using platform::transport::Connection;
using platform::transport::ConnectionError;
using platform::transport::StreamError;
using platform::transport::memory::Pair;
using platform::transport::memory::PairOptions;
using platform::transport::memory::Side;

// Open-ended, so a request built from it does not depend on the blob's length: the same value
// serves for a blob of 1 byte and one of 8 MiB.
const ChunkRanges kAll = ChunkRanges::all();

// The same size and seed give the same bytes in every run, since the generator's sequence is fixed
// by the standard. A test that needs a second blob with another hash passes another seed or size.
std::vector<uint8_t> data_of(uint64_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

using test_support::run_to_end;

// Serves every stream of the connection with the grant's handler until the connection ends.
asio::awaitable<void> serve(std::shared_ptr<Connection> connection, ServeContext context) {
  for (;;) {
    auto s = co_await connection->accept_bi();
    // This is how the loop ends: once a test closes or loses the connection, accept_bi() returns
    // an error instead of a stream.
    if (!s) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Spawned rather than awaited, so that the next stream is accepted while earlier ones are
    // still being answered. Copies of the context share their permits, which lets a test watch
    // them through its own copy.
    asio::co_spawn(ex, origin::serve_blob_stream(std::move(*s), context), asio::detached);
  }
}

// What the items of one get came to. A get that finishes sets `stats`, one that fails sets
// `error`.
struct Fetched {
  std::vector<uint64_t> progress;
  std::optional<Stats> stats;
  std::optional<GetError> error;
};

// `store` is held by reference, so the caller must keep that store open until the fetch has
// returned.
asio::awaitable<Fetched> fetch(std::shared_ptr<Connection> connection, GetRequest request,
                               const StoreClient& store, std::function<void(uint64_t)> on_progress = {}) {
  auto get = remote::fetch_blob(std::move(connection), std::move(request), store);
  auto ex = co_await asio::this_coro::executor;
  // The get comes as a coroutine and a receiver of its items. The coroutine does nothing until it
  // is started, so it has to be spawned before the loop below waits for the first item.
  asio::co_spawn(ex, std::move(get.run), asio::detached);
  Fetched f;
  // Ends when recv() gives none, that is when the get has dropped its sender and the queue is
  // drained, not at the first Done or Error.
  while (auto item = co_await get.items.recv()) {
    if (auto* p = std::get_if<GetProgressItem::Progress>(&item->v)) {
      f.progress.push_back(p->payload_bytes_read);
      // Called between two receives, so a callback can act on the connection while the get is
      // still running.
      if (on_progress) on_progress(p->payload_bytes_read);
    } else if (auto* d = std::get_if<GetProgressItem::Done>(&item->v)) {
      f.stats = d->stats;
    } else {
      // std::get throws for any other alternative, so a new kind of item would end the fetch with
      // an exception instead of being passed over.
      f.error = std::get<GetProgressItem::Error>(item->v).error;
    }
  }
  co_return f;
}

// What a raw request stream brings back.
struct Answer {
  // Whatever arrived before the end, kept even when the stream was then reset.
  std::vector<uint8_t> bytes;
  // Set only by a reset from the peer. A finished stream and a read error of another kind both
  // leave it empty.
  std::optional<platform::transport::AppCode> reset;
};

asio::awaitable<Answer> read_answer(platform::transport::RecvStream& in) {
  Answer a;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await in.read(buf);
    if (!n) {
      if (n.error().kind == StreamError::Kind::reset) a.reset = n.error().code;
      co_return a;
    }
    // A read of no bytes is the end of a finished stream.
    if (*n == 0) co_return a;
    a.bytes.insert(a.bytes.end(), buf.begin(), buf.begin() + *n);
  }
}

// Sends the bytes as they are, past the client's own encoding, so that a test can send requests
// the client would not build.
asio::awaitable<Answer> send_raw(Connection& connection, std::vector<uint8_t> request) {
  auto s = co_await connection.open_bi();
  if (!s) co_return Answer{};
  // A peer that refuses the request may reset the stream before taking it
  // all: the answer read says so.
  (void)co_await s->send->write_all(request);
  (void)s->send->finish();
  co_return co_await read_answer(*s->recv);
}

class TransferTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the tags go first, then the stores, and the directory
  // that holds their files last. Keep this order of declaration.
  test_support::TempDir dir;
  std::unique_ptr<Store> a, b;  // the provider's and the getter's stores
  // Filled by add(), which keeps the tag of each import here until the fixture goes.
  std::vector<std::shared_ptr<TempTag>> tags;

  void SetUp() override {
    a = open("a");
    b = open("b");
  }
  // Each name is a directory of its own below `dir`, so opening a new name gives a store that
  // holds nothing yet.
  std::unique_ptr<Store> open(const char* name) {
    StoreOptions o = store_options(dir / name);
    o.gc.reset();
    o.threads = 2;
    auto s = Store::open(dir / name / "blobs.db", std::move(o));
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }
  const StoreClient& provider() { return a->client(); }
  const StoreClient& getter() { return b->client(); }

  // Imports into the provider's store and returns the hash the import's tag carries. The items are
  // read to the end of the channel, and the tag comes with the Finished item.
  Hash add(const std::vector<uint8_t>& data, BlobFormat format = BlobFormat::raw) {
    // The captures by reference hold because run_to_end returns the coroutine's result, so the
    // lambda and the locals outlive the coroutine. The other helpers rely on the same.
    return run_to_end([&]() -> asio::awaitable<Hash> {
      ImportBytes import{Bytes(data), format, kGlobalScope};
      auto rx = co_await blobs::add_bytes(provider(), std::move(import));
      std::shared_ptr<TempTag> tag;
      while (auto item = co_await rx.recv()) {
        if (auto* f = std::get_if<ImportProgress::Finished>(&item->v)) tags.push_back(tag = f->tag);
      }
      // Thrown, so that run_to_end ends the test instead of it going on without a blob.
      if (!tag) throw std::runtime_error("the import ended without its tag");
      co_return tag->hash();
    });
  }

  ServeContext context(Pair& pair, const Hash& granted) {
    ServeContext ctx{pair.acceptor(), provider(), granted};
    return ctx;
  }

  // Asks the getter's store only after it has gone idle, so that writes of a fetch that has just
  // ended are counted. With BlobFormat::hash_seq the answer also covers the children.
  remote::LocalInfo local_info(const Hash& hash, BlobFormat format = BlobFormat::raw) {
    return run_to_end([&]() -> asio::awaitable<remote::LocalInfo> {
      (void)co_await blobs::wait_idle(getter());
      HashAndFormat content{hash, format};
      auto info = co_await remote::get_local_info(getter(), content);
      if (!info) throw std::runtime_error("local info: " + info.error().message);
      co_return std::move(*info);
    });
  }

  // Serves the grant on the pair's acceptor, fetches `request` from its dialler, then closes.
  Fetched fetch_granted(Pair& pair, const Hash& granted, const GetRequest& request) {
    return run_to_end([&]() -> asio::awaitable<Fetched> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, serve(pair.acceptor(), context(pair, granted)), asio::detached);
      auto f = co_await fetch(pair.dialler(), request, getter());
      // Makes accept_bi() fail on the other side, so that serve() returns instead of staying
      // parked.
      pair.dialler()->close(0, "done");
      co_return f;
    });
  }

  // Reads from the getter's store. A blob that cannot be read gives an empty vector, just as an
  // empty blob would, so the result says something only when compared with data that is not empty.
  std::vector<uint8_t> stored(const Hash& h) {
    return run_to_end([&]() -> asio::awaitable<std::vector<uint8_t>> {
      auto bytes = co_await blobs::get_bytes(getter(), h);
      co_return bytes ? std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size())
                      : std::vector<uint8_t>{};
    });
  }
};

TEST_F(TransferTest, WholeFetchVerifiesStoresAndReportsProgress) {
  // A blob of one byte, one of exactly one group, one of several groups with a short last one, and
  // one just past 64 groups.
  for (uint64_t size : {uint64_t{1}, uint64_t{16384}, uint64_t{100000}, (uint64_t{1} << 20) + 123}) {
    auto data = data_of(size, static_cast<uint32_t>(size));
    Hash h = add(data);
    GetRequest request{h, ChunkRangesSeq::root_only(kAll)};
    remote::LocalInfo before = local_info(h);
    EXPECT_FALSE(remote::local_is_complete(before));
    EXPECT_EQ(remote::local_bytes(before), 0u);
    // With nothing held, the request for the missing part is the whole request again, its open end
    // included.
    EXPECT_EQ(remote::missing_request(before), request);

    Pair pair({});
    auto got = fetch_granted(pair, h, request);
    // The message may dereference the error, because the streamed part is evaluated only when the
    // assertion fails.
    ASSERT_FALSE(got.error) << size << ": " << full_text(*got.error);
    ASSERT_TRUE(got.stats);
    // Rounds up to whole groups of 16384 bytes: 100000 gives (100000 + 16383) / 16384 = 7.
    uint64_t groups = std::max<uint64_t>(1, (size + kGroupSize - 1) / kGroupSize);
    EXPECT_EQ(got.stats->counters.payload_bytes_read, size);
    // Besides the payload come 8 bytes of size and a 64-byte parent for each join of two subtrees,
    // one fewer than there are groups. For 100000 bytes that is 8 + 64 * 6 = 392, for a single
    // group just 8.
    EXPECT_EQ(got.stats->counters.other_bytes_read, 8 + 64 * (groups - 1));
    // The same for all four sizes, because the request names an open range and not the length.
    EXPECT_EQ(got.stats->counters.other_bytes_written, 39u);
    ASSERT_FALSE(got.progress.empty());
    EXPECT_TRUE(std::is_sorted(got.progress.begin(), got.progress.end()));
    EXPECT_EQ(got.progress.back(), size);
    EXPECT_EQ(stored(h), data) << size;
    EXPECT_TRUE(remote::local_is_complete(local_info(h)));
  }
}

TEST_F(TransferTest, ResumeAfterACutAsksOnlyForTheMissingRanges) {
  // Large enough that the get cannot run to its end ahead of the progress it reports.
  const uint64_t size = uint64_t{8} << 20;
  auto data = data_of(size, 11);
  Hash h = add(data);
  GetRequest request{h, ChunkRangesSeq::root_only(kAll)};

  // The first get is cut once half of the blob has arrived.
  Pair first({});
  auto cut = run_to_end([&]() -> asio::awaitable<Fetched> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve(first.acceptor(), context(first, h)), asio::detached);
    // Runs inside fetch()'s loop, so the connection goes while the get is in the middle of its
    // work. Half is 4194304 bytes.
    std::function<void(uint64_t)> cut_at_half = [&](uint64_t done) {
      if (done >= size / 2) first.lose({ConnectionError::Kind::timed_out, 0, {}});
    };
    co_return co_await fetch(first.dialler(), request, getter(), std::move(cut_at_half));
  });
  ASSERT_TRUE(cut.error);
  EXPECT_FALSE(cut.stats);

  remote::LocalInfo info = local_info(h);
  EXPECT_FALSE(remote::local_is_complete(info));
  uint64_t held = remote::local_bytes(info);
  // One group less than half is allowed, since progress counts bytes read and the last group
  // counted need not have been stored: at least 4194304 - 16384 = 4177920 bytes.
  EXPECT_GE(held, size / 2 - kGroupSize);
  EXPECT_LT(held, size);
  GetRequest missing = remote::missing_request(info);
  // Everything minus what is held keeps its open end, so the expected request also runs on past
  // the end of the blob.
  ChunkRanges want = ranges::difference(kAll, info.bitfield.ranges);
  EXPECT_EQ(missing, (GetRequest{h, ChunkRangesSeq::root_only(want)}));

  // The second get's request is that one, and it reads only the rest.
  std::map<uint64_t, std::vector<uint8_t>> sent;
  PairOptions opts;
  // Records what the getter sends, by stream. A request may cross in several pieces, so they are
  // appended. `sent` is declared before the pair that holds this callback and so outlives it.
  opts.on_transit = [&](Side from, uint64_t stream, uint64_t, std::span<uint8_t> bytes) {
    if (from == Side::dialler) sent[stream].insert(sent[stream].end(), bytes.begin(), bytes.end());
  };
  Pair second(std::move(opts));
  auto rest = fetch_granted(second, h, missing);
  ASSERT_FALSE(rest.error) << full_text(*rest.error);
  ASSERT_EQ(sent.size(), 1u);
  auto wire = sent.begin()->second;
  // The first byte is the request's type, 0 for a get. decode_get takes what follows it.
  ASSERT_EQ(wire.front(), 0);
  EXPECT_EQ(protocol::decode_get(std::span(wire).subspan(1)), missing);
  // Together the two gets fetch no stored byte twice: what the second one reads and what was held
  // add up to the size.
  EXPECT_EQ(rest.stats->counters.payload_bytes_read, size - held);
  EXPECT_EQ(stored(h), data);
}

TEST_F(TransferTest, FiveStreamsFourServedTheFifthWaits) {
  auto data = data_of(65536, 5);
  Hash h = add(data);
  // A window smaller than a request keeps a request unread until its handler reads it,
  // and keeps the handlers from finishing while their answers are not read.
  PairOptions opts;
  opts.stream_window = 16;
  Pair pair(std::move(opts));
  // Kept by the test as well as handed to serve(), so that the permits can be looked at while
  // streams are being served.
  ServeContext ctx = context(pair, h);
  auto request = protocol::encode_get({h, ChunkRangesSeq::root_only(kAll)});

  run_to_end([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve(pair.acceptor(), ctx), asio::detached);
    struct Client {
      BiStream s;
      bool request_sent = false;
    };
    std::vector<std::shared_ptr<Client>> clients;
    // Room for all five indexes, so that no client waits on this channel.
    auto [headers_tx, headers_rx] = common::async::channel<size_t>(5);
    for (size_t i = 0; i < 5; ++i) {
      auto c = std::make_shared<Client>();
      auto opened = co_await pair.dialler()->open_bi();
      c->s = std::move(*opened);
      clients.push_back(c);
      // The lambda captures nothing and takes all it needs by value. Captures would live in the
      // lambda object, which is gone after this statement while the coroutine runs on; parameters
      // live in its frame.
      asio::co_spawn(
          ex,
          [](std::shared_ptr<Client> c, std::vector<uint8_t> req, size_t i,
             common::async::Sender<size_t> tx) -> asio::awaitable<void> {
            auto sent = co_await c->s.send->write_all(req);
            EXPECT_TRUE(sent) << i;
            (void)c->s.send->finish();
            // Reached only once the whole request is written. With a window of 16 bytes, that
            // needs a handler reading at the other end.
            c->request_sent = true;
            std::array<uint8_t, 8> header{};
            // The index is sent once the 8 bytes of size have arrived, the sign that this stream
            // is being served.
            if (co_await c->s.recv->read_full(header)) co_await tx.send(i);
          }(c, request, i, headers_tx),
          asio::detached);
    }
    // Drops the test's own sender. The channel then ends with the last client coroutine instead of
    // being held open from here.
    headers_tx.reset();
    std::vector<bool> served(5, false);
    for (int k = 0; k < 4; ++k) {
      auto index = co_await headers_rx.recv();
      served[*index] = true;
    }
    // Which stream has to wait is not assumed: it is the one whose index has not come in.
    size_t waiting = std::find(served.begin(), served.end(), false) - served.begin();
    EXPECT_EQ(ctx.permits->available(), 0u);
    EXPECT_FALSE(clients[waiting]->request_sent) << "the fifth request is not read while four are served";

    // One of the four ends; the fifth is read and served.
    size_t first = waiting == 0 ? 1 : 0;
    auto a1 = co_await read_answer(*clients[first]->s.recv);
    // The client has already read the size. What is left of 65536 bytes in four groups is the data
    // and three parents, 65536 + 192 = 65728 bytes.
    EXPECT_EQ(a1.bytes.size(), data.size() + 3 * 64);
    auto fifth = co_await headers_rx.recv();
    EXPECT_EQ(*fifth, waiting);
    EXPECT_TRUE(clients[waiting]->request_sent);
    // Reads the other answers to their end too, since their handlers cannot finish while the
    // window is full.
    for (size_t i = 0; i < 5; ++i) {
      if (i == first) continue;
      auto a = co_await read_answer(*clients[i]->s.recv);
      EXPECT_FALSE(a.reset);
      EXPECT_EQ(a.bytes.size() + 8, data.size() + 8 + 3 * 64) << i;
    }
    pair.dialler()->close(0, "done");
  });
}

TEST_F(TransferTest, WhatTheGrantAdmits) {
  auto data = data_of(3000, 2);
  Hash h = add(data);
  Hash other = add(data_of(10, 3));
  auto get = [](const Hash& hash, ChunkRangesSeq seq) {
    return protocol::encode_get({hash, std::move(seq)});
  };
  auto with_type = [](std::vector<uint8_t> wire, uint8_t type) {
    wire[0] = type;
    return wire;
  };
  std::vector<uint8_t> get_many = {9, 1};
  get_many.insert(get_many.end(), h.bytes.begin(), h.bytes.end());
  range_spec::encode(ChunkRangesSeq::root_only(kAll), get_many);
  std::vector<uint8_t> prefixed = get(h, ChunkRangesSeq::root_only(kAll));
  // The size is taken before the insertion, so the prefix counts the bytes after the type byte and
  // not itself. The request has to stay short enough for that count to fit one byte.
  prefixed.insert(prefixed.begin() + 1, static_cast<uint8_t>(prefixed.size() - 1));
  prefixed[0] = 8;
  std::vector<uint8_t> range_spec_req = {1};
  range_spec_req.insert(range_spec_req.end(), h.bytes.begin(), h.bytes.end());
  range_spec::encode_ranges(kAll, range_spec_req);

  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    // Empty when the stream must finish normally. A readable request outside the grant gets the
    // refused code, one that cannot be read the failed code.
    std::optional<uint64_t> reset;
    // The blob is one group, so the whole of it is 8 + 3000 bytes without a parent. It has chunks
    // 0 to 2 of 1024 bytes, the last with 3000 - 2048 = 952. A range from chunk 1000 brings the
    // size, the one parent above chunk 2 and that chunk: 8 + 64 + 952 = 1024.
    size_t answer_bytes;
  } cases[] = {
      {"the granted blob", get(h, ChunkRangesSeq::root_only(kAll)), std::nullopt, 8 + 3000},
      {"nothing of it", get(h, ChunkRangesSeq({{0, {}}, {1, {}}})), std::nullopt, 0},
      // The last chunk proves the size.
      {"past its end", get(h, ChunkRangesSeq::root_only(ChunkRanges::from(1000))), std::nullopt,
       8 + 64 + 952},
      {"another blob", get(other, ChunkRangesSeq::root_only(kAll)), kRequestRefusedCode, 0},
      {"every child too", get(h, ChunkRangesSeq::all()), kRequestRefusedCode, 0},
      {"children named", get(h, ChunkRangesSeq({{0, kAll}, {2, {}}})), kRequestRefusedCode, 0},
      {"type 1", range_spec_req, kRequestRefusedCode, 0},
      {"type 8", prefixed, kRequestRefusedCode, 0},
      {"type 9", get_many, kRequestRefusedCode, 0},
      {"unreadable", with_type(get(h, ChunkRangesSeq::root_only(kAll)), 2), kRequestFailedCode, 0},
  };
  for (auto& c : cases) {
    // A new connection and context for each case, so that refusals do not add up across cases and
    // close the connection.
    Pair pair({});
    auto answer = run_to_end([&]() -> asio::awaitable<Answer> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, serve(pair.acceptor(), context(pair, h)), asio::detached);
      auto a = co_await send_raw(*pair.dialler(), c.request);
      pair.dialler()->close(0, "done");
      co_return a;
    });
    EXPECT_EQ(answer.reset, c.reset) << c.name;
    EXPECT_EQ(answer.bytes.size(), c.answer_bytes) << c.name;
    // Code 0 is the one the test's own close() gave. A close by the provider would have left
    // another code here.
    EXPECT_EQ(pair.acceptor()->close_reason()->code, 0u) << c.name << ": one refusal does not close";
  }
}

TEST_F(TransferTest, ThirdRefusalClosesTheConnection) {
  Hash h = add(data_of(3000, 2));
  Hash other = add(data_of(10, 3));
  auto refused = protocol::encode_get({other, ChunkRangesSeq::root_only(kAll)});
  auto malformed = std::vector<uint8_t>{0x80};
  Pair pair({});
  run_to_end([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve(pair.acceptor(), context(pair, h)), asio::detached);
    auto& conn = *pair.dialler();
    // Two refusals among three malformed requests. If malformed ones counted too, the third entry
    // would already close the connection.
    for (auto* req : {&refused, &malformed, &refused, &malformed, &malformed}) {
      auto a = co_await send_raw(conn, *req);
      EXPECT_EQ(a.reset, req == &refused ? kRequestRefusedCode : kRequestFailedCode);
    }
    EXPECT_EQ(conn.close_reason(), std::nullopt) << "malformed requests count no strike";
    auto granted = protocol::encode_get({h, ChunkRangesSeq::root_only(kAll)});
    auto ok = co_await send_raw(conn, std::move(granted));
    EXPECT_EQ(ok.bytes.size(), 8u + 3000);
    auto third = co_await send_raw(conn, refused);
    // The close may overtake the reset of the third stream, so either one will do.
    EXPECT_TRUE(third.reset || conn.close_reason());
    // Waits until the close has reached this side, because the reason is compared after the
    // coroutine has ended.
    co_await conn.closed();
  });
  EXPECT_EQ(pair.dialler()->close_reason(),
            (ConnectionError{ConnectionError::Kind::application_closed, kThreeStrikesCode, "three-strikes"}));
}

TEST_F(TransferTest, ABitFlippedInTransitNeverReachesTheStore) {
  // 100000 bytes: parents 63, 31, 15, groups 0 and 1, parent 47, groups 2 and 3, ...
  auto data = data_of(100000, 4);
  Hash h = add(data);
  struct Case {
    // The answer starts with 8 bytes of size and the parents 63, 31 and 15, so group 0 begins at
    // 200, group 1 at 16584 and parent 47 at 32968. The three offsets, 16589, 33008 and 75, fall
    // in group 1, in parent 47 and in parent 31.
    uint64_t offset;  // in the answer
    const char* error;
    // What was verified before the damaged part stays. A bad group 1, which starts at chunk 16,
    // leaves chunks 0 to 15; a bad parent 47 leaves both groups before it.
    ChunkRanges kept;
  } cases[] = {
      {8 + 3 * 64 + 16384 + 5, "leaf hash mismatch: 16", ChunkRanges::range(0, 16)},
      {8 + 3 * 64 + 2 * 16384 + 40, "parent hash mismatch: TreeNode(47)", ChunkRanges::range(0, 32)},
      {8 + 64 + 3, "parent hash mismatch: TreeNode(31)", ChunkRanges()},
  };
  for (auto& c : cases) {
    auto b_dir = std::to_string(c.offset);
    // An empty getter for each case, named after the offset. With the store of the case before,
    // chunks kept there would show up in this one.
    b = open(b_dir.c_str());
    PairOptions opts;
    opts.on_transit = [&](Side from, uint64_t, uint64_t offset, std::span<uint8_t> bytes) {
      // The answer passes in pieces, and `offset` is where this piece starts. For a piece of 4096
      // bytes from 16384, offset 16589 is its byte 205.
      if (from == Side::acceptor && offset <= c.offset && c.offset < offset + bytes.size()) {
        bytes[c.offset - offset] ^= 0x10;
      }
    };
    Pair pair(std::move(opts));
    GetRequest request{h, ChunkRangesSeq::root_only(kAll)};
    auto got = fetch_granted(pair, h, request);
    ASSERT_TRUE(got.error) << c.error;
    EXPECT_TRUE(std::holds_alternative<GetError::Decode>(got.error->v));
    EXPECT_EQ(plain_text(*got.error), c.error);
    EXPECT_EQ(local_info(h).bitfield.ranges, c.kept) << c.error;
  }
}

TEST_F(TransferTest, GetFailures) {
  Hash h = add(data_of(5000, 8));
  // Hashed but never added, so the grant can name a blob that the provider does not have.
  Hash absent = Hash{crypto::blake3::hash(data_of(77, 9))};
  struct Case {
    const char* name;
    GetRequest request;
    Hash granted;
    const char* plain;
    // The plain text followed by the text of its cause, where there is one. A hash mismatch has
    // none, so both texts are equal.
    const char* full;
  } cases[] = {
      {"the provider lacks the blob",
       {absent, ChunkRangesSeq::root_only(kAll)},
       absent,
       "io: stream reset by peer: error 3",
       "io: stream reset by peer: error 3: stream reset by peer: error 3"},
      {"empty blob's size for another hash",
       {h, ChunkRangesSeq::root_only(kAll)},
       h,
       "leaf hash mismatch: 0",
       "leaf hash mismatch: 0"},
  };
  for (auto& c : cases) {
    PairOptions opts;
    if (c.granted == h) {
      // The provider's answer starts with a size of 0.
      opts.on_transit = [](Side from, uint64_t, uint64_t offset, std::span<uint8_t> bytes) {
        // Acts on the piece that starts the answer, which carries the size. A size of 0 announces
        // an empty blob, whose single leaf at chunk 0 cannot match the hash of 5000 bytes.
        if (from == Side::acceptor && offset == 0) std::fill(bytes.begin(), bytes.end(), 0);
      };
    }
    Pair pair(std::move(opts));
    auto got = fetch_granted(pair, c.granted, c.request);
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_EQ(plain_text(*got.error), c.plain) << c.name;
    EXPECT_EQ(full_text(*got.error), c.full) << c.name;
  }

  // No connection: the stream pair cannot be opened.
  Pair gone({});
  // Closed before the fetch starts, so the get fails at opening its stream and no request is sent.
  gone.dialler()->close(0, "gone");
  auto got = run_to_end([&]() -> asio::awaitable<Fetched> {
    GetRequest request{h, ChunkRangesSeq::root_only(kAll)};
    co_return co_await fetch(gone.dialler(), std::move(request), getter());
  });
  ASSERT_TRUE(got.error);
  EXPECT_EQ(full_text(*got.error), "local failure: failed to open stream pair: closed");
}

// A provider without a grant's limits, for hash sequences: every blob the
// request names, children from the root as the provider's store holds it.
asio::awaitable<void> serve_any(std::shared_ptr<Connection> connection, StoreClient store) {
  // Serves a single stream, unlike serve(): a second one on the same connection would not be
  // accepted.
  auto s = co_await connection->accept_bi();
  if (!s) co_return;
  auto request = co_await stream::read_request(*s->recv);
  if (!request || !std::holds_alternative<GetRequest>(request->body)) co_return;
  const auto& get = std::get<GetRequest>(request->body);
  RequestCounters counters;
  std::optional<HashSeq> seq;
  auto walk = get.ranges.non_empty();
  while (auto next = walk.next()) {
    Hash blob = get.hash;
    if (next->first > 0) {
      // The sequence is read from the store at the first child asked for and kept for the rest. A
      // request for the root alone does not parse it.
      if (!seq) {
        auto bytes = co_await blobs::get_bytes(store, get.hash);
        auto parsed = bytes ? HashSeq::parse(std::move(*bytes)) : std::unexpected(bytes.error());
        if (!parsed) break;
        seq = std::move(*parsed);
      }
      // Position 0 of a request is the root, so position n names child n - 1.
      auto child = seq->get(next->first - 1);
      // Needed to end a request for all children, whose ranges have no end. The stream is then
      // finished normally, not reset.
      if (!child) break;
      blob = *child;
    }
    if (!co_await provider::send_blob(store, blob, *next->second, *s->send, counters)) {
      s->send->reset(kRequestFailedCode);
      co_return;
    }
  }
  (void)s->send->finish();
}

TEST_F(TransferTest, HashSequences) {
  std::vector<std::vector<uint8_t>> children = {data_of(5000, 1), data_of(20000, 2), data_of(1, 3)};
  std::vector<uint8_t> seq_bytes;
  for (auto& c : children) {
    Hash ch = add(c);
    // A hash sequence is its children's hashes of 32 bytes one after another: three children make
    // a root of 96 bytes.
    seq_bytes.insert(seq_bytes.end(), ch.bytes.begin(), ch.bytes.end());
  }
  Hash root = add(seq_bytes, BlobFormat::hash_seq);
  // 100 bytes are not a whole number of 32-byte hashes, so this cannot be read as a sequence.
  Hash not_a_seq = add(data_of(100, 4));

  auto fetch_any = [&](GetRequest request) {
    Pair pair({});
    return run_to_end([&]() -> asio::awaitable<Fetched> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, serve_any(pair.acceptor(), provider()), asio::detached);
      auto f = co_await fetch(pair.dialler(), request, getter());
      pair.dialler()->close(0, "done");
      co_return f;
    });
  };

  // Children only while the root is not here: nothing to take the hashes from.
  auto early = fetch_any({root, ChunkRangesSeq({{0, {}}, {1, kAll}})});
  ASSERT_TRUE(early.error);
  EXPECT_TRUE(std::holds_alternative<GetError::LocalFailure>(early.error->v));

  // Everything: the ranges run on past the sequence, and the get stops at its end.
  GetRequest all{root, ChunkRangesSeq::all()};
  EXPECT_FALSE(remote::local_is_complete(local_info(root, BlobFormat::hash_seq)));
  auto got = fetch_any(all);
  ASSERT_FALSE(got.error) << full_text(*got.error);
  EXPECT_EQ(got.stats->counters.payload_bytes_read, 96u + 5000 + 20000 + 1);
  EXPECT_EQ(stored(root), seq_bytes);
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(stored(Hash::from_span(std::span(seq_bytes).subspan(32 * i, 32))), children[i]) << i;
  }
  remote::LocalInfo info = local_info(root, BlobFormat::hash_seq);
  EXPECT_TRUE(remote::local_is_complete(info));
  ASSERT_TRUE(info.children);
  EXPECT_EQ(info.children->hash_seq.size(), 3u);
  EXPECT_EQ(remote::local_bytes(info), 96u + 5000 + 20000 + 1);

  // A root that is no hash sequence is stored, then refused.
  auto bad = fetch_any({not_a_seq, ChunkRangesSeq::all()});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(full_text(*bad.error), "bad request: invalid hash sequence");
  // All 100 bytes are there: the root is fetched and stored like any blob before it is read as a
  // sequence.
  EXPECT_EQ(stored(not_a_seq).size(), 100u);
}

TEST(ProviderWriter, AnExportThatEndsWithoutItsFinalItemFails) {
  struct Case {
    // Whether the Done item is sent before the channel ends.
    bool done;
    const char* error;
  } cases[] = {{true, ""}, {false, "mpsc recv error: export ended without its final item"}};
  for (auto& c : cases) {
    Pair pair({});
    RequestCounters counters;
    auto [error, received] = run_to_end([&]() -> asio::awaitable<std::pair<std::string, size_t>> {
      // Nothing reads the channel until write_items() starts, so its capacity has to hold all the
      // items, or the sends below would wait without end.
      auto [tx, rx] = common::async::channel<EncodedItem>(4);
      std::vector<EncodedItem> items;
      items.push_back({EncodedItem::Size{3000}});
      // Less than the 3000 bytes announced. The case with Done still succeeds, so the writer goes
      // by the final item and not by a count of the bytes.
      items.push_back({EncodedItem::Leaf{0, Bytes(std::vector<uint8_t>(1024, 7))}});
      if (c.done) items.push_back({EncodedItem::Done{}});
      for (auto& item : items) co_await tx.send(std::move(item));
      // Drops the last sender, so that the writer sees the end of the channel after the queued
      // items.
      tx.reset();
      auto s = co_await pair.dialler()->open_bi();
      auto written = co_await provider::write_items(std::move(rx), *s->send, counters);
      (void)s->send->finish();
      auto in = co_await pair.acceptor()->accept_bi();
      auto answer = co_await read_answer(*in->recv);
      co_return std::make_pair(written ? std::string() : full_text(written.error()), answer.bytes.size());
    });
    EXPECT_EQ(error, c.error);
    // The same in both cases: the items before the missing Done have gone out by the time the
    // error is known.
    EXPECT_EQ(received, 8u + 1024);
    EXPECT_EQ(counters, (RequestCounters{1024, 8, 0, 0}));
  }
}

TEST(ProviderWriter, AFailedWriteNamesTheItemThatDidNotGoOut) {
  // The items go out as one write; the peer takes `window` bytes of it and stops the stream.
  struct Case {
    // 8 bytes take the size and leave out the parent. 72 bytes take both and leave out the leaf,
    // whose offset 16384 is chunk 16384 / 1024 = 16, the number in the error.
    size_t window;
    const char* error;
  } cases[] = {
      {8, "encode error: ParentWrite(TreeNode(15))"},
      {8 + 64, "encode error: LeafWrite(16)"},
  };
  for (auto& c : cases) {
    PairOptions opts;
    opts.stream_window = c.window;
    Pair pair(std::move(opts));
    asio::io_context io;
    auto [tx, rx] = common::async::channel<EncodedItem>(4);
    std::vector<EncodedItem> items;
    items.push_back({EncodedItem::Size{20000}});
    items.push_back({EncodedItem::Parent{15, {}}});
    items.push_back({EncodedItem::Leaf{16384, Bytes(std::vector<uint8_t>(3616, 1))}});
    items.push_back({EncodedItem::Done{}});
    // Sent without waiting, as this is no coroutine. The four items just fill the channel.
    for (auto& item : items) ASSERT_EQ(tx.try_send(item), common::async::TrySend::sent);
    tx.reset();
    auto opened = test_support::spawn(io, pair.dialler()->open_bi());
    test_support::drive(io);
    // Three steps down: the shared slot, the optional that is filled once the task has run, and
    // the result of open_bi().
    BiStream s = std::move(***opened);
    RequestCounters counters;
    auto written = test_support::spawn(io, provider::write_items(std::move(rx), *s.send, counters));
    auto accepted = test_support::spawn(io, pair.acceptor()->accept_bi());
    test_support::drive(io);
    // The write has to be parked on the full window at this point, so that the stop that follows
    // meets it halfway.
    ASSERT_FALSE(written->has_value()) << c.window;
    (***accepted).recv->stop(5);
    test_support::drive(io);
    ASSERT_TRUE(written->has_value());
    ASSERT_FALSE(**written);
    EXPECT_EQ(full_text((*written)->error()), c.error);
    // Only what the peer took is counted: 8, or 8 + 64 = 72.
    EXPECT_EQ(counters.other_bytes_written, c.window);
  }
}

}  // namespace
}  // namespace rovuvirod::blobstore
