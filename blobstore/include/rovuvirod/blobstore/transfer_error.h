// Errors of serving and fetching blobs, and how every error of the blob
// protocol and the store API is shown.
//
// An error is a chain: itself, its source, the source's source ... Each link
// has one message, except a transparent one, which shows its source in its
// place. Shown plainly, an error is the first message of its chain; in full,
// all messages joined by ": "; in the debugging form, the first message, then
// "Caused by:" and the other messages one per line.
//
// These texts go to logs and to the controller only: a peer learns of a
// failure from stream resets and close codes.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/blobstore/outboard.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobstore {

class ErrorChain {
 public:
  void add(std::string message) { messages_.push_back(std::move(message)); }
  const std::vector<std::string>& messages() const { return messages_; }
  std::string plain() const;
  std::string full() const;
  std::string debug() const;

 private:
  std::vector<std::string> messages_;
};

// ---- the fetching side's steps

// Opening the request stream.
struct InitialNextError {
  struct Open {
    platform::transport::ConnectionError source;  // "open: {}"
  };
  std::variant<Open> v;
};

// Writing the request.
struct ConnectedNextError {
  struct Serialize {
    common::Error source;  // "serialize: {}"
  };
  struct RequestTooBig {};  // "request too big"
  struct Write {
    platform::transport::StreamError source;  // "write: {}"
  };
  std::variant<Serialize, RequestTooBig, Write> v;
};

// Reading a blob's 8-byte size.
struct AtBlobHeaderNextError {
  struct NotFound {};  // "not found": the stream ended before the size
  struct Read {
    common::Error source;  // "io: {}"
  };
  std::variant<NotFound, Read> v;
};

// Looking for data after the last blob; transparent.
struct AtClosingNextError {
  common::Error source;
};

// One get. The first six are transparent.
struct GetError {
  struct InitialNext {
    InitialNextError source;
  };
  struct ConnectedNext {
    ConnectedNextError source;
  };
  struct AtBlobHeaderNext {
    AtBlobHeaderNextError source;
  };
  struct Decode {
    stream::DecodeError source;
  };
  struct ChannelSend {
    common::Error source;  // handing a verified item to the store's import failed
  };
  struct AtClosingNext {
    AtClosingNextError source;
  };
  struct LocalFailure {
    common::Error source;  // "local failure"
  };
  struct BadRequest {
    common::Error source;  // "bad request"
  };
  std::variant<InitialNext, ConnectedNext, AtBlobHeaderNext, Decode, ChannelSend, AtClosingNext, LocalFailure,
               BadRequest>
      v;
};

// ---- the serving side

// A refusal or failure reported through the progress of an export.
struct ProgressError {
  struct Limit {};       // "limit"
  struct Permission {};  // "permission"
  struct Internal {
    common::Error source;  // transparent
  };
  std::variant<Limit, Permission, Internal> v;
};

// The failure of an export stream as its reader sees it.
struct ExportBaoError {
  struct Send {
    common::Error source;  // "send error"
  };
  struct MpscRecv {
    common::Error source;  // "mpsc recv error"
  };
  struct OneshotRecv {
    common::Error source;  // "oneshot recv error"
  };
  struct Request {
    common::Error source;  // "request error"
  };
  struct ExportBaoIo {
    common::Error source;  // "io error"
  };
  struct ExportBaoInner {
    EncodeError source;  // "encode error"
  };
  struct ClientError {
    ProgressError source;  // "client error"
  };
  std::variant<Send, MpscRecv, OneshotRecv, Request, ExportBaoIo, ExportBaoInner, ClientError> v;
};

// Serving one get.
struct HandleGetError {
  struct ExportBao {
    ExportBaoError source;  // transparent
  };
  struct InvalidHashSeq {};  // "Invalid hash sequence"
  struct InvalidOffset {};   // "Invalid offset"
  std::variant<ExportBao, InvalidHashSeq, InvalidOffset> v;
};

// ---- chains

void chain_of(const common::Error& e, ErrorChain& out);
void chain_of(const platform::transport::ConnectionError& e, ErrorChain& out);
void chain_of(const platform::transport::StreamError& e, ErrorChain& out);
void chain_of(const EncodeError& e, ErrorChain& out);
void chain_of(const stream::DecodeError& e, ErrorChain& out);
void chain_of(const StoreCallError& e, ErrorChain& out);
void chain_of(const InitialNextError& e, ErrorChain& out);
void chain_of(const ConnectedNextError& e, ErrorChain& out);
void chain_of(const AtBlobHeaderNextError& e, ErrorChain& out);
void chain_of(const AtClosingNextError& e, ErrorChain& out);
void chain_of(const GetError& e, ErrorChain& out);
void chain_of(const ProgressError& e, ErrorChain& out);
void chain_of(const ExportBaoError& e, ErrorChain& out);
void chain_of(const HandleGetError& e, ErrorChain& out);

// ---- kinds: what a caller can do about an error (retry, refuse, report),
// followed through transparent links to the error that decides it.

common::ErrorKind kind_of(const common::Error& e);
common::ErrorKind kind_of(const platform::transport::ConnectionError& e);
common::ErrorKind kind_of(const platform::transport::StreamError& e);
common::ErrorKind kind_of(const EncodeError& e);
common::ErrorKind kind_of(const stream::DecodeError& e);
common::ErrorKind kind_of(const StoreCallError& e);
common::ErrorKind kind_of(const InitialNextError& e);
common::ErrorKind kind_of(const ConnectedNextError& e);
common::ErrorKind kind_of(const AtBlobHeaderNextError& e);
common::ErrorKind kind_of(const AtClosingNextError& e);
common::ErrorKind kind_of(const GetError& e);
common::ErrorKind kind_of(const ProgressError& e);
common::ErrorKind kind_of(const ExportBaoError& e);
common::ErrorKind kind_of(const HandleGetError& e);
common::ErrorKind kind_of(const hash::ParseError& e);

template <class E>
ErrorChain chain(const E& e) {
  ErrorChain c;
  chain_of(e, c);
  return c;
}
template <class E>
std::string plain_text(const E& e) {
  return chain(e).plain();
}
template <class E>
std::string full_text(const E& e) {
  return chain(e).full();
}
template <class E>
std::string debug_text(const E& e) {
  return chain(e).debug();
}
// The error as one common::Error: its kind and its full text.
template <class E>
common::Error to_error(const E& e) {
  return common::Error{kind_of(e), full_text(e)};
}

}  // namespace rovuvirod::blobstore
