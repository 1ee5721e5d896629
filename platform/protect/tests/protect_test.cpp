#include "rovuvirod/platform/protect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace rovuvirod::platform::protect {
namespace {

namespace fs = std::filesystem;
using common::ErrorKind;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text(const crypto::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class Protect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("protect_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    scope_ = Scope{dir_ / "protect" / "user.key", "1000", "machine-a"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  Scope scope_;
};

TEST_F(Protect, RoundTripWithAFreshOwnerOnlyKey) {
  auto blob = protect(scope_, bytes("secret value"));
  ASSERT_TRUE(blob) << blob.error().message;
  EXPECT_EQ(blob->size(), 1 + 24 + 12 + 16u);
  EXPECT_EQ((*blob)[0], 1);
  EXPECT_EQ(text(unprotect(scope_, *blob).value()), "secret value");
  EXPECT_NE(protect(scope_, bytes("secret value")).value(), *blob);  // fresh nonce each time
  EXPECT_EQ(text(unprotect(scope_, protect(scope_, {}).value()).value()), "");

  struct stat st;
  ASSERT_EQ(::stat(scope_.key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(scope_.key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Protect, ForeignOrDamagedBlobsDoNotOpen) {
  auto blob = protect(scope_, bytes("secret")).value();
  Scope other_user = scope_, other_machine = scope_, other_key = scope_;
  other_user.user = "1001";
  other_machine.machine = "machine-b";
  other_key.key_file = dir_ / "elsewhere" / "user.key";
  ASSERT_TRUE(protect(other_key, bytes("x")));  // makes the other key
  for (const Scope& s : {other_user, other_machine, other_key})
    EXPECT_EQ(unprotect(s, blob).error().kind, ErrorKind::corrupt) << s.user << " " << s.machine;
  for (size_t i = 0; i < blob.size(); ++i) {
    auto damaged = blob;
    damaged[i] ^= 0x20;
    EXPECT_EQ(unprotect(scope_, damaged).error().kind, ErrorKind::corrupt) << i;
  }
  EXPECT_EQ(unprotect(scope_, std::span(blob).first(blob.size() - 1)).error().kind, ErrorKind::corrupt);
  EXPECT_EQ(unprotect(scope_, {}).error().kind, ErrorKind::corrupt);
}

TEST_F(Protect, KeyFileRules) {
  auto blob = std::vector<uint8_t>(41, 0);
  blob[0] = 1;
  EXPECT_EQ(unprotect(scope_, blob).error().kind, ErrorKind::not_found);  // no key yet, none is made
  EXPECT_FALSE(fs::exists(scope_.key_file));
  ASSERT_TRUE(protect(scope_, bytes("x")));
  EXPECT_EQ(unprotect(scope_, std::vector<uint8_t>{1, 2, 3}).error().kind, ErrorKind::corrupt);  // too short
  ::chmod(scope_.key_file.c_str(), 0640);
  EXPECT_EQ(protect(scope_, bytes("x")).error().kind, ErrorKind::permission_denied);
  ::chmod(scope_.key_file.c_str(), 0600);
  std::ofstream(scope_.key_file, std::ios::app) << "x";
  EXPECT_EQ(protect(scope_, bytes("x")).error().kind, ErrorKind::corrupt);
}

TEST_F(Protect, ConcurrentFirstUsesShareOneKey) {
  std::vector<std::vector<uint8_t>> blobs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < blobs.size(); ++i)
    threads.emplace_back([&, i] {
      blobs[i] = protect(scope_, bytes("v" + std::to_string(i))).value_or(std::vector<uint8_t>{});
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < blobs.size(); ++i) {
    auto plain = unprotect(scope_, blobs[i]);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(text(*plain), "v" + std::to_string(i));
  }
  size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(scope_.key_file.parent_path()))
    leftovers += entry.path() != scope_.key_file;
  EXPECT_EQ(leftovers, 0u);
}

TEST(ProtectScope, CurrentUserAndMachine) {
  auto scope = current_scope();
  ASSERT_TRUE(scope) << scope.error().message;
  EXPECT_EQ(scope->user, std::to_string(::getuid()));
  EXPECT_FALSE(scope->machine.empty());
  EXPECT_EQ(scope->key_file.filename(), "user.key");
}

}  // namespace
}  // namespace rovuvirod::platform::protect
