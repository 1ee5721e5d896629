// ML-DSA-87 after FIPS 204. Coefficients are kept in [0, q); reductions are
// Barrett multiplications.
#include "rovuvirod/crypto/mldsa.h"

#include <array>
#include <cstring>

#include "lattice_util.h"
#include "rovuvirod/crypto/keccak.h"

namespace rovuvirod::crypto::mldsa87 {
namespace {

using common::ErrorKind;
using common::fail;
using detail::Scrubbed;

// q = 2^23 - 2^13 + 1, so the sum of two reduced coefficients stays below 2^24 and fits a uint32_t
// before csubq runs.
constexpr uint32_t kQ = 8380417;
constexpr size_t kN = 256;
constexpr unsigned kK = 8;
constexpr unsigned kL = 7;
constexpr int32_t kEta = 2;
constexpr unsigned kTau = 60;
constexpr unsigned kOmega = 75;
constexpr unsigned kD = 13;
constexpr int32_t kGamma1 = 1 << 19;
// 2 * kGamma2 = 523776 divides q - 1 exactly 16 times, so a high part from decompose fits in 4
// bits.
constexpr int32_t kGamma2 = (kQ - 1) / 32;
// Bound on the coefficients of c·s1 and c·s2: c has 60 entries of ±1 and the secrets lie in [-2,
// 2], which gives 120.
constexpr int32_t kBeta = kTau * kEta;
constexpr size_t kCTildeSize = 64;
constexpr size_t kT1PolySize = 320;  // 10-bit coefficients
constexpr size_t kEtaPolySize = 96;  // 3-bit coefficients
constexpr size_t kT0PolySize = 416;  // 13-bit coefficients
constexpr size_t kZPolySize = 640;   // 20-bit coefficients
constexpr size_t kW1PolySize = 128;  // 4-bit coefficients

// The offsets further down are built from these same sizes, so one length check on entry bounds
// the later reads. Worked out: 32 + 8·320 = 2592, 128 + 15·96 + 8·416 = 4896 and 64 + 7·640 + 75 +
// 8 = 4627.
static_assert(32 + kK * kT1PolySize == kPublicKeySize);
static_assert(128 + (kL + kK) * kEtaPolySize + kK * kT0PolySize == kSecretKeySize);
static_assert(kCTildeSize + kL * kZPolySize + kOmega + kK == kSignatureSize);

using Poly = std::array<uint32_t, kN>;
using VecK = std::array<Poly, kK>;
using VecL = std::array<Poly, kL>;
using Matrix = std::array<VecL, kK>;

// --- arithmetic modulo q --------------------------------------------------

// a mod q for a < 2q.
inline uint32_t csubq(uint32_t a) {
  return detail::conditional_subtract<kQ>(a);
}

// x mod q for any 64-bit x (Barrett with floor(2^64 / q): the estimate of
// the quotient is at most one too small).
inline uint32_t reduce(uint64_t x) {
  // q is odd, so dividing 2^64 - 1 gives the same floor as dividing 2^64.
  constexpr uint64_t kBarrett = ~uint64_t{0} / kQ;
  const auto quotient = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * kBarrett) >> 64);
  return csubq(static_cast<uint32_t>(x - quotient * kQ));
}

inline uint32_t add(uint32_t a, uint32_t b) {
  return csubq(a + b);
}
inline uint32_t sub(uint32_t a, uint32_t b) {
  // Adding q first keeps the unsigned difference from wrapping. For a = b the sum is q, which
  // csubq turns into 0.
  return csubq(a + kQ - b);
}
inline uint32_t mul(uint32_t a, uint32_t b) {
  return reduce(uint64_t{a} * b);
}

// The representative of a in (-(q-1)/2, (q-1)/2].
inline int32_t centered(uint32_t a) {
  // Maps q - 1 to -1, for example. Norm checks and offset packing need this signed view of the
  // stored values.
  return static_cast<int32_t>(a) - (a > (kQ - 1) / 2 ? int32_t{kQ} : 0);
}
// Undoes centered. The argument must lie in (-q, q), because q is added at most once.
inline uint32_t from_signed(int32_t a) {
  return a < 0 ? static_cast<uint32_t>(a + int32_t{kQ}) : static_cast<uint32_t>(a);
}

struct Zetas {
  uint32_t z[256] = {};  // 1753^BitRev8(i)
};

constexpr Zetas make_zetas() {
  Zetas t;
  // The exponents are bit-reversed: entry 1 is 1753^128 and entry 2 is 1753^64.
  for (unsigned i = 0; i < 256; ++i) t.z[i] = detail::pow_mod<kQ>(1753, detail::bit_reverse(i, 8));
  return t;
}

constexpr Zetas kZetas = make_zetas();
// 256 · 8347681 = 255 · q + 1. It cancels the factor 256 that the transform picks up.
constexpr uint32_t kInverse256 = 8347681;  // 256^-1 mod q

// Hands the modular operations to the shared transform templates. The mldsa87:: qualifier matters:
// a plain add inside add would find the member itself and recurse.
struct Field {
  static uint32_t add(uint32_t a, uint32_t b) { return mldsa87::add(a, b); }
  static uint32_t sub(uint32_t a, uint32_t b) { return mldsa87::sub(a, b); }
  static uint32_t mul(uint32_t a, uint32_t b) { return mldsa87::mul(a, b); }
};

void ntt(Poly& w) {
  detail::ntt<Field>(w, kZetas.z, 1);
}
void inverse_ntt(Poly& w) {
  detail::inverse_ntt<Field>(w, kZetas.z, 1, kInverse256);
}

// Adds the pointwise product into acc, so acc must already hold reduced values, zeros for a fresh
// sum. Plain products suffice because this transform runs down to single coefficients.
void multiply_add(Poly& acc, const Poly& a, const Poly& b) {
  for (size_t i = 0; i < kN; ++i) acc[i] = add(acc[i], mul(a[i], b[i]));
}

// A·v for v in the NTT domain, result back in the normal domain.
void matrix_times(const Matrix& a, const VecL& v_hat, VecK& out) {
  for (unsigned i = 0; i < kK; ++i) {
    out[i].fill(0);
    for (unsigned j = 0; j < kL; ++j) multiply_add(out[i], a[i][j], v_hat[j]);
    // Summing in the NTT domain first costs one inverse transform per row instead of one per
    // product.
    inverse_ntt(out[i]);
  }
}

// --- rounding (FIPS 204, 7.4) ----------------------------------------------

struct Split {
  uint32_t high;
  int32_t low;
};

// Writes r modulo q as high · 523776 + low and needs r in [0, q). For r = 300000 the remainder
// exceeds 261888, so low becomes -223776 and high 1.
Split decompose(uint32_t r) {
  int32_t r0 = static_cast<int32_t>(r % (2 * kGamma2));
  if (r0 > kGamma2) r0 -= 2 * kGamma2;
  // At the top of the range high would be 16. It wraps to 0 and low drops by one, since q - 1 is
  // -1 modulo q: r = q - 1 gives {0, -1}.
  if (static_cast<int32_t>(r) - r0 == static_cast<int32_t>(kQ) - 1) return {0, r0 - 1};
  return {static_cast<uint32_t>((static_cast<int32_t>(r) - r0) / (2 * kGamma2)), r0};
}

uint32_t use_hint(bool hint, uint32_t r) {
  const Split s = decompose(r);
  if (!hint) return s.high;
  // Steps to the neighbouring high part on the side low points to, modulo 16; adding 15 is a step
  // down. High 0 with low -3 gives 15.
  return s.low > 0 ? (s.high + 1) & 15 : (s.high + 15) & 15;
}

// low lies in (-4096, 4096], and r - r0 is a multiple of 8192, so the shift is exact. r = 5000
// gives low -3192 and high 1. r = q - 1 gives high 1023, the largest, which still fits the 10-bit
// encoding.
Split power2round(uint32_t r) {
  int32_t r0 = static_cast<int32_t>(r & ((1u << kD) - 1));
  if (r0 > (1 << (kD - 1))) r0 -= 1 << kD;
  return {static_cast<uint32_t>((static_cast<int32_t>(r) - r0) >> kD), r0};
}

// --- sampling --------------------------------------------------------------

// RejNTTPoly(rho ‖ s ‖ r), the matrix entry of row r, column s: one 23-bit
// candidate per triple.
void sample_ntt(const uint8_t* rho, uint8_t column, uint8_t row, Poly& a) {
  detail::sample_uniform<uint32_t>(rho, column, row, a, [](const uint8_t* b, auto emit) {
    // Clearing the top bit leaves 23 bits. The 8191 values from q upwards are dropped, not
    // reduced, since reducing them would favour small residues.
    const uint32_t z = b[0] | (uint32_t{b[1]} << 8) | (static_cast<uint32_t>(b[2] & 0x7F) << 16);
    if (z < kQ) emit(z);
  });
}

// The entries are taken as NTT-domain values, so the matrix is used without a transform. The
// column goes into the seed before the row; swapping them would yield the transpose.
void expand_a(const uint8_t* rho, Matrix& a) {
  for (unsigned r = 0; r < kK; ++r)
    for (unsigned s = 0; s < kL; ++s)
      sample_ntt(rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r), a[r][s]);
}

// RejBoundedPoly(rho' ‖ index) for eta = 2.
void sample_eta(const uint8_t* rho_prime, uint16_t index, Poly& a) {
  Shake256 xof;
  xof.absorb(std::span<const uint8_t>(rho_prime, 64));
  const uint8_t suffix[2] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
  xof.absorb(suffix);
  // Rejections make the number of bytes needed unpredictable, so output is drawn in blocks of 136
  // bytes, the SHAKE256 rate, until the polynomial is full.
  uint8_t buf[136];
  size_t n = 0;
  while (n < kN) {
    xof.squeeze(buf);
    for (size_t p = 0; p < sizeof buf && n < kN; ++p) {
      const uint8_t halves[2] = {static_cast<uint8_t>(buf[p] & 15), static_cast<uint8_t>(buf[p] >> 4)};
      for (const uint8_t b : halves) {
        // Dropping 15 leaves 15 nibbles that map three to one onto 2, 1, 0, -1, -2. Nibble 3 gives
        // -1, stored as q - 1. n is tested again because the low nibble may have filled the last
        // slot.
        if (b < 15 && n < kN) a[n++] = from_signed(2 - b % 5);
      }
    }
  }
}

// ExpandMask: y[r] from rho'' ‖ (kappa + r).
void expand_mask(const uint8_t* rho2, unsigned kappa, VecL& y) {
  for (unsigned r = 0; r < kL; ++r) {
    const unsigned index = kappa + r;
    Shake256 xof;
    xof.absorb(std::span<const uint8_t>(rho2, 64));
    const uint8_t suffix[2] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
    xof.absorb(suffix);
    uint8_t buf[kZPolySize];
    xof.squeeze(buf);
    detail::unpack_bits<uint32_t>(buf, 20, y[r]);
    // Turns a 20-bit c into gamma1 - c: 0 gives 524288 and 1048575 gives -524287.
    for (auto& c : y[r]) c = from_signed(kGamma1 - static_cast<int32_t>(c));
  }
}

void sample_in_ball(std::span<const uint8_t, kCTildeSize> seed, Poly& c) {
  c.fill(0);
  Shake256 xof;
  xof.absorb(seed);
  uint8_t sign_bytes[8];
  xof.squeeze(sign_bytes);
  uint64_t signs = 0;
  // Reads the bytes as little-endian, so bit 0 of the first byte is the first sign. The 64 bits
  // cover the 60 draws.
  for (int i = 7; i >= 0; --i) signs = (signs << 8) | sign_bytes[i];
  for (unsigned i = kN - kTau; i < kN; ++i) {
    uint8_t j;
    // Bytes above i are redrawn, 197 to 255 in the first step, so j stays uniform on 0..i.
    do {
      xof.squeeze(std::span<uint8_t>(&j, 1));
    } while (j > i);
    // The old value at j moves to i before j receives the new ±1, so earlier entries survive and
    // exactly 60 end up non-zero.
    c[i] = c[j];
    c[j] = (signs & 1) ? kQ - 1 : 1;
    signs >>= 1;
  }
}

// --- encodings -------------------------------------------------------------

void encode_w1(const VecK& w1, Shake256& into) {
  // The caller must have absorbed mu already; signer and verifier get the same challenge only with
  // the same order.
  for (const Poly& p : w1) {
    uint8_t buf[kW1PolySize];
    detail::pack_bits<uint32_t>(p, 4, buf);
    into.absorb(buf);
  }
}

// Packs b - coefficient (centered) with the given width.
void pack_offset(const Poly& p, int32_t b, unsigned bits, uint8_t* out) {
  Poly shifted;
  // b minus the coefficient must land in [0, 2^bits). With b = 2 and 3 bits, -2 becomes 4; with b
  // = 4096 and 13 bits, -4095 becomes 8191.
  for (size_t i = 0; i < kN; ++i) shifted[i] = static_cast<uint32_t>(b - centered(p[i]));
  detail::pack_bits<uint32_t>(shifted, bits, std::span<uint8_t>(out, 32 * bits));
  // The copy mirrors secret polynomials when keys are packed.
  wipe(&shifted, sizeof shifted);
}

// Undoes pack_offset: with b = 2 a stored 4 gives -2, held as q - 2.
void unpack_offset(const uint8_t* in, int32_t b, unsigned bits, Poly& p) {
  detail::unpack_bits<uint32_t>(std::span<const uint8_t>(in, 32 * bits), bits, p);
  for (auto& c : p) c = from_signed(b - static_cast<int32_t>(c));
}

// HintBitUnpack with every check of FIPS 204: per-polynomial counts that
// never decrease and stay within omega, strictly increasing positions
// inside a polynomial, and zero padding.
bool unpack_hints(const uint8_t* y, std::array<std::array<bool, kN>, kK>& h) {
  for (auto& row : h) row.fill(false);
  // Runs on across polynomials, because the last 8 bytes hold running totals. Totals 2, 2, 5 give
  // polynomial 0 the positions y[0..1], polynomial 1 none and polynomial 2 y[2..4].
  unsigned index = 0;
  for (unsigned i = 0; i < kK; ++i) {
    const unsigned end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const unsigned first = index;
    while (index < end) {
      // Skipped for the first position of a polynomial, which may be lower than the previous
      // polynomial's last one. Equal neighbours fail too, so duplicates are refused.
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = true;
      ++index;
    }
  }
  // Without this check the unused slots could vary, and one hint set would have several accepted
  // encodings.
  for (unsigned i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

// The context length goes into a single byte, so callers bound it beforehand. It also fixes where
// the context ends and the message begins.
void hash_mu(std::span<const uint8_t, 64> tr, std::span<const uint8_t> context,
             std::span<const uint8_t> message, uint8_t mu[64]) {
  Shake256 h;
  h.absorb(tr);
  const uint8_t prefix[2] = {0, static_cast<uint8_t>(context.size())};
  h.absorb(prefix);
  h.absorb(context);
  h.absorb(message);
  h.squeeze(std::span<uint8_t>(mu, 64));
}

}  // namespace

// Holds the work that depends on the key alone. decode does it once, and verify reads it without
// expanding the matrix again.
struct VerifyingKey::State {
  Matrix a;                    // Â, expanded from rho
  VecK t1_hat;                 // NTT(t1 · 2^d)
  std::array<uint8_t, 64> tr;  // H(pk, 64)
};

common::Result<VerifyingKey> VerifyingKey::decode(std::span<const uint8_t> public_key) {
  if (public_key.size() != kPublicKeySize) {
    return fail(ErrorKind::invalid_argument, "ML-DSA-87 public key of " + std::to_string(public_key.size()) +
                                                 " bytes, expected " + std::to_string(kPublicKeySize));
  }
  auto state = std::make_shared<State>();
  expand_a(public_key.data(), state->a);
  for (unsigned i = 0; i < kK; ++i) {
    Poly& t = state->t1_hat[i];
    detail::unpack_bits<uint32_t>(public_key.subspan(32 + i * kT1PolySize, kT1PolySize), 10, t);
    for (auto& c : t) c <<= kD;  // at most 1023 · 2^13 = q - 1
    ntt(t);
  }
  // Covers the whole encoded key, rho and t1, and matches the hash that key generation stores in
  // the secret key.
  shake256(public_key, state->tr);
  return VerifyingKey(std::move(state));
}

// Rebuilds the commitment from z, c and t1 and accepts if hashing it gives c_tilde back. Malformed
// input returns false, just like a wrong signature.
bool VerifyingKey::verify(std::span<const uint8_t> message, std::span<const uint8_t> context,
                          std::span<const uint8_t> signature) const {
  if (context.size() > kMaxContextSize || signature.size() != kSignatureSize) return false;
  const auto c_tilde = signature.first<kCTildeSize>();

  VecL z;
  for (unsigned i = 0; i < kL; ++i) {
    unpack_offset(signature.data() + kCTildeSize + i * kZPolySize, kGamma1, 20, z[i]);
    for (const uint32_t c : z[i]) {
      const int32_t v = centered(c);
      // The same limit as in sign, so the largest accepted magnitude is 524167.
      if (v >= kGamma1 - kBeta || v <= -(kGamma1 - kBeta)) return false;
    }
  }
  std::array<std::array<bool, kN>, kK> h;
  if (!unpack_hints(signature.data() + kCTildeSize + kL * kZPolySize, h)) return false;

  uint8_t mu[64];
  hash_mu(state_->tr, context, message, mu);

  Poly c;
  sample_in_ball(c_tilde, c);
  ntt(c);
  for (auto& p : z) ntt(p);

  Shake256 challenge;
  challenge.absorb(std::span<const uint8_t>(mu, 64));
  VecK w1;
  for (unsigned i = 0; i < kK; ++i) {
    Poly w{};
    for (unsigned j = 0; j < kL; ++j) multiply_add(w, state_->a[i][j], z[j]);
    // The row becomes A·z - c·t1·2^13, which for a genuine signature equals w - c·s2 + c·t0. The
    // hints then correct the high parts for the t0 share that the public key lacks.
    for (size_t n = 0; n < kN; ++n) w[n] = sub(w[n], mul(c[n], state_->t1_hat[i][n]));
    inverse_ntt(w);
    for (size_t n = 0; n < kN; ++n) w1[i][n] = use_hint(h[i][n], w[n]);
  }
  encode_w1(w1, challenge);
  uint8_t expected[kCTildeSize];
  challenge.squeeze(expected);
  return constant_time_equal(expected, c_tilde);
}

KeyPair generate_from_seed(std::span<const uint8_t, kSeedSize> seed) {
  Scrubbed<std::array<uint8_t, 128>> expanded;  // rho ‖ rho' ‖ K
  {
    Shake256 h;
    h.absorb(seed);
    // k and l enter the hash, so the same seed expands differently under other dimensions.
    const uint8_t dims[2] = {kK, kL};
    h.absorb(dims);
    h.squeeze(*expanded);
  }
  const uint8_t* rho = expanded->data();
  const uint8_t* rho_prime = expanded->data() + 32;
  const uint8_t* key = expanded->data() + 96;

  auto a = std::make_unique<Matrix>();
  expand_a(rho, *a);
  Scrubbed<VecL> s1;
  Scrubbed<VecK> s2;
  for (unsigned r = 0; r < kL; ++r) sample_eta(rho_prime, static_cast<uint16_t>(r), (*s1)[r]);
  // Indexes continue at 7, after the 0 to 6 of s1; restarting at 0 would make s2 repeat s1.
  for (unsigned r = 0; r < kK; ++r) sample_eta(rho_prime, static_cast<uint16_t>(r + kL), (*s2)[r]);

  // ntt works in place, and the untransformed s1 is still needed for packing at the end.
  Scrubbed<VecL> s1_hat;
  *s1_hat = *s1;
  for (auto& p : *s1_hat) ntt(p);
  Scrubbed<VecK> t;
  matrix_times(*a, *s1_hat, *t);

  KeyPair keys{std::vector<uint8_t>(kPublicKeySize), SecretBytes(kSecretKeySize)};
  uint8_t* pk = keys.public_key.data();
  uint8_t* sk = keys.secret_key.data();
  std::memcpy(pk, rho, 32);
  uint8_t* t0_out = sk + 128 + (kL + kK) * kEtaPolySize;
  for (unsigned i = 0; i < kK; ++i) {
    Poly t1;
    Scrubbed<Poly> t0;
    for (size_t n = 0; n < kN; ++n) {
      // This is where t = A·s1 + s2 is split: the high part is published, the low part goes into
      // the secret key.
      const Split parts = power2round(add((*t)[i][n], (*s2)[i][n]));
      t1[n] = parts.high;
      (*t0)[n] = from_signed(parts.low);
    }
    detail::pack_bits<uint32_t>(t1, 10, std::span<uint8_t>(pk + 32 + i * kT1PolySize, kT1PolySize));
    pack_offset(*t0, 1 << (kD - 1), kD, t0_out + i * kT0PolySize);
  }

  std::memcpy(sk, rho, 32);
  std::memcpy(sk + 32, key, 32);
  // Must come after the loop above, because the hash covers the finished public key. The secret
  // key order is rho, K, tr, s1, s2, t0.
  shake256(keys.public_key, std::span<uint8_t>(sk + 64, 64));
  for (unsigned r = 0; r < kL; ++r) pack_offset((*s1)[r], kEta, 3, sk + 128 + r * kEtaPolySize);
  for (unsigned r = 0; r < kK; ++r) pack_offset((*s2)[r], kEta, 3, sk + 128 + (kL + r) * kEtaPolySize);
  return keys;
}

common::Result<std::vector<uint8_t>> sign(std::span<const uint8_t> secret_key,
                                          std::span<const uint8_t> message, std::span<const uint8_t> context,
                                          std::span<const uint8_t, 32> randomness) {
  if (secret_key.size() != kSecretKeySize) {
    return fail(ErrorKind::invalid_argument, "ML-DSA-87 secret key of " + std::to_string(secret_key.size()) +
                                                 " bytes, expected " + std::to_string(kSecretKeySize));
  }
  if (context.size() > kMaxContextSize) {
    return fail(ErrorKind::invalid_argument, "ML-DSA context longer than 255 bytes");
  }
  const uint8_t* rho = secret_key.data();
  const uint8_t* key = secret_key.data() + 32;
  const auto tr = secret_key.subspan<64, 64>();
  Scrubbed<VecL> s1_hat;
  Scrubbed<VecK> s2_hat;
  Scrubbed<VecK> t0_hat;
  for (unsigned r = 0; r < kL; ++r) {
    unpack_offset(secret_key.data() + 128 + r * kEtaPolySize, kEta, 3, (*s1_hat)[r]);
    ntt((*s1_hat)[r]);
  }
  for (unsigned r = 0; r < kK; ++r) {
    unpack_offset(secret_key.data() + 128 + (kL + r) * kEtaPolySize, kEta, 3, (*s2_hat)[r]);
    ntt((*s2_hat)[r]);
    unpack_offset(secret_key.data() + 128 + (kL + kK) * kEtaPolySize + r * kT0PolySize, 1 << (kD - 1), kD,
                  (*t0_hat)[r]);
    ntt((*t0_hat)[r]);
  }
  auto a = std::make_unique<Matrix>();
  expand_a(rho, *a);

  uint8_t mu[64];
  hash_mu(tr, context, message, mu);
  Scrubbed<std::array<uint8_t, 64>> rho2;
  {
    Shake256 h;
    // The mask seed depends on the key, the randomness and mu, so equal inputs produce an equal
    // signature.
    h.absorb(std::span<const uint8_t>(key, 32));
    h.absorb(randomness);
    h.absorb(std::span<const uint8_t>(mu, 64));
    h.squeeze(*rho2);
  }

  Scrubbed<VecL> y;
  Scrubbed<VecL> z;
  Scrubbed<VecK> w;
  VecK w1;
  std::array<std::array<bool, kN>, kK> hints;
  uint8_t c_tilde[kCTildeSize];
  // Advancing by 7 gives a retry fresh mask indexes, 0 to 6 and then 7 to 13. Two responses with
  // one mask and different challenges would reveal s1.
  for (unsigned kappa = 0;; kappa += kL) {
    // The loop ends with probability 1 (about four rounds on average).
    ROVU_CHECK(kappa + kL <= 0xFFFF, "ML-DSA signing did not terminate");
    expand_mask(rho2->data(), kappa, *y);
    *z = *y;
    // z serves as scratch space for NTT(y) here. y itself stays untransformed for the sum y + c·s1
    // below.
    for (auto& p : *z) ntt(p);
    matrix_times(*a, *z, *w);
    for (unsigned i = 0; i < kK; ++i)
      for (size_t n = 0; n < kN; ++n) w1[i][n] = decompose((*w)[i][n]).high;
    Shake256 challenge;
    challenge.absorb(std::span<const uint8_t>(mu, 64));
    encode_w1(w1, challenge);
    challenge.squeeze(c_tilde);
    Poly c_hat;
    sample_in_ball(std::span<const uint8_t, kCTildeSize>(c_tilde), c_hat);
    ntt(c_hat);

    bool rejected = false;
    for (unsigned r = 0; r < kL && !rejected; ++r) {
      Poly cs1{};
      multiply_add(cs1, c_hat, (*s1_hat)[r]);
      inverse_ntt(cs1);
      for (size_t n = 0; n < kN; ++n) {
        (*z)[r][n] = add((*y)[r][n], cs1[n]);
        const int32_t v = centered((*z)[r][n]);
        // c·s1 shifts a coefficient by at most 120. Refusing values this close to the edge of the
        // mask range keeps the distribution of z independent of s1.
        if (v >= kGamma1 - kBeta || v <= -(kGamma1 - kBeta)) rejected = true;
      }
    }
    unsigned hint_count = 0;
    for (unsigned i = 0; i < kK && !rejected; ++i) {
      Poly cs2{};
      Poly ct0{};
      multiply_add(cs2, c_hat, (*s2_hat)[i]);
      multiply_add(ct0, c_hat, (*t0_hat)[i]);
      inverse_ntt(cs2);
      inverse_ntt(ct0);
      for (size_t n = 0; n < kN; ++n) {
        const uint32_t w_minus_cs2 = sub((*w)[i][n], cs2[n]);
        // While low stays under 261768 in magnitude, c·s2 cannot have moved the high part, so it
        // still equals w1.
        const int32_t low = decompose(w_minus_cs2).low;
        // Keeping c·t0 below gamma2 limits the change of the high part to one step, which is as
        // much as a hint bit can express.
        const int32_t ct0_value = centered(ct0[n]);
        if (low >= kGamma2 - kBeta || low <= -(kGamma2 - kBeta) || ct0_value >= kGamma2 ||
            ct0_value <= -kGamma2) {
          rejected = true;
          break;
        }
        // MakeHint(-ct0, w - cs2 + ct0)
        const uint32_t r = add(w_minus_cs2, ct0[n]);
        hints[i][n] = decompose(r).high != decompose(sub(r, ct0[n])).high;
        hint_count += hints[i][n];
      }
    }
    // The signature has 75 hint slots, so more cannot be encoded. An aborted round leaves hints
    // partly stale, but an accepted round rewrites the full array before it is read.
    if (rejected || hint_count > kOmega) continue;

    // The zero fill provides the padding that unpack_hints insists on.
    std::vector<uint8_t> sig(kSignatureSize, 0);
    std::memcpy(sig.data(), c_tilde, kCTildeSize);
    for (unsigned r = 0; r < kL; ++r)
      pack_offset((*z)[r], kGamma1, 20, sig.data() + kCTildeSize + r * kZPolySize);
    uint8_t* h = sig.data() + kCTildeSize + kL * kZPolySize;
    unsigned index = 0;
    for (unsigned i = 0; i < kK; ++i) {
      for (unsigned n = 0; n < kN; ++n)
        if (hints[i][n]) h[index++] = static_cast<uint8_t>(n);
      // Stores the running total, not the count for this polynomial.
      h[kOmega + i] = static_cast<uint8_t>(index);
    }
    return sig;
  }
}

}  // namespace rovuvirod::crypto::mldsa87
