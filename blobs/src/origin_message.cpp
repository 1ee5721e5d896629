/*
 * Turns each origin message into frame bytes and back, renders it as text, and pumps incoming
 * frames into a channel. On the way out write_origin_frame calls encode, which writes the variant
 * index as a tag and then the fields; on the way in read_origin_frame hands the payload to
 * decode_origin, which switches on that tag. The two sides share no schema, so the field order in
 * encode and decode_origin has to be changed together. start_reader ties a stream to a background
 * task that repeats read_origin_frame until a read fails or the receiver no longer takes items.
 */
#include "origin_message.h"

#include <fmt/format.h>

#include "deadline.h"

namespace rovuvirod::blobs::origin {

namespace {

// Both tables are indexed by the numeric value of DenyClass, so their entries must stay in the
// enum's order: unknown_requester is 1 and finds "unknown-requester" here and "UnknownRequester"
// below.
constexpr std::string_view kWords[] = {"permission", "unknown-requester", "unavailable",
                                       "changed",    "upgrade-required",  "busy"};
constexpr std::string_view kNames[] = {"Permission", "UnknownRequester", "Unavailable",
                                       "Changed",    "UpgradeRequired",  "Busy"};

// Evaluates a decoder call and, on failure, returns its error from the enclosing function;
// otherwise declares var holding the value. It expands to several statements and declares two
// names, so it needs a braced scope and cannot be the body of an unbraced if.
#define OM_READ(var, expr)                                                \
  auto var##_read = (expr);                                               \
  if (!var##_read) return std::unexpected(std::move(var##_read).error()); \
  auto var = std::move(*var##_read)

}  // namespace

// The class must be one of the six enumerators, because its value goes straight into the table as
// an index.
std::string_view deny_word(DenyClass c) {
  return kWords[static_cast<size_t>(c)];
}

std::string_view deny_name(DenyClass c) {
  return kNames[static_cast<size_t>(c)];
}

// Matching is exact and case-sensitive: "busy" is found at index 5 and gives DenyClass::busy,
// while "Busy" gives nullopt.
std::optional<DenyClass> deny_class_from_word(std::string_view word) {
  for (size_t i = 0; i < std::size(kWords); ++i)
    if (kWords[i] == word) return static_cast<DenyClass>(i);
  return std::nullopt;
}

Bytes encode(const OriginMessage& m) {
  wire::Encoder e;
  // The position of the alternative in OriginMessage::v is the tag on the wire: Hello is 0,
  // HelloBound 7, Bound 8. Reordering the variant, or inserting before its end, changes the format
  // and breaks the case numbers in decode_origin.
  e.variant(static_cast<uint32_t>(m.v.index()));
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        using M = OriginMessage;
        if constexpr (std::is_same_v<T, M::Hello> || std::is_same_v<T, M::HelloBound>) {
          e.text(q.grant);
          e.u32(q.protocol_version);
          e.bytes(q.blobs_alpn);
          // HelloBound begins with the same three fields as Hello and adds two, which lets
          // decode_origin read both through one case.
          if constexpr (std::is_same_v<T, M::HelloBound>) {
            e.bytes(q.credential);
            e.bytes(q.binding);
          }
        } else if constexpr (std::is_same_v<T, M::Preparing>) {
          e.u64(q.hashed_bytes);
          e.u64(q.total_bytes);
        } else if constexpr (std::is_same_v<T, M::Ready>) {
          e.text(q.hash);
          e.u64(q.size);
          e.text(q.xxh3);
          // The presence flag goes out even when xxh64 is absent; without it the decoder could not
          // tell whether the next bytes are the text or the expiry.
          e.option(q.xxh64.has_value());
          if (q.xxh64) e.text(*q.xxh64);
          e.u64(q.exp_unix_ms);
        } else if constexpr (std::is_same_v<T, M::Renew>) {
          e.text(q.grant);
        } else if constexpr (std::is_same_v<T, M::Renewed>) {
          e.u64(q.exp_unix_ms);
        } else if constexpr (std::is_same_v<T, M::Deny>) {
          // The class is a second tag inside the message, so busy is sent as 5 after the outer tag
          // 5 of Deny.
          e.variant(static_cast<uint32_t>(q.cls));
        } else if constexpr (std::is_same_v<T, M::Close>) {
          e.text(q.reason);
        } else if constexpr (std::is_same_v<T, M::Bound>) {
          e.bytes(q.proof);
          e.bytes(q.binding);
        }
      },
      m.v);
  return e.take();
}

common::Result<OriginMessage> decode_origin(std::span<const uint8_t> payload) {
  using M = OriginMessage;
  wire::Decoder d(payload);
  // The bound of nine matches the number of alternatives in the variant. Index 8 has no case of
  // its own and falls to default, so a new alternative needs a higher bound, its own case and a
  // branch in encode.
  OM_READ(index, d.variant(9));
  switch (index) {
    // Tags 0 and 7 share their first three fields; tag 0 returns after them and tag 7 reads on for
    // the credential and the binding.
    case 0:
    case 7: {
      OM_READ(grant, d.text());
      OM_READ(version, d.u32());
      OM_READ(alpn, d.bytes());
      if (index == 0) return M{M::Hello{std::move(grant), version, std::move(alpn)}};
      OM_READ(credential, d.bytes());
      OM_READ(binding, d.bytes());
      return M{M::HelloBound{std::move(grant), version, std::move(alpn), std::move(credential),
                             std::move(binding)}};
    }
    case 1: {
      OM_READ(hashed, d.u64());
      OM_READ(total, d.u64());
      return M{M::Preparing{hashed, total}};
    }
    case 2: {
      M::Ready r;
      OM_READ(hash, d.text());
      OM_READ(size, d.u64());
      OM_READ(xxh3, d.text());
      // Mirrors the flag written by encode: the xxh64 text is read only when the flag is set, and
      // otherwise the optional stays empty and the expiry follows directly.
      OM_READ(has_xxh64, d.option());
      r.hash = std::move(hash);
      r.size = size;
      r.xxh3 = std::move(xxh3);
      if (has_xxh64) {
        OM_READ(xxh64, d.text());
        r.xxh64 = std::move(xxh64);
      }
      OM_READ(exp, d.u64());
      r.exp_unix_ms = exp;
      return M{std::move(r)};
    }
    case 3: {
      OM_READ(grant, d.text());
      return M{M::Renew{std::move(grant)}};
    }
    case 4: {
      OM_READ(exp, d.u64());
      return M{M::Renewed{exp}};
    }
    case 5: {
      // Bounding the tag by kDenyClasses keeps the cast within the enum, and so keeps deny_word
      // and deny_name inside their tables.
      OM_READ(cls, d.variant(kDenyClasses));
      return M{M::Deny{static_cast<DenyClass>(cls)}};
    }
    case 6: {
      OM_READ(reason, d.text());
      return M{M::Close{std::move(reason)}};
    }
    default: {
      OM_READ(proof, d.bytes());
      OM_READ(binding, d.bytes());
      return M{M::Bound{std::move(proof), std::move(binding)}};
    }
  }
}

// Doubled braces are fmt escapes that print one brace; the branches that join strings with +
// therefore write single ones.
std::string to_text(const OriginMessage& m) {
  using M = OriginMessage;
  return std::visit(
      [](const auto& q) -> std::string {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, M::Hello>) {
          return fmt::format("Hello {{ grant: {}, protocol_version: {}, blobs_alpn: {} }}",
                             wire::quoted(q.grant), q.protocol_version, wire::byte_list(q.blobs_alpn));
        } else if constexpr (std::is_same_v<T, M::HelloBound>) {
          return fmt::format(
              "HelloBound {{ grant: {}, protocol_version: {}, blobs_alpn: {}, credential: {}, binding: {} }}",
              wire::quoted(q.grant), q.protocol_version, wire::byte_list(q.blobs_alpn),
              wire::byte_list(q.credential), wire::byte_list(q.binding));
        } else if constexpr (std::is_same_v<T, M::Preparing>) {
          return fmt::format("Preparing {{ hashed_bytes: {}, total_bytes: {} }}", q.hashed_bytes,
                             q.total_bytes);
        } else if constexpr (std::is_same_v<T, M::Ready>) {
          return fmt::format("Ready {{ hash: {}, size: {}, xxh3: {}, xxh64: {}, exp_unix_ms: {} }}",
                             wire::quoted(q.hash), q.size, wire::quoted(q.xxh3),
                             q.xxh64 ? "Some(" + wire::quoted(*q.xxh64) + ")" : std::string("None"),
                             q.exp_unix_ms);
        } else if constexpr (std::is_same_v<T, M::Renew>) {
          return "Renew { grant: " + wire::quoted(q.grant) + " }";
        } else if constexpr (std::is_same_v<T, M::Renewed>) {
          return fmt::format("Renewed {{ exp_unix_ms: {} }}", q.exp_unix_ms);
        } else if constexpr (std::is_same_v<T, M::Deny>) {
          return "Deny { class: " + std::string(deny_name(q.cls)) + " }";
        } else if constexpr (std::is_same_v<T, M::Close>) {
          return "Close { reason: " + wire::quoted(q.reason) + " }";
        } else {
          return fmt::format("Bound {{ proof: {}, binding: {} }}", wire::byte_list(q.proof),
                             wire::byte_list(q.binding));
        }
      },
      m.v);
}

namespace {

// Holds its own reference to the stream, so the frame reader and the stream it points to live as
// long as the task does.
asio::awaitable<void> read_frames(std::shared_ptr<OriginStream> s,
                                  common::async::Sender<common::Result<OriginMessage>> out) {
  for (;;) {
    auto m = co_await read_origin_frame(s->framed);
    // Noted before the move below gives the result away. A failed read is still sent, so the
    // receiver learns why the frames ended, and only then does the loop stop.
    const bool failed = !m;
    const bool taken = co_await out.send(std::move(m));
    if (failed || !taken) co_return;
  }
}

}  // namespace

common::async::Receiver<common::Result<OriginMessage>> start_reader(const asio::any_io_executor& ex,
                                                                    std::shared_ptr<OriginStream> stream) {
  auto ends = common::async::channel<common::Result<OriginMessage>>(4);
  // The frame reader keeps a raw pointer to the receiving half owned by the same OriginStream. It
  // must be set before the next line moves the shared pointer into the task, which reads through
  // it.
  stream->framed.stream = stream->stream.recv.get();
  spawn_task(ex, read_frames(std::move(stream), std::move(ends.first)));
  return std::move(ends.second);
}

asio::awaitable<common::Result<void>> write_origin_frame(platform::transport::SendStream& out,
                                                         const OriginMessage& m) {
  wire::Bytes payload = encode(m);
  // Writing uses the same size limit as read_origin_frame, so both directions agree on the largest
  // frame.
  co_return co_await wire::write_frame(out, std::move(payload), wire::kFrameLimit);
}

asio::awaitable<common::Result<OriginMessage>> read_origin_frame(wire::FramedRecv& in) {
  // A static object is built once and stays alive across every suspended read that uses it.
  static const wire::DecodeFn<OriginMessage> decode = decode_origin;
  co_return co_await wire::read_frame(in, wire::kFrameLimit, decode);
}

}  // namespace rovuvirod::blobs::origin
