// Value types of the AAF object model: identifiers, rationals, timecodes,
// source references and the 32-bit result codes every operation answers with.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include "rovuvirod/common/expected.h"

namespace rovuvirod::platform::aaf {

// A result code: negative is a failure, zero and positive are success.
using Hr = std::int32_t;

constexpr Hr hr_code(std::uint32_t bits) {
  return static_cast<Hr>(bits);
}

inline constexpr Hr kOk = 0;
// An optional property the object does not hold.
inline constexpr Hr kPropNotPresent = hr_code(0x801200CF);
// The end of an enumeration.
inline constexpr Hr kNoMoreObjects = hr_code(0x80120111);
// A definition, class, mob or slot that the file does not hold.
inline constexpr Hr kNoSuchObject = hr_code(0x801200D6);
// A property that the object's class does not define, or of the wrong form.
inline constexpr Hr kBadProperty = hr_code(0x80120102);
// An object asked for an operation its class does not offer.
inline constexpr Hr kWrongClass = hr_code(0x801200DC);
// A value or size outside what the property takes.
inline constexpr Hr kBadSize = hr_code(0x8012006A);
// A registration whose identifier is taken already.
inline constexpr Hr kDuplicate = hr_code(0x80120130);
// An object added twice, or to two owners.
inline constexpr Hr kAlreadyAttached = hr_code(0x80120132);
// A file that is not a compound file of AAF's stored form.
inline constexpr Hr kNotAafFile = hr_code(0x80120036);
// A compound file whose AAF objects are damaged: truncated streams,
// references to missing storages, cycles, values past their stream.
inline constexpr Hr kCorruptFile = hr_code(0x80120037);
// A file that holds more than the reader's limits.
inline constexpr Hr kFileTooLarge = hr_code(0x80120038);
// The operating system's refusals, as structured storage reports them.
inline constexpr Hr kFileNotFound = hr_code(0x80030002);
inline constexpr Hr kPathNotFound = hr_code(0x80030003);
inline constexpr Hr kAccessDenied = hr_code(0x80030005);
inline constexpr Hr kWriteFault = hr_code(0x8003001D);
inline constexpr Hr kReadFault = hr_code(0x8003001E);
inline constexpr Hr kShareViolation = hr_code(0x80030020);
inline constexpr Hr kDiskFull = hr_code(0x80030070);
// An operation on a file that is closed or open in the other mode.
inline constexpr Hr kFileClosed = hr_code(0x80120016);

constexpr bool failed(Hr hr) {
  return hr < 0;
}

// What a result of the file layer means, in a few words ("no such file"),
// or null for a result it does not explain.
const char* hr_words(Hr hr);

// The storage result for a system error code (errno on Linux): the system's
// Windows code in the low word of a storage result, where storage has one;
// `fallback` (the call's own fault) for the rest.
Hr hr_from_errno(int err, Hr fallback);

template <class T>
using HrResult = common::Expected<T, Hr>;

// The AAF identifier: a UUID or a SMPTE label, kept in its in-memory field
// form (Data1..Data3 as numbers). Stored in files with Data1..Data3 little-endian.
struct Auid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend constexpr bool operator==(const Auid&, const Auid&) = default;
  friend constexpr auto operator<=>(const Auid&, const Auid&) = default;

  bool is_zero() const { return *this == Auid{}; }
  std::array<std::uint8_t, 16> bytes() const;
  static Auid from_bytes(std::span<const std::uint8_t, 16> b);
};

constexpr Auid make_auid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3,
                         std::array<std::uint8_t, 8> d4) {
  return Auid{d1, d2, d3, d4};
}

// The 32-byte mob identifier: SMPTE label, length, instance number, material.
struct MobId {
  std::array<std::uint8_t, 12> label{};
  std::uint8_t length = 0;
  std::uint8_t instance_high = 0;
  std::uint8_t instance_mid = 0;
  std::uint8_t instance_low = 0;
  Auid material;

  friend constexpr bool operator==(const MobId&, const MobId&) = default;

  bool is_zero() const { return *this == MobId{}; }
  std::array<std::uint8_t, 32> bytes() const;
  static MobId from_bytes(std::span<const std::uint8_t, 32> b);
};

struct Rational {
  std::int32_t num = 0;
  std::int32_t den = 0;
  friend constexpr bool operator==(const Rational&, const Rational&) = default;
};

struct Timecode {
  std::int64_t start = 0;
  std::uint16_t fps = 0;
  bool drop = false;
};

// A clip's pointer into another mob: mob, slot and start in the referring
// slot's edit units. An all-zero reference means "no source".
struct SourceRef {
  MobId mob;
  std::uint32_t slot = 0;
  std::int64_t start = 0;
};

struct Edgecode {
  std::int64_t start = 0;
  std::uint8_t film_kind = 0;
  std::uint8_t code_format = 0;
};

}  // namespace rovuvirod::platform::aaf
