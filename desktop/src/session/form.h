// application/x-www-form-urlencoded query text, as browsers write and read
// it: space as "+", everything but A-Z a-z 0-9 * - . _ percent-encoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovuvirod::desktop::auth {

std::string form_encode(std::string_view text);
// "a=1&b=x+y" -> {a,1}, {b,"x y"}; empty pieces are skipped; a bad escape
// stays as written.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);
// Appends "key=value" (with "&" when `out` is not empty).
void append_pair(std::string& out, std::string_view key, std::string_view value);

}  // namespace rovuvirod::desktop::auth
