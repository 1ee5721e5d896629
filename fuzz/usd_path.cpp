// Scene path parsing and the text operations on whatever parses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovuvirod/usd/path/path.h"

using rovuvirod::usd::sdf::Path;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = Path::parse(text);
  // The unchecked operations must also survive text that does not parse.
  Path p = parsed ? *parsed : Path::from_text_unchecked(text);
  if (parsed && !Path::parse(parsed->str())) std::abort();  // a parsed path reparses
  Path anchor = Path::from_text_unchecked("/World/Geom.x");
  (void)p.parent();
  (void)p.name();
  (void)p.prim_path();
  (void)p.prim_path_without_variant_selection();
  (void)p.strip_all_variant_selections();
  (void)p.split_property();
  (void)p.last_element();
  (void)p.root_prim_path();
  (void)p.ancestor_skipping_variants(3);
  (void)p.element_count();
  (void)p.is_prim_property_path();
  (void)p.make_relative(Path::from_text_unchecked("/World/A"));
  (void)p.replace_prefix(Path::from_text_unchecked("/World"), Path::from_text_unchecked("/Other"));
  Path abs = p.make_absolute(anchor);
  // make_absolute validates what it joins for relative paths.
  if (!p.is_empty() && !p.is_absolute() && !abs.is_empty() && !Path::parse(abs.str())) std::abort();
  (void)anchor.append_path(text);
  (void)anchor.prim_path().append_property(text);
  (void)Path::parse_anchored_at_root(text);
  return 0;
}
