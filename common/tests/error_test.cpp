#include "rovuvirod/common/error.h"

#include "rovuvirod/common/windows_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace rovuvirod::common {
namespace {

Result<int> half(int x) {
  if (x % 2 != 0) return fail(ErrorKind::invalid_argument, "odd");
  return x / 2;
}

Result<int> quarter(int x) {
  int h = ROVU_TRY(half(x));
  return ROVU_TRY(half(h));
}

TEST(Error, TryPropagatesFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{ErrorKind::invalid_argument, "odd"}));
}

// Expected compares as std::expected does: with another Expected (of any
// value type), a value and an error, either way round.
TEST(Error, ExpectedComparesAsStdExpected) {
  const Result<int> two = 2, other_two = quarter(8), three = 3, odd = half(3);
  const Result<long> long_two = 2;
  const Status done, failed = fail(ErrorKind::io, "x");
  EXPECT_TRUE(two == other_two && two == long_two && long_two == two && two != three && two != odd);
  EXPECT_TRUE(two == 2 && 2 == two && two != 3 && odd != 2);
  EXPECT_TRUE(odd == std::unexpected(Error{ErrorKind::invalid_argument, "odd"}) &&
              two != std::unexpected(Error{}));
  EXPECT_TRUE(done == Status{} && done != failed && failed == std::unexpected(Error{ErrorKind::io, "x"}));
  EXPECT_EQ(two, other_two);
  EXPECT_NE(odd, two);
}

TEST(Error, OsErrorCarriesNumberAndKind) {
  Error e = os_error("open /x", ENOENT);
  EXPECT_EQ(e.kind, ErrorKind::not_found);
  EXPECT_EQ(e.message, "open /x: No such file or directory (os error 2)");
  EXPECT_EQ(to_wire(e).class_word, "not_found");
  EXPECT_TRUE(retryable(kind_from_errno(EAGAIN)));
  EXPECT_FALSE(retryable(kind_from_errno(ENOSPC)));
}

TEST(ErrorDeathTest, CheckEndsProcess) {
  EXPECT_DEATH(ROVU_CHECK(1 + 1 == 3, "arithmetic broke"), "fatal: arithmetic broke");
}

TEST(Error, WindowsCodesOfErrnos) {
  const std::pair<int, uint32_t> cases[] = {
      {ENOENT, 2},   {ENOTDIR, 3},        {EACCES, 5},   {EPERM, 5},       {EISDIR, 5},
      {EROFS, 5},    {EMFILE, 4},         {ENFILE, 4},   {ENOMEM, 8},      {ETXTBSY, 32},
      {EINVAL, 87},  {ENOSPC, 112},       {EDQUOT, 112}, {ENOTEMPTY, 145}, {EBUSY, 170},
      {EEXIST, 183}, {ENAMETOOLONG, 206}, {EIO, 1117},   {ELOOP, 1921},
  };
  for (auto [err, code] : cases) EXPECT_EQ(windows_error_from_errno(err), code) << err;
  EXPECT_EQ(windows_error_from_errno(0), std::nullopt);
  EXPECT_EQ(windows_error_from_errno(EPROTO), std::nullopt);

  // A layer's exceptions win over the map; its fallback covers what neither names.
  const WindowsErrorException exceptions[] = {{EBUSY, 32}, {EPROTO, 13}};
  EXPECT_EQ(windows_error_from_errno(EBUSY, exceptions, 1117), 32u);
  EXPECT_EQ(windows_error_from_errno(EPROTO, exceptions, 1117), 13u);
  EXPECT_EQ(windows_error_from_errno(ENOENT, exceptions, 1117), 2u);
  EXPECT_EQ(windows_error_from_errno(ENOTCONN, exceptions, 1117), 1117u);
  EXPECT_EQ(windows_error_from_errno(EBUSY, {}, 1117), 170u);
}

}  // namespace
}  // namespace rovuvirod::common
