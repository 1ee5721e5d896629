// Binary FBX records: a 27-byte header, then nested node records whose
// header holds the absolute end offset, the property count and the
// property bytes (32-bit fields before version 7500, 64-bit from it).
// Every length is checked against the enclosing record before use; arrays
// compressed with zlib are charged to the budget at their declared size and
// must inflate to exactly that size.
#include <zlib.h>

#include <cstring>

#include "internal.h"

namespace rovuvirod::platform::fbx {
namespace {

constexpr char kMagic[] = "Kaydara FBX Binary  \x00\x1a\x00";
constexpr size_t kMagicLen = 23;
constexpr size_t kHeaderLen = 27;

template <class T>
T rd(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Reader {
  std::span<const uint8_t> data;
  Doc& doc;
  bool wide = false;

  [[noreturn]] void truncated(uint64_t at) {
    fail(ErrorType::truncated_file, "binary FBX: record at byte %llu runs past its end",
         static_cast<unsigned long long>(at));
  }

  void read_array(char type, uint64_t& p, uint64_t end, DValue& v) {
    if (end - p < 12) truncated(p);
    uint32_t count = rd<uint32_t>(&data[p]);
    uint32_t encoding = rd<uint32_t>(&data[p + 4]);
    uint32_t stored = rd<uint32_t>(&data[p + 8]);
    p += 12;
    if (end - p < stored) truncated(p);
    uint64_t bytes = uint64_t{count} * array_elem_size(type);
    v.kind = VKind::array;
    v.type = type;
    v.count = count;
    if (encoding == 0) {
      if (stored != bytes)
        fail(ErrorType::malformed, "binary FBX: array of %u elements stored in %u bytes", count, stored);
      v.bytes = data.subspan(p, stored);
    } else if (encoding == 1) {
      // Deflate cannot expand more than about 1032:1; a larger claim is a lie.
      if (bytes > uint64_t{stored} * 1032 + 64) {
        fail(ErrorType::malformed, "binary FBX: compressed array claims %llu bytes from %u",
             static_cast<unsigned long long>(bytes), stored);
      }
      // Inflated when read (Doc::each_number), so that only one array is
      // expanded at a time; the size is charged now.
      BudgetScope::check(bytes);
      v.bytes = data.subspan(p, stored);
      v.i = 1;
    } else {
      fail(ErrorType::malformed, "binary FBX: unknown array encoding %u", encoding);
    }
    p += stored;
  }

  void read_props(uint64_t p, uint64_t end, uint64_t count) {
    for (uint64_t k = 0; k < count; ++k) {
      if (p >= end) truncated(p);
      char type = static_cast<char>(data[p++]);
      DValue v;
      v.type = type;
      auto need = [&](uint64_t n) {
        if (end - p < n) truncated(p);
      };
      switch (type) {
        case 'Y':
          need(2);
          v.i = rd<int16_t>(&data[p]);
          p += 2;
          break;
        case 'C':
        case 'B':
          need(1);
          v.i = data[p] != 0;
          p += 1;
          break;
        case 'I':
          need(4);
          v.i = rd<int32_t>(&data[p]);
          p += 4;
          break;
        case 'L':
          need(8);
          v.i = rd<int64_t>(&data[p]);
          p += 8;
          break;
        case 'F':
          need(4);
          v.kind = VKind::real;
          v.d = rd<float>(&data[p]);
          p += 4;
          break;
        case 'D':
          need(8);
          v.kind = VKind::real;
          v.d = rd<double>(&data[p]);
          p += 8;
          break;
        case 'S':
        case 'R': {
          need(4);
          uint32_t len = rd<uint32_t>(&data[p]);
          p += 4;
          need(len);
          v.kind = VKind::string;
          v.bytes = data.subspan(p, len);
          p += len;
          break;
        }
        case 'i':
        case 'l':
        case 'f':
        case 'd':
        case 'b':
        case 'c':
          read_array(type == 'c' ? 'b' : type, p, end, v);
          break;
        default:
          fail(ErrorType::malformed, "binary FBX: unknown property type 0x%02x",
               static_cast<unsigned>(type) & 0xff);
      }
      doc.values.push_back(v);
    }
  }

  // One record list from `p` to `end`; returns where it stopped.
  void parse(uint32_t depth_limit) {
    const uint64_t hdr = wide ? 25 : 13;
    struct Frame {
      uint32_t node;
      uint64_t end;
      uint64_t pos;
    };
    List<Frame> stack;
    stack.push_back({0, data.size(), kHeaderLen});
    while (!stack.empty()) {
      Frame& top = stack.back();
      uint64_t p = top.pos;
      uint64_t limit = top.end;
      if (limit - p < hdr) {
        // Nested lists may end with their record; the top list needs a null record or the footer.
        stack.pop_back();
        continue;
      }
      uint64_t end_off, num_props, props_len;
      if (wide) {
        end_off = rd<uint64_t>(&data[p]);
        num_props = rd<uint64_t>(&data[p + 8]);
        props_len = rd<uint64_t>(&data[p + 16]);
      } else {
        end_off = rd<uint32_t>(&data[p]);
        num_props = rd<uint32_t>(&data[p + 4]);
        props_len = rd<uint32_t>(&data[p + 8]);
      }
      uint8_t name_len = data[p + hdr - 1];
      if (end_off == 0) {  // null record: the list ends
        stack.pop_back();
        continue;
      }
      uint64_t name_at = p + hdr;
      if (end_off > limit || end_off < name_at || end_off - name_at < name_len ||
          end_off - name_at - name_len < props_len) {
        truncated(p);
      }
      if (num_props > props_len)
        fail(ErrorType::malformed, "binary FBX: %llu properties in %llu bytes",
             static_cast<unsigned long long>(num_props), static_cast<unsigned long long>(props_len));
      if (depth_limit != 0 && stack.size() > depth_limit) {
        fail(ErrorType::node_depth_limit, "binary FBX: records nested deeper than %u", depth_limit);
      }
      uint32_t parent = top.node;
      top.pos = end_off;
      uint32_t id = static_cast<uint32_t>(doc.nodes.size());
      DNode n;
      n.name = {reinterpret_cast<const char*>(&data[name_at]), name_len};
      n.parent = parent;
      n.values_begin = static_cast<uint32_t>(doc.values.size());
      uint64_t props_at = name_at + name_len;
      read_props(props_at, props_at + props_len, num_props);
      n.num_values = static_cast<uint32_t>(doc.values.size() - n.values_begin);
      doc.nodes.push_back(n);
      DNode& par = doc.nodes[parent];
      if (par.last_child == kNone) {
        par.first_child = id;
      } else {
        doc.nodes[par.last_child].next_sibling = id;
      }
      par.last_child = id;
      uint64_t children_at = props_at + props_len;
      if (end_off > children_at) stack.push_back({id, end_off, children_at});
    }
  }
};

}  // namespace

bool is_binary_fbx(std::span<const uint8_t> data) {
  return data.size() >= kMagicLen && std::memcmp(data.data(), kMagic, kMagicLen) == 0;
}

void parse_binary(std::span<const uint8_t> data, uint32_t depth_limit, Doc& doc) {
  if (data.size() < kHeaderLen) fail(ErrorType::truncated_file, "binary FBX: header cut short");
  doc.version = rd<uint32_t>(&data[kMagicLen]);
  if (doc.version < 6000 || doc.version >= 8000)
    fail(ErrorType::unsupported_version, "FBX version %u is not supported", doc.version);
  doc.nodes.push_back(DNode{});
  Reader r{data, doc, doc.version >= 7500};
  r.parse(depth_limit);
}

}  // namespace rovuvirod::platform::fbx
