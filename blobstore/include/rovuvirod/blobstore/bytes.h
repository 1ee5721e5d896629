// Shared immutable byte buffers.
//
// A Bytes value is a view on a reference-counted buffer: copies and slices
// share the buffer, so inline blob data and leaves travel without copying.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace rovuvirod::blobstore {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> v)
      : owner_(std::make_shared<const std::vector<uint8_t>>(std::move(v))),
        ptr_(owner_->data()),
        len_(owner_->size()) {}
  static Bytes copy_from(std::span<const uint8_t> s) {
    return Bytes(std::vector<uint8_t>(s.begin(), s.end()));
  }
  static Bytes copy_from(std::string_view s) { return Bytes(std::vector<uint8_t>(s.begin(), s.end())); }

  const uint8_t* data() const { return ptr_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> span() const { return {ptr_, len_}; }
  operator std::span<const uint8_t>() const { return span(); }

  // A view on [offset, offset + len) of this buffer; both must lie inside it.
  Bytes slice(size_t offset, size_t len) const {
    Bytes out = *this;
    out.ptr_ = ptr_ + offset;
    out.len_ = len;
    return out;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    auto x = a.span(), y = b.span();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  const uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
};

}  // namespace rovuvirod::blobstore
