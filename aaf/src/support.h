// Helpers every part of the AAF tool shares: the failure raised by any step,
// the result-code check, UTF-8/UTF-16 conversion, the JSON line writer and
// the object maker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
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

// "<step> failed: 0x<result>" for a negative result; success passes. With a
// subject (the file a step opens or writes), a result the file layer
// explains is followed by its words: "(no such file: <subject>)".
void check_hr(sdk::Hr hr, std::string_view step, std::string_view subject = {});

template <class T>
T check_hr(sdk::HrResult<T> result, std::string_view step, std::string_view subject = {}) {
  if (!result) check_hr(result.error(), step, subject);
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

// A position computed from a checked job. The job check refuses a job whose
// positions leave the file's range, so a miss here is the tool's own fault.
std::int64_t checked_frames(std::optional<std::int64_t> frames);

// A new object of a class, as the interface its caller asks for.
sdk::ObjectPtr create_instance(sdk::Dictionary& dict, const sdk::Auid& class_id);

}  // namespace rovuvirod::aaf
