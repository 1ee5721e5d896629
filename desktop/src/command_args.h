// Reading a command's arguments from the page's JSON object, with the
// rejection texts the page relies on: the key in its lowerCamelCase form,
// the command's name, and what was wrong. The first failing argument decides
// the text; the command's body does not run.
//
// The payload is outside input: it is read with the strict reader's limits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::commands {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

class Arguments {
 public:
  static common::Result<Arguments> parse(std::string_view command, std::string_view payload);

  common::Result<std::string> text(const char* key) const;
  common::Result<bool> boolean(const char* key) const;
  common::Result<uint64_t> unsigned_integer(const char* key) const;
  // A missing key and JSON null are both none.
  common::Result<std::optional<std::string>> optional_text(const char* key) const;
  common::Result<std::optional<bool>> optional_boolean(const char* key) const;
  common::Result<std::optional<uint64_t>> optional_unsigned(const char* key) const;
  // An enumeration: the variant's name as a string, or an object whose one
  // key is the variant's name and whose value is null.
  common::Result<std::string> enumeration(const char* key,
                                          std::initializer_list<std::string_view> variants) const;
  // A channel to the page: "__CHANNEL__:<number>"; the number.
  common::Result<uint64_t> channel(const char* key) const;

  const nlohmann::json& json() const { return json_; }

 private:
  Arguments(std::string command, nlohmann::json json)
      : command_(std::move(command)), json_(std::move(json)) {}
  const nlohmann::json* find(const char* key) const;
  std::unexpected<common::Error> missing(const char* key) const;
  std::unexpected<common::Error> invalid(const char* key, std::string_view reason) const;

  std::string command_;
  nlohmann::json json_;
};

// "__CHANNEL__:<n>" -> n; none for any other text.
std::optional<uint64_t> parse_channel(std::string_view text);

}  // namespace rovuvirod::desktop::commands
