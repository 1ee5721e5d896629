// Shared immutable byte buffers.
//
// A Bytes value is a view on a reference-counted buffer: copies and slices
// share the buffer, so inline blob data and leaves travel without copying.
// A ByteBuffer is a fresh buffer that its one writer fills piece by piece and
// hands out as Bytes slices; a slice must never be written after it is out.
// Large buffers of a steady stream come from ByteBuffer::recycled: their
// memory goes back to a small pool when the last slice is gone, so the next
// buffer reuses pages that are already in place (touching fresh pages costs
// far more than the copy that fills them).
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
  explicit Bytes(std::vector<uint8_t> v) {
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(v));
    ptr_ = owner->data();
    len_ = owner->size();
    owner_ = std::move(owner);
  }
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
  friend class ByteBuffer;
  Bytes(std::shared_ptr<const void> owner, const uint8_t* ptr, size_t len)
      : owner_(std::move(owner)), ptr_(ptr), len_(len) {}

  std::shared_ptr<const void> owner_;
  const uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
};

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // `size` bytes, not initialised.
  explicit ByteBuffer(size_t size) : buf_(std::make_shared_for_overwrite<uint8_t[]>(size)), size_(size) {}
  // `size` bytes, not initialised, from the pool of recycled blocks where the
  // size suits it (a fresh buffer otherwise).
  static ByteBuffer recycled(size_t size);

  uint8_t* data() { return buf_.get(); }
  const uint8_t* data() const { return buf_.get(); }
  size_t size() const { return size_; }
  std::span<uint8_t> span(size_t offset, size_t len) { return {buf_.get() + offset, len}; }
  // [offset, offset + len) as Bytes sharing this buffer.
  Bytes share(size_t offset, size_t len) const { return Bytes(buf_, buf_.get() + offset, len); }

 private:
  ByteBuffer(std::shared_ptr<uint8_t[]> buf, size_t size) : buf_(std::move(buf)), size_(size) {}

  std::shared_ptr<uint8_t[]> buf_;
  size_t size_ = 0;
};

}  // namespace rovuvirod::blobstore
