// A single-thread borrow cell: a value behind a flag that counts its
// borrows (0 free, n > 0 shared n times, -1 exclusive). The stage keeps
// every mutable part of its state in such cells, so that user code which
// re-enters the stage while a part is in use (a resolver, a file format, a
// listener) is caught: a conflicting borrow is a misuse and ends the
// process with "already borrowed" or "already mutably borrowed".
//
// Borrows are RAII guards; they must not outlive the cell. Not thread-safe:
// a cell belongs to the thread that owns its stage.
#pragma once

#include <utility>

#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::usd {

template <class T>
class BorrowCell {
 public:
  template <class... A>
  explicit BorrowCell(A&&... args) : value_(std::forward<A>(args)...) {}
  BorrowCell(const BorrowCell&) = delete;
  BorrowCell& operator=(const BorrowCell&) = delete;

  class Shared {
   public:
    explicit Shared(const BorrowCell& cell) : cell_(&cell) {
      ROVU_CHECK(cell.flag_ >= 0, "already mutably borrowed");
      ++cell.flag_;
    }
    Shared(Shared&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    Shared& operator=(Shared&&) = delete;
    ~Shared() { release(); }
    void release() {
      if (cell_ != nullptr) --std::exchange(cell_, nullptr)->flag_;
    }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }

   private:
    const BorrowCell* cell_;
  };

  class Exclusive {
   public:
    explicit Exclusive(BorrowCell& cell) : cell_(&cell) {
      ROVU_CHECK(cell.flag_ == 0, "already borrowed");
      cell.flag_ = -1;
    }
    Exclusive(Exclusive&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() { release(); }
    void release() {
      if (cell_ != nullptr) std::exchange(cell_, nullptr)->flag_ = 0;
    }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    BorrowCell* cell_;
  };

  Shared borrow() const { return Shared(*this); }
  Exclusive borrow_mut() { return Exclusive(*this); }

  int flag() const { return flag_; }
  bool borrowed() const { return flag_ != 0; }
  bool exclusively_borrowed() const { return flag_ < 0; }
  // The value without a borrow, for teardown and for tests that look at a
  // settled stage.
  T& unguarded() { return value_; }
  const T& unguarded() const { return value_; }

 private:
  T value_;
  mutable int flag_ = 0;
};

}  // namespace rovuvirod::usd::usd
