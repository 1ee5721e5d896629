// The project's std::expected: the same type, except that a call whose
// result is dropped does not build. GCC 12's std::expected is not marked
// [[nodiscard]], so a failure could vanish without a word; every result in
// the tree is an Expected (a Result is one), and the build treats an
// ignored one as an error (-Werror=unused-result). Where dropping is right,
// the call says so: (void)call(); with the reason beside it.
#pragma once

#include <expected>
#include <utility>

namespace rovuvirod::common {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;

  constexpr Expected() = default;
  constexpr Expected(const Base& other) : Base(other) {}
  constexpr Expected(Base&& other) : Base(std::move(other)) {}
};

// Comparisons, as std::expected has them. Its own overloads take a derived
// operand only by conversion, so against a value or another Expected they
// would tie with their reversed forms (ambiguous), or pick the "equal to a
// value" form with the other Expected as the value, whose exception
// specification then depends on itself. These take the Expected as it is.
template <class T, class E, class U, class G>
constexpr bool operator==(const Expected<T, E>& a, const Expected<U, G>& b) {
  return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<U, G>&>(b);
}

template <class T, class E, class G>
constexpr bool operator==(const Expected<T, E>& a, const std::unexpected<G>& b) {
  return static_cast<const std::expected<T, E>&>(a) == b;
}

template <class T, class E, class U>
constexpr bool operator==(const Expected<T, E>& a, const U& value) {
  return static_cast<const std::expected<T, E>&>(a) == value;
}

}  // namespace rovuvirod::common
