// Flattens an array value through indices and an element size, all taken
// from the input, and checks the result against the indices: every group
// copied from its place, or a report that counts exactly the bad indices.
//
// Input: one byte choosing the array type, one byte for the element size
// (the top bit picks a huge one), one byte for the value's length, then
// signed 32-bit little-endian indices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rovuvirod/usd_schemas/geom/primvar.h"

namespace {

using namespace rovuvirod;
namespace geom = rovuvirod::usd_schemas::geom;
using usd::vt::Value;
using VT = usd::vt::ValueType;

void check(bool ok) {
  if (!ok) std::abort();
}

Value make_value(uint8_t kind, size_t length) {
  switch (kind % 5) {
    case 0: {
      std::vector<float> v(length);
      for (size_t i = 0; i < length; ++i) v[i] = static_cast<float>(i);
      return Value::make<VT::FloatVec>(std::move(v));
    }
    case 1: {
      std::vector<std::string> v(length);
      for (size_t i = 0; i < length; ++i) v[i] = std::to_string(i);
      return Value::make<VT::StringVec>(std::move(v));
    }
    case 2: {
      std::vector<bool> v(length);
      for (size_t i = 0; i < length; ++i) v[i] = (i % 3) == 0;
      return Value::make<VT::BoolVec>(std::move(v));
    }
    case 3: {
      std::vector<usd::tf::Token> v(length);
      for (size_t i = 0; i < length; ++i) v[i] = usd::tf::Token::from_str(std::to_string(i));
      return Value::make<VT::TokenVec>(std::move(v));
    }
    default:
      return Value::make<VT::PathVec>(std::vector<usd::sdf::Path>(length));
  }
}

// Element i of the value as text, for comparing copies with originals.
std::string element(const Value& v, size_t i) {
  if (const auto* f = v.get<VT::FloatVec>()) return std::to_string((*f)[i]);
  if (const auto* s = v.get<VT::StringVec>()) return (*s)[i];
  if (const auto* b = v.get<VT::BoolVec>()) return (*b)[i] ? "1" : "0";
  if (const auto* t = v.get<VT::TokenVec>()) return std::string((*t)[i].str());
  return {};
}

size_t length_of(const Value& v) {
  if (const auto* f = v.get<VT::FloatVec>()) return f->size();
  if (const auto* s = v.get<VT::StringVec>()) return s->size();
  if (const auto* b = v.get<VT::BoolVec>()) return b->size();
  if (const auto* t = v.get<VT::TokenVec>()) return t->size();
  if (const auto* p = v.get<VT::PathVec>()) return p->size();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t kind = data[0];
  const uint64_t element_size =
      (data[1] & 0x80) != 0 ? (uint64_t{1} << 62) + (data[1] & 0x7f) : (data[1] & 0x0f) + 1;
  const size_t length = data[2];
  std::vector<int32_t> indices((size - 3) / 4);
  for (size_t i = 0; i < indices.size(); ++i) {
    uint32_t u;
    std::memcpy(&u, data + 3 + 4 * i, 4);
    indices[i] = static_cast<int32_t>(u);
  }
  const Value source = make_value(kind, length);
  uint64_t bad = 0;
  for (int32_t i : indices)
    if (i < 0 || static_cast<unsigned __int128>(static_cast<uint64_t>(i) + 1) * element_size > length) ++bad;

  auto r = geom::flatten_indexed_value(source, indices, element_size);
  if (bad > 0) {
    check(!r);
    check(r.error().bad == bad);
    check(r.error().entries.size() == std::min<uint64_t>(bad, 5));
    check(r.error().length == length && r.error().element_size == element_size);
    for (const auto& e : r.error().entries)
      check(e.position < indices.size() && indices[e.position] == e.index);
    return 0;
  }
  check(r.has_value());
  if (r->is<VT::PathVec>()) {  // passed through unflattened
    check(length_of(*r) == length);
    return 0;
  }
  check(r->type() == source.type());
  check(length_of(*r) == indices.size() * element_size);
  for (size_t n = 0; n < indices.size(); ++n)
    for (uint64_t k = 0; k < element_size; ++k)
      check(element(*r, n * element_size + k) ==
            element(source, static_cast<size_t>(indices[n]) * element_size + k));
  return 0;
}
