/*
 * Hands out one process-wide table of the text, binary and package formats, built on the first
 * call and returned by reference afterwards.
 */
#include "rovuvirod/usd/usd/file_formats.h"

#include "rovuvirod/usd/usda/file_format.h"
#include "rovuvirod/usd/usdc/file_format.h"
#include "rovuvirod/usd/usdz/file_format.h"

namespace rovuvirod::usd::usd {

const sdf::FileFormats& file_formats() {
  static const sdf::FileFormats formats{&usda::text_format(), &usdc::binary_format(),
                                        &usdz::package_format()};
  return formats;
}

}  // namespace rovuvirod::usd::usd
