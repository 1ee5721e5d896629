// The metadata actor on its own: how commands become batches, and how the
// tag commands answer storage errors.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "meta/actor.h"
#include "meta/kv.h"
#include "rovuvirod/common/async/request.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/testing/coro_steps.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::blobstore::meta {
namespace {

using common::async::OneshotSender;
using test_support::run_to_end;

Hash hash_of(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

HashAndFormat value_of(uint8_t b) {
  return HashAndFormat{hash_of(b), BlobFormat::raw};
}

// Fails the table operations that `fails` names, while set.
class Faults {
 public:
  Faults() = default;
  explicit Faults(std::function<bool(const kv::FaultPoint&)> fails) {
    kv::fault_hook() = [fails = std::move(fails)](const kv::FaultPoint& p) -> std::optional<std::string> {
      if (fails(p)) return "injected";
      return std::nullopt;
    };
  }
  ~Faults() { kv::fault_hook() = nullptr; }
};

bool key_is(const kv::FaultPoint& p, std::string_view key) {
  return std::string_view(reinterpret_cast<const char*>(p.key.data()), p.key.size()) == key;
}

// One actor on a database in a temporary folder, with a clock that moves
// only when told. Commands may be queued before the actor starts.
class MetaActorTest : public ::testing::Test {
 protected:
  MetaActorTest() {
    auto ends = common::async::channel<Command>(64);
    tx_ = std::move(ends.first);
    rx_ = std::move(ends.second);
  }
  ~MetaActorTest() override { stop(); }

  void start(BatchOptions batch = {}) {
    auto a = Actor::start(dir_ / "blobs.db", std::move(rx_), std::make_shared<DeleteSet>(dir_ / "data"),
                          batch, clock_);
    ASSERT_TRUE(a) << a.error().message;
    actor_ = std::move(*a);
  }
  // Drops the handle and waits for the actor to end; a later start() opens
  // the same database again.
  void stop() {
    tx_.reset();
    actor_.reset();
    auto ends = common::async::channel<Command>(64);
    tx_ = std::move(ends.first);
    rx_ = std::move(ends.second);
  }

  // Queues a command without waiting: the actor may not be running yet.
  template <class R>
  common::async::OneshotReceiver<R> queue(std::function<Command(OneshotSender<R>)> make) {
    auto ends = common::async::oneshot<R>();
    Command c = make(std::move(ends.first));
    EXPECT_EQ(tx_.try_send(c), common::async::TrySend::sent);
    return std::move(ends.second);
  }

  template <class R>
  std::optional<R> ask(std::function<Command(OneshotSender<R>)> make) {
    auto reply = run_to_end([&]() { return common::async::request<R>(tx_, make); });
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }

  Status set_tag(const std::string& name, uint8_t value) {
    auto r = ask<Status>([&](OneshotSender<Status> tx) {
      return Command{SetTag{SetTagRequest{Tag{name}, value_of(value)}, std::move(tx)}};
    });
    EXPECT_TRUE(r) << "no reply to SetTag";
    return r ? *r : Status{};
  }

  // Tag names and the first byte of each value's hash.
  std::vector<std::pair<std::string, uint8_t>> tags() {
    auto r = ask<Result<std::vector<Result<TagEntry>>>>([](auto tx) {
      return Command{ListTags{ListTagsRequest{}, std::move(tx)}};
    });
    std::vector<std::pair<std::string, uint8_t>> out;
    EXPECT_TRUE(r && *r);
    if (!r || !*r) return out;
    for (const auto& e : **r) {
      EXPECT_TRUE(e);
      if (e) out.emplace_back(e->name.name, e->value.hash.bytes[0]);
    }
    return out;
  }

  std::optional<EntryState> get(const Hash& h) {
    auto r = ask<Result<std::optional<EntryState>>>([&](auto tx) { return Command{Get{h, std::move(tx)}}; });
    EXPECT_TRUE(r && *r) << "no reply to Get";
    return r && *r ? **r : std::nullopt;
  }

  test_support::TempDir dir_;
  common::ManualClock clock_;
  common::async::Sender<Command> tx_;
  common::async::Receiver<Command> rx_;
  std::unique_ptr<Actor> actor_;
};

EntryState partial(uint64_t size) {
  return EntryState{EntryState::Partial{size}};
}

// A write batch is all or nothing: when a later command of the batch fails,
// the earlier ones are lost with it. So whether `first` survives the failure
// of `second` shows whether the two shared a batch; either way each is
// answered only once its batch is over, with what became of it, and the
// actor goes on.
TEST_F(MetaActorTest, BatchesEndAtTheirCountOrWhenTheirWindowHasRunOut) {
  using std::chrono::hours;
  struct Case {
    size_t max_write_batch;
    std::chrono::nanoseconds window;
    bool one_batch;
  };
  for (const Case& c : {Case{1, hours(1), false}, Case{2, hours(1), true},
                        Case{2, std::chrono::nanoseconds(0), false}, Case{3, hours(1), true}}) {
    SCOPED_TRACE(testing::Message() << "count " << c.max_write_batch << ", window " << c.window.count());
    const Hash first = hash_of(1), second = hash_of(2);
    {
      Faults faults([&](const kv::FaultPoint& p) {
        return p.op == "put" && p.table == "blobs-0" && p.key.size() == 32 && p.key[0] == 2;
      });
      auto first_reply = queue<Status>([&](OneshotSender<Status> tx) {
        return Command{Set{first, partial(10), std::move(tx)}};
      });
      auto second_reply = queue<Status>([&](OneshotSender<Status> tx) {
        return Command{Set{second, partial(20), std::move(tx)}};
      });
      start(BatchOptions{1, c.max_write_batch, hours(1), c.window});
      auto r2 = run_to_end([&]() { return second_reply.recv(); });
      ASSERT_TRUE(r2 && !*r2);
      EXPECT_EQ(r2->error().message, "storage error: injected");
      auto r1 = run_to_end([&]() { return first_reply.recv(); });
      ASSERT_TRUE(r1);
      EXPECT_EQ(r1->has_value(), !c.one_batch);
      if (c.one_batch) {
        EXPECT_EQ(r1->error().message, "storage error: injected");
      }
    }
    // Still serving, and what it answered is what it kept, also after a restart.
    EXPECT_EQ(get(first).has_value(), !c.one_batch);
    stop();
    start();
    EXPECT_EQ(get(first).has_value(), !c.one_batch);
    EXPECT_FALSE(get(second).has_value());
    // Back to an empty database for the next case.
    auto done = ask<Status>([&](OneshotSender<Status> tx) {
      return Command{DeleteBlobs{BlobDeleteRequest{{first, second}, true}, std::move(tx)}};
    });
    ASSERT_TRUE(done && *done);
    stop();
  }
}

TEST_F(MetaActorTest, ABatchTakesACommandThatArrivesWithinItsWindow) {
  start(BatchOptions{1, 2, std::chrono::hours(1), std::chrono::hours(1)});
  // The first Update opens a batch that waits (by the clock, forever) for
  // a second command; a Get then joins it and sees the uncommitted write.
  // Both are answered once the batch, full, has committed.
  auto updated = queue<Status>([](OneshotSender<Status> tx) {
    return Command{Update{hash_of(5), partial(7), std::optional(std::move(tx))}};
  });
  using Got = Result<std::optional<EntryState>>;
  auto got = queue<Got>([](OneshotSender<Got> tx) { return Command{Get{hash_of(5), std::move(tx)}}; });
  auto e = run_to_end([&]() { return got.recv(); });
  ASSERT_TRUE(e && *e && **e);
  EXPECT_EQ((**e)->short_text(), "Partial { size: Some(7) }");
  auto r = run_to_end([&]() { return updated.recv(); });
  ASSERT_TRUE(r && *r);
}

TEST_F(MetaActorTest, AutoTagNamesComeFromTheClockAndCountUpWhenTaken) {
  start();
  auto create = [&](uint8_t v) {
    auto r = ask<Result<Tag>>([&](auto tx) {
      return Command{CreateTag{CreateTagRequest{value_of(v)}, std::move(tx)}};
    });
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->name : std::string();
  };
  EXPECT_EQ(create(1), "auto-2024-01-01T00:00:00.000Z");
  EXPECT_EQ(create(2), "auto-2024-01-01T00:00:00.000Z-1");
  clock_.advance(std::chrono::milliseconds(1234));
  EXPECT_EQ(create(3), "auto-2024-01-01T00:00:01.234Z");
}

// Every tag command answers a storage error to its caller, undoes what it
// wrote, and the actor goes on serving; nothing is half done after a restart.
TEST_F(MetaActorTest, TagCommandsAnswerStorageErrorsAndUndoTheirWrites) {
  struct Case {
    const char* name;
    std::function<bool(const kv::FaultPoint&)> fails;
    std::function<Command(OneshotSender<Status>)> status_command;  // or
    std::function<Command(OneshotSender<Result<uint64_t>>)> count_command;
    std::function<Command(OneshotSender<Result<Tag>>)> tag_command;
  };
  const std::vector<std::pair<std::string, uint8_t>> seeded{{"a", 1}, {"b", 2}, {"c", 3}};
  std::vector<Case> cases;
  cases.push_back({"set",
                   [](const kv::FaultPoint& p) { return p.op == "put" && key_is(p, "x"); },
                   [](OneshotSender<Status> tx) {
                     return Command{SetTag{SetTagRequest{Tag{"x"}, value_of(9)}, std::move(tx)}};
                   },
                   {},
                   {}});
  cases.push_back({"rename after the removal",
                   [](const kv::FaultPoint& p) { return p.op == "put" && key_is(p, "z"); },
                   [](OneshotSender<Status> tx) {
                     return Command{RenameTag{RenameTagRequest{Tag{"a"}, Tag{"z"}}, std::move(tx)}};
                   },
                   {},
                   {}});
  cases.push_back({"delete in the middle of the range",
                   [](const kv::FaultPoint& p) { return p.op == "remove" && key_is(p, "b"); },
                   {},
                   [](OneshotSender<Result<uint64_t>> tx) {
                     return Command{DeleteTags{DeleteTagsRequest{Tag{"a"}, Tag{"c"}}, std::move(tx)}};
                   },
                   {}});
  cases.push_back({"create whose look-up fails",
                   [](const kv::FaultPoint& p) { return p.op == "get" && p.table == "tags-0"; },
                   {},
                   {},
                   [](OneshotSender<Result<Tag>> tx) {
                     return Command{CreateTag{CreateTagRequest{value_of(9)}, std::move(tx)}};
                   }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    for (const auto& [name, v] : seeded) ASSERT_TRUE(set_tag(name, v));
    std::optional<Error> error;
    {
      Faults faults(c.fails);
      if (c.status_command) {
        auto r = ask<Status>(c.status_command);
        ASSERT_TRUE(r) << "the actor stopped";
        if (!*r) error = r->error();
      } else if (c.count_command) {
        auto r = ask<Result<uint64_t>>(c.count_command);
        ASSERT_TRUE(r) << "the actor stopped";
        if (!*r) error = r->error();
      } else {
        auto r = ask<Result<Tag>>(c.tag_command);
        ASSERT_TRUE(r) << "the actor stopped";
        if (!*r) error = r->error();
      }
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "storage error: injected");
    EXPECT_EQ(error->kind, ErrorKind::io);
    // Still serving, and the failed command left nothing behind.
    EXPECT_EQ(tags(), seeded);
    ASSERT_TRUE(set_tag("d", 4));
    stop();
    start();
    auto after = seeded;
    after.emplace_back("d", 4);
    EXPECT_EQ(tags(), after);
    auto cleared = ask<Result<uint64_t>>([](auto tx) {
      return Command{DeleteTags{DeleteTagsRequest{}, std::move(tx)}};
    });
    ASSERT_TRUE(cleared && *cleared);
    EXPECT_EQ(**cleared, 4u);
    stop();
  }
}

TEST_F(MetaActorTest, RenameOfAMissingTagIsNotFoundAndChangesNothing) {
  start();
  ASSERT_TRUE(set_tag("a", 1));
  auto r = ask<Status>([](OneshotSender<Status> tx) {
    return Command{RenameTag{RenameTagRequest{Tag{"missing"}, Tag{"a"}}, std::move(tx)}};
  });
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, ErrorKind::not_found);
  EXPECT_EQ(r->error().message, "tag not found");
  EXPECT_EQ(tags(), (std::vector<std::pair<std::string, uint8_t>>{{"a", 1}}));
}

}  // namespace
}  // namespace rovuvirod::blobstore::meta
