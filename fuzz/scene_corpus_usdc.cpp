// The binary form of a text layer, for the scene corpus generator
// (scene_corpus.py): reads a text layer on standard input and writes the
// binary layer to standard output; exits 1 with the parser's message when
// the text does not parse.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/usdc/crate.h"

int main() {
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto parsed = rovuvirod::usd::usda::parse_layer(text);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().display().c_str());
    return 1;
  }
  auto written = rovuvirod::usd::usdc::write_to_buffer(*parsed);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().display().c_str());
    return 1;
  }
  const auto bytes = written->bytes.view();
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}
