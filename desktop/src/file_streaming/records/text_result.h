// What the share's readers return: the value, or the error text its log
// lines show.
#pragma once

#include <expected>
#include <string>

namespace rovuvirod::desktop::file_streaming {

template <class T>
using TextResult = std::expected<T, std::string>;

}  // namespace rovuvirod::desktop::file_streaming
