// ML-KEM after FIPS 203. Coefficients are kept fully reduced in [0, q) and
// every operation on secret data is branch-free: reductions use
// multiplications and masks, never division or comparisons that branch.
#include "rovuvirod/crypto/mlkem.h"

#include <array>
#include <cstring>

#include "lattice_util.h"
#include "rovuvirod/crypto/keccak.h"
#include "rovuvirod/crypto/random.h"

namespace rovuvirod::crypto::mlkem {
namespace {

using common::ErrorKind;
using common::fail;
using common::Status;
using detail::Scrubbed;

// Products of reduced values stay below 2^24, and the sum of two of them remains under the 2^26
// limit of reduce.
constexpr uint32_t kQ = 3329;
constexpr size_t kN = 256;
constexpr size_t kMaxK = 4;
constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits

using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kMaxK>;
using Matrix = std::array<PolyVec, kMaxK>;

// Both parameter sets use eta1 = eta2 = 2.
struct Params {
  unsigned k;
  unsigned du;
  unsigned dv;
  // Packed t followed by rho: 1184 bytes for k = 3 and 1568 for k = 4.
  size_t ek_bytes() const { return kPolyBytes * k + 32; }
  // The secret vector and the t inside ek take 384·k bytes apiece; the 96 are rho, H(ek) and z.
  // This gives 2400 and 3168 bytes.
  size_t dk_bytes() const { return 2 * kPolyBytes * k + 96; }
  // A polynomial packed at d bits takes 32·d bytes: 32·(10·3 + 4) = 1088 and 32·(11·4 + 5) = 1568.
  size_t ct_bytes() const { return 32 * (du * k + dv); }
};

Params params_of(ParameterSet set) {
  // A value other than ml_kem_768 selects the k = 4 parameters.
  return set == ParameterSet::ml_kem_768 ? Params{3, 10, 4} : Params{4, 11, 5};
}

// --- arithmetic modulo q --------------------------------------------------

// a mod q for a < 2q.
inline uint16_t csubq(uint32_t a) {
  return static_cast<uint16_t>(detail::conditional_subtract<kQ>(a));
}

// x mod q for x < 2^26 (Barrett, with floor(2^32 / q)).
inline uint16_t reduce(uint32_t x) {
  // The estimate can be one too small: x = 3329 gives quotient 0 and leaves 3329, which csubq
  // turns into 0.
  const uint32_t quotient = static_cast<uint32_t>((uint64_t{x} * 1290167) >> 32);
  return csubq(x - quotient * kQ);
}

inline uint16_t add(uint16_t a, uint16_t b) {
  return csubq(uint32_t{a} + b);
}
inline uint16_t sub(uint16_t a, uint16_t b) {
  // q is added before subtracting so that the unsigned value cannot wrap when b > a.
  return csubq(uint32_t{a} + kQ - b);
}
inline uint16_t mul(uint16_t a, uint16_t b) {
  return reduce(uint32_t{a} * b);
}

struct Tables {
  uint16_t zetas[128] = {};   // 17^BitRev7(i)
  uint16_t gammas[128] = {};  // 17^(2 BitRev7(i) + 1)
};

constexpr Tables make_tables() {
  Tables t;
  for (unsigned i = 0; i < 128; ++i) {
    t.zetas[i] = static_cast<uint16_t>(detail::pow_mod<kQ>(17, detail::bit_reverse(i, 7)));
    // Pair i is multiplied modulo X^2 - gammas[i], hence the odd exponents; entry 0 is 17.
    t.gammas[i] = static_cast<uint16_t>(detail::pow_mod<kQ>(17, 2 * detail::bit_reverse(i, 7) + 1));
  }
  return t;
}

constexpr Tables kTables = make_tables();
// 128 · 3303 = 127 · 3329 + 1. The factor is 128 and not 256 because this transform stops at pairs
// of coefficients, after seven layers.
constexpr uint16_t kInverse128 = 3303;  // 128^-1 mod q

// As the members share the names of the free functions, the mlkem:: qualifier is what prevents
// them from calling themselves.
struct Field {
  static uint16_t add(uint16_t a, uint16_t b) { return mlkem::add(a, b); }
  static uint16_t sub(uint16_t a, uint16_t b) { return mlkem::sub(a, b); }
  static uint16_t mul(uint16_t a, uint16_t b) { return mlkem::mul(a, b); }
};

void ntt(Poly& f) {
  detail::ntt<Field>(f, kTables.zetas, 2);
}
void inverse_ntt(Poly& f) {
  detail::inverse_ntt<Field>(f, kTables.zetas, 2, kInverse128);
}

// acc += f ∘ g in the NTT domain (pairs of degree-one products).
void multiply_add(Poly& acc, const Poly& f, const Poly& g) {
  for (unsigned i = 0; i < 128; ++i) {
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // X^2 equals gamma within a pair, so c0 = a0·b0 + a1·b1·gamma. a1·b1 is reduced first, since a
    // product of three factors up to 3328 would overflow 32 bits.
    const uint16_t c0 = reduce(a0 * b0 + uint32_t{mul(a1, b1)} * kTables.gammas[i]);
    // The sum is at most 2 · 3328^2 = 22151168, so a single reduce is enough.
    const uint16_t c1 = reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = add(acc[2 * i], c0);
    acc[2 * i + 1] = add(acc[2 * i + 1], c1);
  }
}

void add_to(Poly& acc, const Poly& f) {
  for (size_t i = 0; i < kN; ++i) acc[i] = add(acc[i], f[i]);
}

// round(2^d x / q) mod 2^d, with the division done as an exact
// multiplication by ceil(2^36 / q) (valid for every x < q, d ≤ 11).
inline uint16_t compress(uint16_t x, unsigned d) {
  // Adding 1664 rounds to nearest. For d = 1, x from 833 to 2496 gives 1, while x = 3328 gives 2,
  // which the mask wraps to 0.
  const uint64_t n = (uint64_t{x} << d) + kQ / 2;
  return static_cast<uint16_t>(((n * 20642680) >> 36) & ((1u << d) - 1));
}

inline uint16_t decompress(uint16_t y, unsigned d) {
  // Half of 2^d is added for rounding: y = 1 becomes 1665 for d = 1 and 3 for d = 10.
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// --- encodings -------------------------------------------------------------

void encode(const Poly& f, unsigned bits, uint8_t* out) {
  detail::pack_bits<uint16_t>(f, bits, std::span<uint8_t>(out, 32 * bits));
}

void decode(const uint8_t* in, unsigned bits, Poly& f) {
  detail::unpack_bits<uint16_t>(std::span<const uint8_t>(in, 32 * bits), bits, f);
}

// ByteDecode_12 followed by reduction modulo q (FIPS 203 decodes 12-bit
// values modulo q).
void decode_reduced(const uint8_t* in, Poly& f) {
  decode(in, 12, f);
  // One subtraction suffices, as a 12-bit value is at most 4095 and so below 2q.
  for (auto& c : f) c = csubq(c);
}

void compress_encode(Poly& f, unsigned d, uint8_t* out) {
  // Works in place, so the caller's polynomial holds compressed values afterwards.
  for (auto& c : f) c = compress(c, d);
  encode(f, d, out);
}

void decode_decompress(const uint8_t* in, unsigned d, Poly& f) {
  decode(in, d, f);
  for (auto& c : f) c = decompress(c, d);
}

// --- sampling --------------------------------------------------------------

// SampleNTT on the seed rho ‖ j ‖ i: two 12-bit candidates per triple.
void sample_ntt(const uint8_t* rho, uint8_t j, uint8_t i, Poly& a) {
  detail::sample_uniform<uint16_t>(rho, j, i, a, [](const uint8_t* b, auto emit) {
    // Bytes 0x34, 0x12, 0x05 give d1 = 0x234 = 564 and d2 = 0x051 = 81. Candidates from 3329 to
    // 4095 are dropped to keep the result uniform.
    const uint16_t d1 = static_cast<uint16_t>(b[0] | ((b[1] & 0x0F) << 8));
    const uint16_t d2 = static_cast<uint16_t>((b[1] >> 4) | (b[2] << 4));
    if (d1 < kQ) emit(d1);
    if (d2 < kQ) emit(d2);
  });
}

// Â[i][j] = SampleNTT(rho ‖ j ‖ i), or its transpose.
void generate_matrix(const Params& p, const uint8_t* rho, bool transposed, Matrix& a) {
  // The transpose comes from swapping the two seed bytes, so encryption needs no second matrix.
  // Entries outside k × k are left unset, and callers loop up to p.k too.
  for (unsigned i = 0; i < p.k; ++i) {
    for (unsigned j = 0; j < p.k; ++j) {
      if (transposed)
        sample_ntt(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j), a[i][j]);
      else
        sample_ntt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
    }
  }
}

// SamplePolyCBD_2(PRF_2(seed, nonce)).
void sample_cbd2(const uint8_t* seed, uint8_t nonce, Poly& f) {
  Scrubbed<std::array<uint8_t, 128>> buf;
  Shake256 prf;
  prf.absorb(std::span<const uint8_t>(seed, 32));
  prf.absorb(std::span<const uint8_t>(&nonce, 1));
  prf.squeeze(*buf);
  for (size_t w = 0; w < 32; ++w) {
    uint32_t t;
    std::memcpy(&t, buf->data() + 4 * w, 4);
    // Adds neighbouring bits, leaving two-bit counts from 0 to 2. A nibble then holds x in its low
    // half and y in its high half: 1101 gives x = 1, y = 2, and the coefficient -1 is stored as
    // 3328.
    const uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (unsigned j = 0; j < 8; ++j) {
      const uint16_t x = (d >> (4 * j)) & 3;
      const uint16_t y = (d >> (4 * j + 2)) & 3;
      f[8 * w + j] = sub(x, y);
    }
  }
}

// --- K-PKE -----------------------------------------------------------------

void pke_keygen(const Params& p, const uint8_t* d, uint8_t* ek, uint8_t* dk_pke) {
  Scrubbed<std::array<uint8_t, 64>> g;
  {
    Sha3_512 h;
    h.update(std::span<const uint8_t>(d, 32));
    // Hashing k along with d makes the same seed give different keys for the two parameter sets.
    const uint8_t k = static_cast<uint8_t>(p.k);
    h.update(std::span<const uint8_t>(&k, 1));
    *g = h.finish();
  }
  const uint8_t* rho = g->data();
  const uint8_t* sigma = g->data() + 32;

  Matrix a;
  generate_matrix(p, rho, false, a);
  Scrubbed<PolyVec> s;
  Scrubbed<PolyVec> e;
  // Runs on from s into e, 0 to 2k - 1. Repeating a nonce would repeat a noise polynomial, because
  // the seed stays the same.
  uint8_t nonce = 0;
  for (unsigned i = 0; i < p.k; ++i) sample_cbd2(sigma, nonce++, (*s)[i]);
  for (unsigned i = 0; i < p.k; ++i) sample_cbd2(sigma, nonce++, (*e)[i]);
  for (unsigned i = 0; i < p.k; ++i) {
    ntt((*s)[i]);
    ntt((*e)[i]);
  }
  for (unsigned i = 0; i < p.k; ++i) {
    // Starting the sum at e yields t = A·s + e directly, still in the NTT domain. s is stored in
    // that domain as well, so pke_decrypt does not transform it.
    Poly t = (*e)[i];
    for (unsigned j = 0; j < p.k; ++j) multiply_add(t, a[i][j], (*s)[j]);
    encode(t, 12, ek + kPolyBytes * i);
    encode((*s)[i], 12, dk_pke + kPolyBytes * i);
  }
  std::memcpy(ek + kPolyBytes * p.k, rho, 32);
}

// Draws its noise from r alone, so equal inputs give an equal ciphertext. decapsulate depends on
// this when it encrypts again to compare.
void pke_encrypt(const Params& p, const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* c) {
  PolyVec t_hat;
  for (unsigned i = 0; i < p.k; ++i) decode_reduced(ek + kPolyBytes * i, t_hat[i]);
  Matrix a_t;
  generate_matrix(p, ek + kPolyBytes * p.k, true, a_t);

  Scrubbed<PolyVec> y;
  Scrubbed<PolyVec> e1;
  Scrubbed<Poly> e2;
  uint8_t nonce = 0;
  for (unsigned i = 0; i < p.k; ++i) sample_cbd2(r, nonce++, (*y)[i]);
  // e1 and e2 stay untransformed because they are added after the inverse transform; y is the one
  // that gets multiplied.
  for (unsigned i = 0; i < p.k; ++i) sample_cbd2(r, nonce++, (*e1)[i]);
  sample_cbd2(r, nonce++, *e2);
  for (unsigned i = 0; i < p.k; ++i) ntt((*y)[i]);

  Scrubbed<Poly> u;
  for (unsigned i = 0; i < p.k; ++i) {
    // u is reused for the next row and multiply_add accumulates, so the previous row must be
    // cleared.
    u->fill(0);
    for (unsigned j = 0; j < p.k; ++j) multiply_add(*u, a_t[i][j], (*y)[j]);
    inverse_ntt(*u);
    add_to(*u, (*e1)[i]);
    compress_encode(*u, p.du, c + 32 * p.du * i);
  }

  Scrubbed<Poly> v;
  for (unsigned j = 0; j < p.k; ++j) multiply_add(*v, t_hat[j], (*y)[j]);
  inverse_ntt(*v);
  add_to(*v, *e2);
  Scrubbed<Poly> mu;
  decode(m, 1, *mu);
  // Message bit 1 becomes 1665, about q/2, and bit 0 stays 0, as far apart modulo q as possible.
  for (auto& coefficient : *mu) coefficient = decompress(coefficient, 1);
  add_to(*v, *mu);
  compress_encode(*v, p.dv, c + 32 * p.du * p.k);
}

void pke_decrypt(const Params& p, const uint8_t* dk_pke, const uint8_t* c, uint8_t* m) {
  Scrubbed<PolyVec> s_hat;
  for (unsigned i = 0; i < p.k; ++i) decode_reduced(dk_pke + kPolyBytes * i, (*s_hat)[i]);
  Scrubbed<Poly> w;
  for (unsigned i = 0; i < p.k; ++i) {
    Poly u;
    decode_decompress(c + 32 * p.du * i, p.du, u);
    // The ciphertext carries u in the normal domain, while s_hat is already transformed.
    ntt(u);
    multiply_add(*w, (*s_hat)[i], u);
  }
  inverse_ntt(*w);
  Poly v;
  decode_decompress(c + 32 * p.du * p.k, p.dv, v);
  // v - s·u leaves the encoded message plus small noise. The 1-bit compression below reads 833 to
  // 2496 as 1 and the rest as 0.
  for (size_t i = 0; i < kN; ++i) (*w)[i] = sub(v[i], (*w)[i]);
  compress_encode(*w, 1, m);
}

// --- ML-KEM ----------------------------------------------------------------

// (K, r) = G(m ‖ H(ek)); c = Encrypt(ek, m, r).
void encapsulate_internal(const Params& p, const uint8_t* ek, const uint8_t* ek_hash, const uint8_t* m,
                          uint8_t* c, uint8_t* shared) {
  Scrubbed<std::array<uint8_t, 64>> kr;
  Sha3_512 g;
  g.update(std::span<const uint8_t>(m, 32));
  g.update(std::span<const uint8_t>(ek_hash, 32));
  *kr = g.finish();
  // The first half of the hash is the shared secret, the second half the encryption randomness, so
  // m and the key hash determine both outputs.
  pke_encrypt(p, ek, m, kr->data() + 32, c);
  std::memcpy(shared, kr->data(), 32);
}

Status check_length(size_t got, size_t want, const char* what) {
  if (got != want) {
    return fail(ErrorKind::invalid_argument, std::string("ML-KEM ") + what + " of " + std::to_string(got) +
                                                 " bytes, expected " + std::to_string(want));
  }
  return {};
}

}  // namespace

KeyPair generate_from_seed(ParameterSet set, Seed d, Seed z) {
  const Params p = params_of(set);
  KeyPair keys{std::vector<uint8_t>(p.ek_bytes()), SecretBytes(p.dk_bytes())};
  uint8_t* dk = keys.decapsulation_key.data();
  // Has to run first: the copy and the hash below need the finished encapsulation key.
  pke_keygen(p, d.data(), keys.encapsulation_key.data(), dk);
  // dk = dk_pke ‖ ek ‖ H(ek) ‖ z
  std::memcpy(dk + kPolyBytes * p.k, keys.encapsulation_key.data(), p.ek_bytes());
  const auto h = sha3_256(keys.encapsulation_key);
  std::memcpy(dk + kPolyBytes * p.k + p.ek_bytes(), h.data(), 32);
  std::memcpy(dk + kPolyBytes * p.k + p.ek_bytes() + 32, z.data(), 32);
  return keys;
}

KeyPair generate(ParameterSet set) {
  Scrubbed<std::array<uint8_t, 32>> d;
  Scrubbed<std::array<uint8_t, 32>> z;
  // d and z are drawn separately: d determines the key pair, z feeds the secret returned for
  // ciphertexts that fail the comparison.
  random_bytes(*d);
  random_bytes(*z);
  return generate_from_seed(set, *d, *z);
}

Status check_encapsulation_key(ParameterSet set, std::span<const uint8_t> key) {
  const Params p = params_of(set);
  // The length check comes first because the loop below reads 384·k bytes.
  ROVU_TRY(check_length(key.size(), p.ek_bytes(), "encapsulation key"));
  for (unsigned i = 0; i < p.k; ++i) {
    Poly t;
    // Uses plain decode, since decode_reduced would hide the values 3329 to 4095 that this check
    // must find.
    decode(key.data() + kPolyBytes * i, 12, t);
    for (const uint16_t c : t) {
      if (c >= kQ)
        return fail(ErrorKind::invalid_argument, "ML-KEM encapsulation key fails the modulus check");
    }
  }
  return {};
}

// Deterministic for a given m; encapsulate supplies a random one. The key is checked here, so both
// entry points refuse a malformed key.
common::Result<Encapsulation> encapsulate_from_seed(ParameterSet set,
                                                    std::span<const uint8_t> encapsulation_key, Seed m) {
  ROVU_TRY(check_encapsulation_key(set, encapsulation_key));
  const Params p = params_of(set);
  Encapsulation out{std::vector<uint8_t>(p.ct_bytes()), {}};
  const auto ek_hash = sha3_256(encapsulation_key);
  encapsulate_internal(p, encapsulation_key.data(), ek_hash.data(), m.data(), out.ciphertext.data(),
                       out.shared_secret.data());
  return out;
}

common::Result<Encapsulation> encapsulate(ParameterSet set, std::span<const uint8_t> encapsulation_key) {
  Scrubbed<std::array<uint8_t, 32>> m;
  random_bytes(*m);
  return encapsulate_from_seed(set, encapsulation_key, *m);
}

common::Result<SharedSecret> decapsulate(ParameterSet set, std::span<const uint8_t> decapsulation_key,
                                         std::span<const uint8_t> ciphertext) {
  const Params p = params_of(set);
  ROVU_TRY(check_length(decapsulation_key.size(), p.dk_bytes(), "decapsulation key"));
  ROVU_TRY(check_length(ciphertext.size(), p.ct_bytes(), "ciphertext"));
  const uint8_t* dk_pke = decapsulation_key.data();
  const auto ek = decapsulation_key.subspan(kPolyBytes * p.k, p.ek_bytes());
  const uint8_t* ek_hash = ek.data() + ek.size();
  const uint8_t* z = ek_hash + 32;
  // Ties the stored hash to the embedded key. That hash feeds the derivation of K and r below, so
  // a mismatch would give wrong secrets without notice.
  if (!constant_time_equal(sha3_256(ek), std::span<const uint8_t>(ek_hash, 32))) {
    return fail(ErrorKind::invalid_argument, "ML-KEM decapsulation key fails its hash check");
  }

  Scrubbed<std::array<uint8_t, 32>> m;
  pke_decrypt(p, dk_pke, ciphertext.data(), m->data());

  SharedSecret shared;
  std::vector<uint8_t> reencrypted(p.ct_bytes());
  // Encrypts the recovered message again with the embedded key. An honest ciphertext is reproduced
  // byte for byte, and shared then holds the right secret.
  encapsulate_internal(p, ek.data(), ek_hash, m->data(), reencrypted.data(), shared.data());

  // The implicit-rejection secret J(z ‖ c).
  Scrubbed<std::array<uint8_t, 32>> rejection;
  Shake256 j;
  // Hashing z with the ciphertext gives the same rejection secret whenever the same ciphertext is
  // repeated, yet one that cannot be computed without z.
  j.absorb(std::span<const uint8_t>(z, 32));
  j.absorb(ciphertext);
  j.squeeze(*rejection);

  // Select without branching on whether the ciphertexts differ.
  uint8_t diff = 0;
  // Collects differences over the full length without an early exit, so the running time does not
  // show where the first mismatch lies.
  for (size_t i = 0; i < ciphertext.size(); ++i) diff |= static_cast<uint8_t>(ciphertext[i] ^ reencrypted[i]);
  // diff = 0 gives 255 >> 8 = 0 and mask 0x00. diff = 1 gives 256 >> 8 = 1 and mask 0xFF, as does
  // a larger diff.
  const uint8_t mask = detail::value_barrier(static_cast<uint8_t>(0u - ((uint32_t{diff} + 0xFF) >> 8)));
  for (size_t i = 0; i < kSharedSecretSize; ++i) {
    // Mask 0x00 keeps the shared secret, and mask 0xFF cancels it and leaves the rejection byte. A
    // mismatch is not reported as an error: the caller simply receives a different secret.
    shared.data()[i] ^= static_cast<uint8_t>(mask & (shared.data()[i] ^ (*rejection)[i]));
  }
  wipe(reencrypted);
  return shared;
}

}  // namespace rovuvirod::crypto::mlkem
