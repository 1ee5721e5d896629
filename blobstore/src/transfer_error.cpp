/*
 * Reports nested transfer errors in two ways: as text, through the chain_of overloads, and as one
 * common::ErrorKind, through the kind_of overloads. chain_of appends messages to an ErrorChain,
 * outermost first, and descends into the wrapped source, so the root cause comes last. kind_of
 * follows the same nesting but returns a single value, decided by the layer at hand or taken from
 * the source below it. The two families share no state, so a new kind or alternative has to be
 * considered in both.
 */
#include "rovuvirod/blobstore/transfer_error.h"

namespace rovuvirod::blobstore {

namespace {

// A link whose message embeds its source's plain text, followed by the source's chain.
template <class E>
void with_source(std::string prefix, const E& source, ErrorChain& out) {
  // The source's first message ends up in the chain twice, inside this link and as a link of its
  // own. With prefix "open: " and a source chain of a, b the links are "open: a", "a", "b".
  ErrorChain inner = chain(source);
  out.add(prefix + inner.plain());
  for (auto& m : inner.messages()) out.add(m);
}

// Unlike with_source, the message stands alone: "io error" over a source chain of a, b gives "io
// error", "a", "b", with nothing repeated.
template <class E>
void with_source_after(std::string message, const E& source, ErrorChain& out) {
  out.add(std::move(message));
  chain_of(source, out);
}

// Merges several lambdas into one overload set, so std::visit picks a handler by the alternative's
// type. Without the using line the inherited call operators would be ambiguous.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

}  // namespace

// Gives the outermost message, or an empty string for an empty chain, where front() would be
// undefined.
std::string ErrorChain::plain() const {
  return messages_.empty() ? std::string() : messages_.front();
}

std::string ErrorChain::full() const {
  std::string out;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += ": ";
    out += messages_[i];
  }
  return out;
}

// A single link prints the same as plain(). Links a, b, c print a, a blank line, "Caused by:",
// then b and c on indented lines of their own.
std::string ErrorChain::debug() const {
  std::string out = plain();
  if (messages_.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < messages_.size(); ++i) out += "\n    " + messages_[i];
  }
  return out;
}

void chain_of(const common::Error& e, ErrorChain& out) {
  // An error without text shows the name of its kind instead, so the link is not left blank.
  out.add(e.message.empty() ? std::string(common::kind_name(e.kind)) : e.message);
}

void chain_of(const platform::transport::ConnectionError& e, ErrorChain& out) {
  out.add(e.message());
}

void chain_of(const platform::transport::StreamError& e, ErrorChain& out) {
  out.add(e.message());
}

void chain_of(const EncodeError& e, ErrorChain& out) {
  out.add(e.message());
  // The io member counts for this kind alone; for the others the chain ends at the error's own
  // message.
  if (e.kind == EncodeError::Kind::io) chain_of(e.io, out);
}

void chain_of(const stream::DecodeError& e, ErrorChain& out) {
  out.add(e.message());
  using K = stream::DecodeError::Kind;
  if (e.kind == K::read || e.kind == K::write) chain_of(e.source, out);
}

void chain_of(const StoreCallError& e, ErrorChain& out) {
  // An rpc failure embeds its source's text in one link. The other kinds put two links before the
  // source: the error's own message and the fixed store message.
  if (e.kind == StoreCallError::Kind::rpc) return with_source("rpc error: ", e.source, out);
  out.add(e.message());
  out.add(std::string(StoreCallError::kStoreErrorMessage));
  chain_of(e.source, out);
}

void chain_of(const InitialNextError& e, ErrorChain& out) {
  // std::get throws std::bad_variant_access unless v holds Open.
  with_source("open: ", std::get<InitialNextError::Open>(e.v).source, out);
}

void chain_of(const ConnectedNextError& e, ErrorChain& out) {
  // With no catch-all handler, a new alternative in the variant fails to compile until it is
  // handled here.
  std::visit(Visit{
                 [&](const ConnectedNextError::Serialize& s) { with_source("serialize: ", s.source, out); },
                 [&](const ConnectedNextError::RequestTooBig&) { out.add("request too big"); },
                 [&](const ConnectedNextError::Write& w) { with_source("write: ", w.source, out); },
             },
             e.v);
}

void chain_of(const AtBlobHeaderNextError& e, ErrorChain& out) {
  std::visit(Visit{
                 [&](const AtBlobHeaderNextError::NotFound&) { out.add("not found"); },
                 [&](const AtBlobHeaderNextError::Read& r) { with_source("io: ", r.source, out); },
             },
             e.v);
}

void chain_of(const AtClosingNextError& e, ErrorChain& out) {
  // Adds no link of its own, so a closing error reads exactly like its source.
  chain_of(e.source, out);
}

void chain_of(const GetError& e, ErrorChain& out) {
  // The two named handlers win over the generic one for their own types. The remaining
  // alternatives pass through without a link, and a new one with a suitable source member would
  // silently take that path too.
  std::visit(Visit{
                 [&](const GetError::LocalFailure& f) { with_source_after("local failure", f.source, out); },
                 [&](const GetError::BadRequest& f) { with_source_after("bad request", f.source, out); },
                 [&](const auto& transparent) { chain_of(transparent.source, out); },
             },
             e.v);
}

void chain_of(const ProgressError& e, ErrorChain& out) {
  std::visit(Visit{
                 [&](const ProgressError::Limit&) { out.add("limit"); },
                 [&](const ProgressError::Permission&) { out.add("permission"); },
                 [&](const ProgressError::Internal& i) { chain_of(i.source, out); },
             },
             e.v);
}

void chain_of(const ExportBaoError& e, ErrorChain& out) {
  // The first link is where the failed step shows; kind_of for this type looks at the source
  // alone.
  std::visit(
      Visit{
          [&](const ExportBaoError::Send& s) { with_source_after("send error", s.source, out); },
          [&](const ExportBaoError::MpscRecv& s) { with_source_after("mpsc recv error", s.source, out); },
          [&](const ExportBaoError::OneshotRecv& s) {
            with_source_after("oneshot recv error", s.source, out);
          },
          [&](const ExportBaoError::Request& s) { with_source_after("request error", s.source, out); },
          [&](const ExportBaoError::ExportBaoIo& s) { with_source_after("io error", s.source, out); },
          [&](const ExportBaoError::ExportBaoInner& s) { with_source_after("encode error", s.source, out); },
          [&](const ExportBaoError::ClientError& s) { with_source_after("client error", s.source, out); },
      },
      e.v);
}

void chain_of(const HandleGetError& e, ErrorChain& out) {
  // The export error passes straight through, so its own link, such as "send error", comes first.
  std::visit(Visit{
                 [&](const HandleGetError::ExportBao& s) { chain_of(s.source, out); },
                 [&](const HandleGetError::InvalidHashSeq&) { out.add("Invalid hash sequence"); },
                 [&](const HandleGetError::InvalidOffset&) { out.add("Invalid offset"); },
             },
             e.v);
}

// ---- kinds

using common::ErrorKind;

ErrorKind kind_of(const common::Error& e) {
  return e.kind;
}

ErrorKind kind_of(const platform::transport::ConnectionError& e) {
  using K = platform::transport::ConnectionError::Kind;
  // A close counts as cancelled, while reset and transport_error count as unavailable. A value
  // that matches no case reaches the internal below the switch.
  switch (e.kind) {
    case K::application_closed:
    case K::locally_closed:
      return ErrorKind::cancelled;
    case K::timed_out:
      return ErrorKind::timeout;
    case K::reset:
    case K::transport_error:
      return ErrorKind::unavailable;
  }
  return ErrorKind::internal;
}

ErrorKind kind_of(const platform::transport::StreamError& e) {
  using K = platform::transport::StreamError::Kind;
  switch (e.kind) {
    // A reset stream maps to cancelled, whereas a reset connection maps to unavailable.
    case K::reset:
    case K::stopped:
      return ErrorKind::cancelled;
    // Keeps the connection's own kind, so a timed_out connection under a stream error still gives
    // timeout.
    case K::connection:
      return kind_of(e.connection);
    case K::closed_stream:
      return ErrorKind::internal;
  }
  return ErrorKind::internal;
}

ErrorKind kind_of(const EncodeError& e) {
  switch (e.kind) {
    case EncodeError::Kind::parent_hash_mismatch:
    case EncodeError::Kind::leaf_hash_mismatch:
    case EncodeError::Kind::size_mismatch:
      return ErrorKind::corrupt;  // the stored blob is damaged
    case EncodeError::Kind::parent_write:
    case EncodeError::Kind::leaf_write:
      return ErrorKind::cancelled;  // the reader went away
    case EncodeError::Kind::io:
      // Passes on the kind of the underlying error instead of folding all I/O failures into one.
      return e.io.kind;
  }
  return ErrorKind::internal;
}

ErrorKind kind_of(const stream::DecodeError& e) {
  using K = stream::DecodeError::Kind;
  switch (e.kind) {
    case K::chunk_not_found:
    case K::parent_not_found:
    case K::leaf_not_found:
      return ErrorKind::unavailable;  // the peer lacks the data; another may have it
    case K::parent_hash_mismatch:
    case K::leaf_hash_mismatch:
      return ErrorKind::corrupt;
    // These are the same two kinds for which chain_of descends into source.
    case K::read:
    case K::write:
      return e.source.kind;
  }
  return ErrorKind::internal;
}

ErrorKind kind_of(const StoreCallError& e) {
  // An rpc failure and a store failure are not told apart here; that difference shows in the text.
  return e.source.kind;
}

ErrorKind kind_of(const InitialNextError& e) {
  return kind_of(std::get<InitialNextError::Open>(e.v).source);
}

ErrorKind kind_of(const ConnectedNextError& e) {
  return std::visit(
      Visit{[](const ConnectedNextError::Serialize& x) { return x.source.kind; },
            [](const ConnectedNextError::RequestTooBig&) { return ErrorKind::invalid_argument; },
            [](const ConnectedNextError::Write& x) { return kind_of(x.source); }},
      e.v);
}

ErrorKind kind_of(const AtBlobHeaderNextError& e) {
  return std::visit(Visit{[](const AtBlobHeaderNextError::NotFound&) { return ErrorKind::not_found; },
                          [](const AtBlobHeaderNextError::Read& x) { return x.source.kind; }},
                    e.v);
}

ErrorKind kind_of(const AtClosingNextError& e) {
  return e.source.kind;
}

ErrorKind kind_of(const GetError& e) {
  // A bad request is invalid_argument whatever its source reports, while a local failure keeps its
  // source's kind.
  return std::visit(Visit{[](const GetError::LocalFailure& x) { return x.source.kind; },
                          [](const GetError::BadRequest&) { return ErrorKind::invalid_argument; },
                          [](const auto& x) { return kind_of(x.source); }},
                    e.v);
}

ErrorKind kind_of(const ProgressError& e) {
  return std::visit(Visit{[](const ProgressError::Limit&) { return ErrorKind::resource_exhausted; },
                          [](const ProgressError::Permission&) { return ErrorKind::permission_denied; },
                          [](const ProgressError::Internal& x) { return x.source.kind; }},
                    e.v);
}

ErrorKind kind_of(const ExportBaoError& e) {
  // Compiles only while each alternative has a source that kind_of accepts. A source that reports
  // timeout makes the whole error timeout.
  return std::visit([](const auto& x) { return kind_of(x.source); }, e.v);
}

ErrorKind kind_of(const HandleGetError& e) {
  // A bad hash sequence counts as damaged data, a bad offset as bad input.
  return std::visit(Visit{[](const HandleGetError::ExportBao& x) { return kind_of(x.source); },
                          [](const HandleGetError::InvalidHashSeq&) { return ErrorKind::corrupt; },
                          [](const HandleGetError::InvalidOffset&) { return ErrorKind::invalid_argument; }},
                    e.v);
}

ErrorKind kind_of(const hash::ParseError&) {
  return ErrorKind::invalid_argument;
}

}  // namespace rovuvirod::blobstore
