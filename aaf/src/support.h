// Helpers every part of the AAF tool shares: the failure raised by any step,
// the result-code check, UTF-8/UTF-16 conversion, the JSON line writer and
// the object maker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rovuvirod/platform/aaf/model.h"

namespace rovuvirod::aaf {

namespace sdk = rovuvirod::platform::aaf;

// A failure of the run; its message is what the process frame prints after
// "rovuvirod-aaf: ". Raised anywhere, caught once, in the frame.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<step> failed: 0x<result>" for a negative result; success passes.
void check_hr(sdk::Hr hr, std::string_view step);

template <class T>
T check_hr(sdk::HrResult<T> result, std::string_view step) {
  if (!result) check_hr(result.error(), step);
  return std::move(*result);
}

// The lenient UTF-8 decoding of the toolkit boundary: only a bad lead byte, a
// cut sequence or a bad continuation byte fails ("could not convert UTF-8 string").
std::u16string utf8_to_utf16(std::string_view text);
// Unit by unit; unpaired surrogates become their three-byte forms.
std::string utf16_to_utf8(std::u16string_view text);

// Where write_json_line writes: standard output until the frame moves it aside.
void set_json_output_stream(std::FILE* stream);
std::FILE* json_output_stream();

// One compact JSON line; a failed or short write raises `step`.
void write_json_line(const nlohmann::json& value, std::string_view step);

// Conversions of job arithmetic to 64-bit integers that never overflow: the
// nearest integer (halves away from zero) or the ceiling, saturated at the
// range's ends; NaN gives 0.
std::int64_t round_saturated(double v);
std::int64_t ceil_saturated(double v);
std::int64_t add_saturated(std::int64_t a, std::int64_t b);
std::int64_t sub_saturated(std::int64_t a, std::int64_t b);

// A new object of a class, as the interface its caller asks for.
sdk::ObjectPtr create_instance(sdk::Dictionary& dict, const sdk::Auid& class_id);

}  // namespace rovuvirod::aaf
