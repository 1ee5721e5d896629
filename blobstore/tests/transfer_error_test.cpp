// How the errors of the blob protocol and the store API show: plainly, in
// full and in the debugging form.
#include <gtest/gtest.h>

#include "rovuvirod/blobstore/transfer_error.h"

namespace rovuvirod::blobstore {
namespace {

using common::Error;
using common::ErrorKind;
using platform::transport::ConnectionError;
using platform::transport::StreamError;

TEST(TransferErrors, PlainAndFullTexts) {
  const Error io{ErrorKind::io, "disk gone"};
  struct Case {
    const char* name;
    ErrorChain chain;
    const char* plain;
    const char* full;
  } cases[] = {
      {"decode inside a get",
       chain(GetError{GetError::Decode{{stream::DecodeError::Kind::leaf_hash_mismatch, 12, {}}}}),
       "leaf hash mismatch: 12", "leaf hash mismatch: 12"},
      {"parent not found",
       chain(GetError{GetError::Decode{{stream::DecodeError::Kind::parent_not_found, 7, {}}}}),
       "parent not found TreeNode(7)", "parent not found TreeNode(7)"},
      {"decode read", chain(stream::DecodeError{stream::DecodeError::Kind::read, 0, io}), "read: disk gone",
       "read: disk gone: disk gone"},
      {"client error",
       chain(HandleGetError{
           HandleGetError::ExportBao{{ExportBaoError::ClientError{{ProgressError::Permission{}}}}}}),
       "client error", "client error: permission"},
      {"internal progress error",
       chain(ProgressError{ProgressError::Internal{{ErrorKind::unavailable, "channel closed"}}}),
       "channel closed", "channel closed"},
      {"store worker gone",
       chain(StoreCallError{StoreCallError::Kind::rpc, {ErrorKind::unavailable, "channel closed"}}),
       "rpc error: channel closed", "rpc error: channel closed: channel closed"},
      {"store's own error", chain(StoreCallError{StoreCallError::Kind::inner, io}), "inner error: Error::Io",
       "inner error: Error::Io: Error::Io: disk gone"},
      {"encode mismatch", chain(EncodeError{EncodeError::Kind::parent_hash_mismatch, 7, {}}),
       "ParentHashMismatch(TreeNode(7))", "ParentHashMismatch(TreeNode(7))"},
      {"encode in an export",
       chain(ExportBaoError{ExportBaoError::ExportBaoInner{{EncodeError::Kind::leaf_write, 32, {}}}}),
       "encode error", "encode error: LeafWrite(32)"},
      {"export ended early",
       chain(ExportBaoError{ExportBaoError::MpscRecv{{ErrorKind::unavailable, "no Done"}}}),
       "mpsc recv error", "mpsc recv error: no Done"},
      {"bad hash sequence", chain(HandleGetError{HandleGetError::InvalidHashSeq{}}), "Invalid hash sequence",
       "Invalid hash sequence"},
      {"open",
       chain(GetError{
           GetError::InitialNext{{InitialNextError::Open{{ConnectionError::Kind::timed_out, 0, {}}}}}}),
       "open: timed out", "open: timed out: timed out"},
      {"request too big", chain(GetError{GetError::ConnectedNext{{ConnectedNextError::RequestTooBig{}}}}),
       "request too big", "request too big"},
      {"write",
       chain(GetError{
           GetError::ConnectedNext{{ConnectedNextError::Write{{StreamError::Kind::stopped, 1, {}}}}}}),
       "write: sending stopped by peer: error 1",
       "write: sending stopped by peer: error 1: sending stopped by peer: error 1"},
      {"blob not held", chain(GetError{GetError::AtBlobHeaderNext{{AtBlobHeaderNextError::NotFound{}}}}),
       "not found", "not found"},
      {"extra data check", chain(GetError{GetError::AtClosingNext{{io}}}), "disk gone", "disk gone"},
      {"store's import", chain(GetError{GetError::ChannelSend{io}}), "disk gone", "disk gone"},
      {"local failure",
       chain(
           GetError{GetError::LocalFailure{{ErrorKind::unavailable, "failed to open stream pair: closed"}}}),
       "local failure", "local failure: failed to open stream pair: closed"},
      {"bad request", chain(GetError{GetError::BadRequest{{ErrorKind::corrupt, "invalid hash sequence"}}}),
       "bad request", "bad request: invalid hash sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chain.plain(), c.plain) << c.name;
    EXPECT_EQ(c.chain.full(), c.full) << c.name;
  }
}

TEST(TransferErrors, DebugFormListsTheCauses) {
  GetError e{GetError::LocalFailure{{ErrorKind::io, "error reading from import stream: disk full"}}};
  EXPECT_EQ(debug_text(e), "local failure\n\nCaused by:\n    error reading from import stream: disk full");
  HandleGetError nested{HandleGetError::ExportBao{{ExportBaoError::ClientError{{ProgressError::Limit{}}}}}};
  EXPECT_EQ(debug_text(nested), "client error\n\nCaused by:\n    limit");
  EXPECT_EQ(debug_text(HandleGetError{HandleGetError::InvalidOffset{}}), "Invalid offset");
  EXPECT_EQ(plain_text(e), "local failure");
  EXPECT_EQ(full_text(nested), "client error: limit");
  StoreCallError inner{StoreCallError::Kind::inner, {ErrorKind::not_found, "tag not found"}};
  EXPECT_EQ(debug_text(inner), "inner error: Error::Io\n\nCaused by:\n    Error::Io\n    tag not found");
}

// The kind says what a caller can do: retry (unavailable, timeout), give up
// on this peer or request, or report damage; links pass their source's kind on.
TEST(TransferErrors, KindsFollowTheDecidingLink) {
  using DK = stream::DecodeError::Kind;
  const ConnectionError timed_out{ConnectionError::Kind::timed_out, 0, {}};
  const ConnectionError closed{ConnectionError::Kind::application_closed, 3, "bye"};
  struct Case {
    const char* name;
    ErrorKind kind;
    ErrorKind expected;
  } cases[] = {
      {"open on a connection that timed out",
       kind_of(GetError{GetError::InitialNext{{InitialNextError::Open{timed_out}}}}), ErrorKind::timeout},
      {"write after the peer closed",
       kind_of(GetError{GetError::ConnectedNext{{ConnectedNextError::Write{StreamError::lost(closed)}}}}),
       ErrorKind::cancelled},
      {"request too big", kind_of(GetError{GetError::ConnectedNext{{ConnectedNextError::RequestTooBig{}}}}),
       ErrorKind::invalid_argument},
      {"stream ended before the size",
       kind_of(GetError{GetError::AtBlobHeaderNext{{AtBlobHeaderNextError::NotFound{}}}}),
       ErrorKind::not_found},
      {"leaf hash mismatch", kind_of(GetError{GetError::Decode{{DK::leaf_hash_mismatch, 1, {}}}}),
       ErrorKind::corrupt},
      {"the peer lacks a leaf", kind_of(GetError{GetError::Decode{{DK::leaf_not_found, 1, {}}}}),
       ErrorKind::unavailable},
      {"decode write failed",
       kind_of(stream::DecodeError{DK::write, 0, Error{ErrorKind::resource_exhausted, "disk full"}}),
       ErrorKind::resource_exhausted},
      {"permission refused",
       kind_of(HandleGetError{
           HandleGetError::ExportBao{{ExportBaoError::ClientError{{ProgressError::Permission{}}}}}}),
       ErrorKind::permission_denied},
      {"limit", kind_of(ProgressError{ProgressError::Limit{}}), ErrorKind::resource_exhausted},
      {"stored blob damaged",
       kind_of(
           ExportBaoError{ExportBaoError::ExportBaoInner{{EncodeError::Kind::parent_hash_mismatch, 7, {}}}}),
       ErrorKind::corrupt},
      {"invalid hash sequence", kind_of(HandleGetError{HandleGetError::InvalidHashSeq{}}),
       ErrorKind::corrupt},
      {"invalid offset", kind_of(HandleGetError{HandleGetError::InvalidOffset{}}),
       ErrorKind::invalid_argument},
      {"store worker gone",
       kind_of(StoreCallError{StoreCallError::Kind::rpc, {ErrorKind::unavailable, "gone"}}),
       ErrorKind::unavailable},
      {"bad hash text", kind_of(hash::ParseError{}), ErrorKind::invalid_argument},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind, c.expected) << c.name;
  // As one error: the kind beside the full text, which is unchanged.
  const GetError e{GetError::Decode{{DK::read, 0, Error{ErrorKind::io, "disk gone"}}}};
  EXPECT_EQ(to_error(e), (Error{ErrorKind::io, full_text(e)}));
  EXPECT_EQ(full_text(e), "read: disk gone: disk gone");
}

}  // namespace
}  // namespace rovuvirod::blobstore
