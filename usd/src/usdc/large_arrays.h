// Arrays a read fills. A large read spends most of its time on fresh
// memory: a process that reads one layer and exits gets every page of its
// arrays new from the system. They are faulted in before the copy rather
// than a trap per page, and in small pages: where free memory is mostly
// page cache (a build machine, a desktop after a day's work) a huge page is
// had only after reclaim and compaction, and populating a layer's arrays
// in huge ones took five times as long as in small ones (0.3 against 1.8
// GB/s of arrays), which the warm reads that huge pages speed up never win
// back for a one-shot reader. Every array here is written once:
// value-initialising storage that a copy overwrites at once would touch
// each fresh page twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace rovuvirod::usd::usdc {

// Below this a block is left to fault in as it is written.
inline constexpr size_t kPopulateMin = size_t{4} << 20;

// Faults in the whole pages of [p, p + n) that are not resident yet, for
// memory about to be written in full: a trap for each page is slow (in a
// virtual machine above all), and so is the kernel's work for each page,
// so a large block is faulted in by a few threads at once (blocks below
// kPopulateMin are left alone). Pages already there (a block the heap gave
// out before) are not asked for again: that costs a third of faulting them
// in fresh, the first time the kernel finds them in use. A kernel without
// the advice leaves every page to its first write.
// The threads are as many as the process may run on, at most kMaxThreads
// (beyond four the kernel's own locks take the gain back), each with a
// share of at least a few megabytes.
void populate_for_writing(void* p, size_t n);
inline constexpr size_t kMaxThreads = 4;
// The same with at most `max_threads` threads (and at most kMaxThreads).
void populate_for_writing(void* p, size_t n, size_t max_threads);

// Room for `n` elements, faulted in for the `n` elements the caller writes
// next.
template <class T>
void reserve_for_writing(std::vector<T>& v, size_t n) {
  v.reserve(n);
  populate_for_writing(v.data(), n * sizeof(T));
}

// The elements make(0), make(1), ... as a random-access range, so that a
// vector constructs each one straight in its storage.
template <class F>
class MadeElements {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::remove_cvref_t<std::invoke_result_t<F&, size_t>>;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = value_type;

  MadeElements(F* make, size_t i) : make_(make), i_(i) {}
  value_type operator*() const { return (*make_)(i_); }
  value_type operator[](difference_type d) const { return (*make_)(i_ + static_cast<size_t>(d)); }
  MadeElements& operator++() { return ++i_, *this; }
  MadeElements operator++(int) { return MadeElements(make_, i_++); }
  MadeElements& operator--() { return --i_, *this; }
  MadeElements operator--(int) { return MadeElements(make_, i_--); }
  MadeElements& operator+=(difference_type d) { return i_ += static_cast<size_t>(d), *this; }
  MadeElements& operator-=(difference_type d) { return i_ -= static_cast<size_t>(d), *this; }
  friend MadeElements operator+(MadeElements a, difference_type d) { return a += d; }
  friend MadeElements operator-(MadeElements a, difference_type d) { return a -= d; }
  friend difference_type operator-(const MadeElements& a, const MadeElements& b) {
    return static_cast<difference_type>(a.i_ - b.i_);
  }
  friend bool operator==(const MadeElements& a, const MadeElements& b) { return a.i_ == b.i_; }
  friend auto operator<=>(const MadeElements& a, const MadeElements& b) { return a.i_ <=> b.i_; }

 private:
  F* make_;
  size_t i_;
};

// `n` elements make(0) ... make(n - 1), made in order into faulted-in memory.
template <class T, class F>
std::vector<T> made_array(size_t n, F make) {
  std::vector<T> v;
  reserve_for_writing(v, n);
  v.insert(v.end(), MadeElements<F>(&make, 0), MadeElements<F>(&make, n));
  return v;
}

// The elements whose stored bytes `bytes` holds (a whole number of them),
// copied into faulted-in memory.
template <class T>
std::vector<T> array_from_bytes(std::span<const uint8_t> bytes) {
  static_assert(std::is_trivially_copyable_v<T>);
  const size_t n = bytes.size() / sizeof(T);
  const uint8_t* at = bytes.data();
  if (reinterpret_cast<uintptr_t>(at) % alignof(T) == 0) {
    // Aligned: the vector copies the range as one block.
    std::vector<T> v;
    reserve_for_writing(v, n);
    const T* first = reinterpret_cast<const T*>(at);
    if (n > 0) v.insert(v.end(), first, first + n);
    return v;
  }
  return made_array<T>(n, [at](size_t i) {
    T e;
    std::memcpy(static_cast<void*>(&e), at + i * sizeof(T), sizeof(T));
    return e;
  });
}

// Bytes a decoder writes before anything reads them: the buffer is neither
// zeroed nor kept, so only the pages the decoder writes are ever touched.
// Owns its storage; move-only.
class ScratchBytes {
 public:
  explicit ScratchBytes(size_t capacity)
      : data_(capacity > 0 ? std::make_unique_for_overwrite<uint8_t[]>(capacity) : nullptr),
        capacity_(capacity) {}

  // All of the buffer, for the decoder to write.
  std::span<uint8_t> room() { return {data_.get(), capacity_}; }
  // Keeps the first n bytes written (n at most the capacity).
  void keep(size_t n) { size_ = n <= capacity_ ? n : capacity_; }

  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace rovuvirod::usd::usdc
