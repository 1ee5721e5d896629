// An engine over the in-process cloud-file layer with a stream port that
// answers from a table, and a program of the user beside it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/cloudfiles_testing.h"
#include "rovuvirod/platform/cloudfiles_user.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::file_streaming::live {

// Two tables serve the two kinds of request: answers for fetch, raw for get. A path without an
// entry is itself an answer, Missing from fetch and a refused connection from get, so a test lists
// just what it wants to succeed or to fail in another way. Both calls write to one log, in the
// order they came.
class TablePort : public StreamPort {
 public:
  common::Expected<std::string, StreamFailure> fetch(const std::string& path) override {
    // The whole path with its query is the key, compared as it stands. It is logged before the
    // lookup, so requests that fail show up in take_requests too.
    std::lock_guard lock(mu);
    requests.push_back(path);
    auto it = answers.find(path);
    if (it == answers.end()) return std::unexpected(StreamFailure::Missing);
    return it->second;
  }
  common::Result<RawAnswer> get(const std::string& path) override {
    std::lock_guard lock(mu);
    requests.push_back(path);
    auto it = raw.find(path);
    if (it == raw.end()) return common::fail(common::ErrorKind::unavailable, "connection refused");
    return it->second;
  }
  std::vector<std::string> take_requests() {
    std::lock_guard lock(mu);
    // The log is emptied as it is read, so each call gives the requests since the last one. Tests
    // also call it just to drop what their preparation asked for.
    return std::exchange(requests, {});
  }

  std::mutex mu;
  std::map<std::string, common::Expected<std::string, StreamFailure>> answers;
  std::map<std::string, RawAnswer> raw;
  std::vector<std::string> requests;
};

// The JSON of one item.
inline std::string item_json(const std::string& id, const std::string& parent, const std::string& kind,
                             const std::string& name, const std::string& version = "1", uint64_t size = 100) {
  // The size is written for the kind "flat" alone; for a folder or a symlink it is dropped, while
  // the version still goes into contentVersion. The strings are put in unescaped, so a name with a
  // quote or a backslash would not give valid JSON.
  std::string facts;
  if (kind == "flat") facts = fmt::format(R"(,"flat":{{"version":"{}","sizeBytes":{}}})", version, size);
  return fmt::format(
      R"({{"id":"{}","parentId":"{}","kind":"{}","name":"{}","contentVersion":"{}","metadataVersion":"m"{}}})",
      id, parent, kind, name, version, facts);
}

inline wire::WireItem item(const std::string& id, const std::string& parent, const std::string& kind,
                           const std::string& name, const std::string& version = "1", uint64_t size = 100) {
  // Built by way of the JSON and the real parser, so a test's item has the form the engine gets
  // from a listing.
  auto items = wire::parse_item(item_json(id, parent, kind, name, version, size));
  EXPECT_TRUE(items && items->size() == 1);
  return items->front();
}

// The in-process cloud-file layer with the share's root `root` registered,
// its state below `tmp`; empty (and the test failed) when that fails.
inline std::shared_ptr<cf::Platform> registered_root(const std::filesystem::path& tmp,
                                                     const std::filesystem::path& root,
                                                     std::chrono::milliseconds request_timeout) {
  std::filesystem::create_directories(root);
  // The fixtures put the engine's index.json in this folder; the cloud-file layer keeps its own
  // state apart from it, in "cf".
  std::filesystem::create_directories(tmp / "state" / "s1");
  cf::PlatformOptions options;
  options.state_dir = tmp / "cf";
  options.frontend = cf::Frontend::in_process;
  options.request_timeout = request_timeout;
  auto platform = cf::Platform::open(options);
  if (!platform) {
    // A fatal assertion can't be used in a function that returns a value, so the failure is added
    // by hand and the caller's ASSERT_TRUE on the null pointer ends its SetUp.
    ADD_FAILURE() << "the cloud-file layer did not open";
    return nullptr;
  }
  const auto registered =
      (*platform)->register_sync_root(cf::testing::test_root_info("Rovuvirod!S!pk", root));
  EXPECT_EQ(registered, cf::kOk);
  return registered == cf::kOk ? *platform : nullptr;
}

// A live engine connected to a root registered below a temporary folder,
// its port a `Port` (a TablePort) that answers the change feed's head;
// fixtures add the share's files and the user's programs.
template <class Port>
class LiveRootTest : public ::testing::Test {
 protected:
  // A derived fixture may override this: SetUp runs after construction, so the override is the one
  // called.
  virtual std::chrono::milliseconds request_timeout() const { return std::chrono::milliseconds(3000); }

  void SetUp() override {
    root_ = tmp_ / "home" / "Rovuvirod";
    platform_ = registered_root(tmp_.path(), root_, request_timeout());
    ASSERT_TRUE(platform_);
    port_ = std::make_shared<Port>();
    engine_ = std::make_shared<LiveEngine>(
        EngineOptions{root_, tmp_ / "state" / "s1" / "index.json", "", platform_, port_}, Index{});
    // The callbacks reach the engine through this outer pointer, so engine and holder must exist
    // before the root is connected.
    holder_ = std::make_shared<std::shared_ptr<LiveEngine>>(engine_);
    key_ = *platform_->connect_sync_root(root_, live_callbacks(holder_), 14);
    port_->answers["/stream/changes?head=1"] =
        R"({"anchor":"a0","updated":[],"deletedIds":[],"moreComing":false,"anchorExpired":false})";
  }

  void TearDown() override {
    // The order matters: the engine is told to stop, the root is disconnected so that callbacks
    // end, and then holder_ and engine_ are released, each of which keeps the engine alive. The
    // null checks cover a SetUp that stopped when the platform did not open.
    if (engine_) engine_->stopping = true;
    if (platform_) (void)platform_->disconnect_sync_root(key_);  // a test may have ended it
    holder_.reset();
    engine_.reset();
    platform_.reset();
  }

  test_support::TempDir tmp_;
  std::filesystem::path root_;
  std::shared_ptr<cf::Platform> platform_;
  std::shared_ptr<Port> port_;
  std::shared_ptr<LiveEngine> engine_;
  std::shared_ptr<std::shared_ptr<LiveEngine>> holder_;
  cf::ConnectionKey key_;
};

// Unlike LiveRootTest, this fixture doesn't connect the engine's own callbacks. The tests call the
// engine's functions directly, and the one callback registered here serves file data, so a request
// in the port's log comes from such a call.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "home" / "Rovuvirod";
    platform_ = registered_root(tmp_.path(), root_, std::chrono::milliseconds(2000));
    ASSERT_TRUE(platform_);
    // Data of any file: zeros, as the program asks for them.
    cf::CallbackTable table{
        {cf::CallbackType::fetch_data, [this](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
           // The answer covers exactly the required range, at the offset asked for. A user's read
           // of a placeholder thus succeeds with zero bytes and leaves data on disk, which the
           // refresh and footprint tests build on.
           std::vector<uint8_t> zeros(static_cast<size_t>(p.fetch_data.required_length));
           cf::OperationInfo op{cf::OperationType::transfer_data, info.connection_key, info.transfer_key};
           cf::OperationParameters params = cf::TransferDataParams{
               0, 0, zeros, p.fetch_data.required_file_offset, p.fetch_data.required_length};
           (void)platform_->execute(op, params);  // a cancelled fetch has nobody left to answer
         }}};
    key_ = *platform_->connect_sync_root(root_, std::move(table), 14);
    port_ = std::make_shared<TablePort>();
    engine_ = std::make_shared<LiveEngine>(
        EngineOptions{root_, tmp_ / "state" / "s1" / "index.json", "", platform_, port_}, Index{});
  }

  void TearDown() override {
    engine_.reset();
    platform_.reset();
  }

  // Answers one page of a folder's listing, the one asked for with `cursor`. Without `next` the
  // page ends the listing with null; an empty string is a different answer, a next cursor of "".
  // Folder and cursor are encoded as the engine encodes them, so "a b/c" is stored under
  // a%20b%2Fc.
  void children(const std::string& folder, const std::vector<std::string>& items,
                const std::string& cursor = "", std::optional<std::string> next = std::nullopt) {
    std::string body = R"({"items":[)";
    for (size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
    body += "],\"nextCursor\":" + (next ? "\"" + *next + "\"" : std::string("null")) + "}";
    port_->answers[fmt::format("/stream/children/{}?cursor={}&limit=1000", encode_segment(folder),
                               encode_segment(cursor))] = body;
  }
  void item_answer(const std::string& id, const std::string& json) {
    port_->answers["/stream/item/" + encode_segment(id)] = json;
  }
  void head(const std::string& anchor) {
    port_->answers["/stream/changes?head=1"] = fmt::format(
        R"({{"anchor":"{}","updated":[],"deletedIds":[],"moreComing":false,"anchorExpired":false}})", anchor);
  }
  // Places items straight into the index and on disk, as an earlier round did.
  void placed(const std::string& folder, const std::vector<wire::WireItem>& items) {
    // Taken in here, so tests call placed before they take population_lock for themselves.
    std::lock_guard population(engine_->population_lock);
    std::vector<PlacementRecord> records;
    {
      // Held while the names are planned and released before the disk is touched.
      std::lock_guard lock(engine_->index_mu);
      records = plan_names(engine_->index, folder, items);
    }
    auto [kept, infos] = build_create_infos(records);
    // The folder needs a placement of its own first: a test places "d" in "root" before it places
    // anything in "d".
    auto path = placement_path(*engine_, folder);
    // This ends the helper alone; the test that called it goes on, marked as failed.
    ASSERT_TRUE(path);
    (void)create_placeholders(*platform_, *path, infos);  // the entries' results say which were made
    std::vector<bool> created;
    // One flag for each info, in the same order, so an entry that could not be made on disk is
    // reported to record_population as not created.
    for (auto& i : infos) created.push_back(i.result == cf::kOk);
    record_population(*engine_, folder, kept, created);
  }
  // Reads what was saved, not what is in memory; a file that can't be read gives an empty string.
  std::string stored_index() {
    return platform::file::read_file(tmp_ / "state" / "s1" / "index.json", 1 << 20).value_or("");
  }

  test_support::TempDir tmp_;
  std::filesystem::path root_;
  std::shared_ptr<cf::Platform> platform_;
  cf::ConnectionKey key_;
  std::shared_ptr<TablePort> port_;
  std::shared_ptr<LiveEngine> engine_;
};

}  // namespace rovuvirod::desktop::file_streaming::live
