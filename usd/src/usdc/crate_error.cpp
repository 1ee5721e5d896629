/*
 * Builds, prints and classifies the errors of a crate read, which one variant `v` holds. A
 * ReadContext alternative owns a further CrateError, so errors form a chain with the root cause at
 * its inner end. Display text describes the outermost link alone, debug text descends into the
 * wrapped error, and the error kind comes from the root. Code that wants the chain link by link
 * follows source() until it returns null.
 */
#include "rovuvirod/usd/usdc/crate_error.h"

#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::usdc {
namespace {

void debug_decoder(tf::DebugOut& d, const DecoderError& e) {
  // Indexed by the kind's numeric value, so the names have to stay in the enumerators' order.
  // OutputTooSmall takes the branch that prints its two sizes and never reads its slot here.
  static constexpr std::string_view kNames[] = {"OutputTooSmall", "LiteralOutOfBounds", "ExpectedAnotherByte",
                                                "OffsetZero",     "OffsetOutOfBounds",  "Malformed"};
  if (e.kind == DecoderError::OutputTooSmall) {
    d.struct_("OutputTooSmall")
        .field("expected", [&] { d.u64(e.expected); })
        .field("actual", [&] { d.u64(e.actual); })
        .finish();
  } else {
    d.raw(kNames[e.kind]);
  }
}

}  // namespace

CrateError CrateError::context(std::string what, CrateError inner) {
  return CrateError(ReadContext{std::move(what), std::make_shared<const CrateError>(std::move(inner))});
}

// With the context "TOKENS section" the text is "failed to read TOKENS section", without the
// cause.
void CrateError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Corrupt>) {
          out += "corrupt crate data: ";
          out += e.reason;
        } else if constexpr (std::is_same_v<T, Unsupported>) {
          out += "unsupported crate data: ";
          out += e.reason;
        } else if constexpr (std::is_same_v<T, Utf8Error>) {
          out += "invalid UTF-8 in crate data";
        } else if constexpr (std::is_same_v<T, sdf::PathParseError>) {
          out += "invalid path in crate data";
        } else if constexpr (std::is_same_v<T, DecoderError>) {
          out += "failed to decompress crate data";
        } else {
          // Takes what the branches above leave, ReadContext. A new alternative without its own
          // branch lands here and compiles only if it has a `context` member.
          out += "failed to read ";
          out += e.context;
        }
      },
      v);
}

void CrateError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Corrupt> || std::is_same_v<T, Unsupported>) {
          d.struct_(std::is_same_v<T, Corrupt> ? "Corrupt" : "Unsupported")
              .field("reason", [&] { d.quoted(e.reason); })
              .finish();
        } else if constexpr (std::is_same_v<T, Utf8Error>) {
          d.tuple("Utf8")
              .member([&] {
                d.struct_("Utf8Error")
                    .field("valid_up_to", [&] { d.u64(e.valid_up_to); })
                    .field("error_len",
                           [&] { d.optional(e.error_len.has_value(), [&] { d.u64(*e.error_len); }); })
                    .finish();
              })
              .finish();
        } else if constexpr (std::is_same_v<T, sdf::PathParseError>) {
          d.tuple("Path").member([&] { debug_into(d, e); }).finish();
        } else if constexpr (std::is_same_v<T, DecoderError>) {
          d.tuple("Decompress").member([&] { debug_decoder(d, e); }).finish();
        } else {
          // `source` is dereferenced without a test, which holds for errors made by context(), as
          // it fills the pointer.
          d.tuple("Context")
              .member([&] {
                d.struct_("ReadContext")
                    .field("context", [&] { d.quoted(e.context); })
                    .field("source", [&] { tf::debug_nested(d, *e.source); })
                    .finish();
              })
              .finish();
        }
      },
      v);
}

// Recurses through any number of contexts, so wrapping an error never changes its kind. UTF-8,
// path and decoder errors count as corrupt along with Corrupt itself.
common::ErrorKind CrateError::error_kind() const {
  if (auto* c = std::get_if<ReadContext>(&v)) return c->source->error_kind();
  return std::holds_alternative<Unsupported>(v) ? common::ErrorKind::unsupported : common::ErrorKind::corrupt;
}

// The pointer is borrowed: it stays valid while this error, or a copy sharing the same inner
// error, is alive.
const tf::DynError* CrateError::source() const {
  if (auto* c = std::get_if<ReadContext>(&v)) return c->source.get();
  return nullptr;
}

}  // namespace rovuvirod::usd::usdc
