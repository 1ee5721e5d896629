// Binary FBX 7.4 records for tests that build files by hand: a record's
// properties, its children, and the bytes of a tree of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovuvirod::test_support::fbx {

struct Record {
  explicit Record(std::string n) : name(std::move(n)) {}

  std::string name;
  std::string props;
  std::uint32_t count = 0;
  std::vector<Record> children;

  Record& i64(std::int64_t v) { return raw('L', &v, 8); }
  Record& i32(std::int32_t v) { return raw('I', &v, 4); }
  Record& str(std::string_view v) {
    const auto n = static_cast<std::uint32_t>(v.size());
    raw('S', &n, 4);
    props.append(v);
    return *this;
  }
  // An array property of `claimed` elements whose zlib stream is `compressed`
  // (what it claims need not be what the stream holds).
  Record& packed_array(char type, std::uint32_t claimed, std::string_view compressed) {
    const std::uint32_t head[3] = {claimed, 1, static_cast<std::uint32_t>(compressed.size())};
    raw(type, head, 12);
    props.append(compressed);
    return *this;
  }
  Record& child(Record r) {
    children.push_back(std::move(r));
    return *this;
  }

 private:
  Record& raw(char type, const void* v, std::size_t size) {
    props.push_back(type);
    props.append(static_cast<const char*>(v), size);
    ++count;
    return *this;
  }
};

// Appends `r` and its children, with the end offsets the reader follows.
inline void emit(std::string& out, const Record& r) {
  const std::size_t start = out.size();
  out.append(13, '\0');
  out += r.name;
  out += r.props;
  for (const Record& c : r.children) emit(out, c);
  if (!r.children.empty()) out.append(13, '\0');
  const std::uint32_t head[3] = {static_cast<std::uint32_t>(out.size()), r.count,
                                 static_cast<std::uint32_t>(r.props.size())};
  std::memcpy(out.data() + start, head, 12);
  out[start + 12] = static_cast<char>(r.name.size());
}

}  // namespace rovuvirod::test_support::fbx
