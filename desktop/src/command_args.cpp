#include "command_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "rovuvirod/common/json_value.h"

namespace rovuvirod::desktop::commands {
namespace {

using common::ErrorKind;
using common::fail;
using Json = nlohmann::json;

constexpr std::size_t kMaxArguments = 1 << 20;

std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      return "a floating-point number";
    default:
      return "an integer";
  }
}

}  // namespace

std::optional<uint64_t> parse_channel(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kChannelPrefix.size());
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

common::Result<Arguments> Arguments::parse(std::string_view command, std::string_view payload) {
  auto json = common::parse_json_value(payload, {.max_bytes = kMaxArguments, .max_depth = 64});
  if (!json)
    return fail(ErrorKind::invalid_argument,
                fmt::format("invalid args for command `{}`: {}", command, json.error().message));
  if (!json->is_object())
    return fail(ErrorKind::invalid_argument,
                fmt::format("invalid args for command `{}`: expected an object, found {}", command,
                            type_name(*json)));
  return Arguments(std::string(command), std::move(*json));
}

const Json* Arguments::find(const char* key) const {
  auto it = json_.find(key);
  return it == json_.end() ? nullptr : &*it;
}

std::unexpected<common::Error> Arguments::missing(const char* key) const {
  return fail(ErrorKind::invalid_argument,
              fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key,
                          command_));
}

std::unexpected<common::Error> Arguments::invalid(const char* key, std::string_view reason) const {
  return fail(ErrorKind::invalid_argument,
              fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

common::Result<std::string> Arguments::text(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, fmt::format("expected a string, found {}", type_name(*v)));
  return v->get<std::string>();
}

common::Result<bool> Arguments::boolean(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return invalid(key, fmt::format("expected a boolean, found {}", type_name(*v)));
  return v->get<bool>();
}

common::Result<uint64_t> Arguments::unsigned_integer(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_number_unsigned())
    return invalid(key, fmt::format("expected an integer from 0 to {}, found {}", UINT64_MAX,
                                    v->is_number_integer() ? "a negative integer" : type_name(*v)));
  return v->get<uint64_t>();
}

common::Result<std::optional<std::string>> Arguments::optional_text(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(ROVU_TRY(text(key)));
}

common::Result<std::optional<bool>> Arguments::optional_boolean(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>();
  return std::optional<bool>(ROVU_TRY(boolean(key)));
}

common::Result<std::optional<uint64_t>> Arguments::optional_unsigned(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(ROVU_TRY(unsigned_integer(key)));
}

common::Result<std::string> Arguments::enumeration(const char* key,
                                                   std::initializer_list<std::string_view> variants) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  std::string name;
  if (v->is_string()) {
    name = v->get<std::string>();
  } else if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) {
    name = v->begin().key();
  } else {
    return invalid(key, fmt::format("expected one of the variants, found {}", type_name(*v)));
  }
  if (std::find(variants.begin(), variants.end(), name) == variants.end()) {
    std::string expected;
    for (std::string_view variant : variants)
      expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", variant);
    return invalid(key, fmt::format("unknown variant `{}`, expected one of {}", name, expected));
  }
  return name;
}

common::Result<uint64_t> Arguments::channel(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  const std::string text = v->is_string() ? v->get<std::string>() : v->dump();
  const auto n = v->is_string() ? parse_channel(text) : std::nullopt;
  if (!n)
    return fail(ErrorKind::invalid_argument,
                fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text,
                            kChannelPrefix));
  return *n;
}

}  // namespace rovuvirod::desktop::commands
