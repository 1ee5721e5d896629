/*
 * Implements a tagged value whose payload sits in storage_, either directly or, for boxed types,
 * behind a shared_ptr. Each operation that touches the payload dispatches on type_ to recover the
 * static type, so type_ must match what storage_ holds. The copy and move helpers construct into
 * raw storage, and the assignment operators clear it first. Dictionary and time sample comparison
 * build on Value equality.
 */
#include "rovuvirod/usd/vt/value.h"

#include <bit>
#include <cstring>

#include "rovuvirod/usd/vt/dispatch.h"

namespace rovuvirod::usd::vt {

using detail::dispatch;

void Value::check_type(bool ok) {
  ROVU_CHECK(ok, "value taken as a type it does not hold");
}

void Value::destroy() noexcept {
  dispatch(type_, [&](auto tag) {
    constexpr ValueType K = decltype(tag)::value;
    if constexpr (TypeInfo<K>::kBoxed) {
      using S = std::shared_ptr<PayloadOf<K>>;
      slot<S>().~S();
    } else {
      using P = PayloadOf<K>;
      slot<P>().~P();
    }
  });
  // With the tag back at None, a later destroy() does not release the same payload twice.
  type_ = ValueType::None;
}

// Expects no live payload here, since placement new overwrites storage_ without destroying. Boxed
// types copy only the shared_ptr, so both values then share one payload. type_ is set last, after
// the constructor that may throw.
void Value::copy_from(const Value& other) {
  dispatch(other.type_, [&](auto tag) {
    constexpr ValueType K = decltype(tag)::value;
    if constexpr (TypeInfo<K>::kBoxed) {
      using S = std::shared_ptr<PayloadOf<K>>;
      new (storage_) S(other.slot<S>());
    } else {
      using P = PayloadOf<K>;
      new (storage_) P(other.slot<P>());
    }
  });
  type_ = other.type_;
}

// The source's emptied payload is destroyed in the same case as the move, so
// a move costs one switch, not a second one through destroy().
void Value::move_from(Value&& other) noexcept {
  dispatch(other.type_, [&](auto tag) {
    constexpr ValueType K = decltype(tag)::value;
    if constexpr (TypeInfo<K>::kBoxed) {
      using S = std::shared_ptr<PayloadOf<K>>;
      new (storage_) S(std::move(other.slot<S>()));
      other.slot<S>().~S();
    } else {
      using P = PayloadOf<K>;
      new (storage_) P(std::move(other.slot<P>()));
      other.slot<P>().~P();
    }
  });
  type_ = other.type_;
  other.type_ = ValueType::None;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first leaves this value unchanged if the copy throws.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    if (!plain(type_)) destroy();
    if (plain(other.type_)) {
      take_bytes(other);
      other.type_ = ValueType::None;
    } else {
      move_from(std::move(other));
    }
  }
  return *this;
}

bool Value::eq(const Value& other) const {
  // No conversion between types: values of different types are unequal even when their numbers
  // agree.
  if (type_ != other.type_) return false;
  return dispatch(type_, [&](auto tag) {
    constexpr ValueType K = decltype(tag)::value;
    return *get<K>() == *other.get<K>();
  });
}

bool Value::shares_payload_with(const Value& other) const noexcept {
  if (type_ != other.type_) return false;
  return dispatch(type_, [&](auto tag) {
    constexpr ValueType K = decltype(tag)::value;
    if constexpr (TypeInfo<K>::kBoxed) {
      return get<K>() == other.get<K>();
    } else {
      // Inline payloads are never shared, so such a value gives false even against itself.
      return false;
    }
  });
}

std::optional<Value> Dictionary::insert(std::string key, Value value) {
  auto [it, inserted] = map_.try_emplace(std::move(key), std::move(value));
  if (inserted) return std::nullopt;
  // try_emplace left the value untouched when the key existed.
  Value old = std::move(it->second);
  it->second = std::move(value);
  return old;
}

const Value* Dictionary::find(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

Value* Dictionary::find_mut(std::string_view key) {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

bool Dictionary::erase(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  map_.erase(it);
  return true;
}

bool operator==(const Dictionary& a, const Dictionary& b) {
  // Equal sizes make the one-way lookup enough; otherwise {a} would equal {a, b}.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (other == nullptr || !(value == *other)) return false;
  }
  return true;
}

bool operator==(const TimeSample& a, const TimeSample& b) {
  return a.time == b.time && a.value == b.value;
}

int64_t time_key(double t) noexcept {
  // Folds -0.0 into 0.0, so both get key 0; -0.0 would otherwise give -1.
  if (t == 0) t = 0.0;
  auto k = std::bit_cast<int64_t>(t);
  // Flips all bits but the sign of negative numbers, so signed integer order follows numeric
  // order: -2.0 becomes 0xBFFFFFFFFFFFFFFF, below 0xC00FFFFFFFFFFFFF for -1.0. Positive numbers
  // keep their bits.
  return k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
}

}  // namespace rovuvirod::usd::vt
