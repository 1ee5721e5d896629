/*
 * Plugs two hybrid key exchange groups, X25519 with ML-KEM-768 and P-384 with ML-KEM-1024, into
 * OpenSSL as a built-in provider, leaving the cryptography itself to key_exchange. Loading the
 * provider registers an entry point whose dispatch table announces the groups to libssl and hands
 * out key management and KEM functions. A key object carries the group and either our own pending
 * pair or the peer's share, and a KEM context only points at such a key. The client generates,
 * publishes its share and decapsulates; the server makes an empty key, sets the client's share on
 * it and encapsulates.
 */
#include "kem_provider.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <optional>
#include <vector>

#include "rovuvirod/platform/key_exchange.h"

namespace rovuvirod::platform::transport::kem_provider {
namespace {

using key_exchange::Hybrid;
using key_exchange::PendingShare;

// libssl drives a KEM group as: client keygen and encoded public key; server
// paramgen, the client's share set as the encoded public key, encapsulate;
// client decapsulate.
struct HybridKey {
  // Points at one of the constant group descriptions, so the key never frees it.
  const Hybrid* group = nullptr;
  std::optional<PendingShare> pending;  // our own pair (client side)
  std::vector<uint8_t> peer_share;      // the client's share (server side)
};

// Holds the request between gen_init and gen; selection decides there whether a real pair is made
// or just an empty key for the group.
struct GenContext {
  const Hybrid* group;
  int selection;
};

// Borrows the key set by kem_init. Freeing the context leaves the key alone, so the key has to
// outlive every operation on the context.
struct KemContext {
  HybridKey* key = nullptr;
};

// The result must match the algorithm names in query_operation, since announce_group publishes it
// as the algorithm libssl fetches, and gen_set_params compares against it.
const char* name_of(const Hybrid& g) {
  return g.name == key_exchange::kX25519MlKem768 ? "X25519MLKEM768" : "SecP384r1MLKEM1024";
}

// Classical share plus ML-KEM encapsulation key. For X25519 with ML-KEM-768 that is 32 + 1184 =
// 1216 bytes.
size_t client_share_size(const Hybrid& g) {
  return g.classical_share_len + crypto::mlkem::sizes(g.mlkem).encapsulation_key;
}
// The server answers with a ciphertext instead of an encapsulation key, so the two directions can
// differ in size: 32 + 1088 = 1120 bytes for X25519 with ML-KEM-768.
size_t server_share_size(const Hybrid& g) {
  return g.classical_share_len + crypto::mlkem::sizes(g.mlkem).ciphertext;
}
// Both shared secrets count in full, for example 32 + 32 = 64 bytes with X25519 and 48 + 32 = 80
// with P-384.
size_t secret_size(const Hybrid& g) {
  return crypto::ecdh::shared_secret_size(g.classical) + crypto::mlkem::kSharedSecretSize;
}
int security_bits(const Hybrid& g) {
  return g.name == key_exchange::kX25519MlKem768 ? 192 : 256;
}

// --- key manager ---

template <const Hybrid* G>
void* key_new(void*) {
  // Exceptions must not cross OpenSSL's C frames, so a failed allocation becomes a null return.
  auto* key = new (std::nothrow) HybridKey;
  if (key) key->group = G;
  return key;
}

void key_free(void* keydata) {
  delete static_cast<HybridKey*>(keydata);
}

// The group is already fixed by the algorithm that was fetched, so a group name is accepted only
// as confirmation; a different one fails. Parameters without a group name succeed.
int gen_set_params(void* genctx, const OSSL_PARAM params[]) {
  auto* gen = static_cast<GenContext*>(genctx);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME)) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || std::strcmp(name, name_of(*gen->group)) != 0) return 0;
  }
  return 1;
}

template <const Hybrid* G>
void* gen_init(void*, int selection, const OSSL_PARAM params[]) {
  auto* gen = new (std::nothrow) GenContext{G, selection};
  // A null return tells OpenSSL there is no context to clean up, so the context is deleted here
  // when the parameters are refused.
  if (gen && params && !gen_set_params(gen, params)) {
    delete gen;
    return nullptr;
  }
  return gen;
}

const OSSL_PARAM* gen_settable_params(void*, void*) {
  static const OSSL_PARAM settable[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                        OSSL_PARAM_END};
  return settable;
}

void* gen(void* genctx, OSSL_CALLBACK*, void*) {
  auto* gen = static_cast<GenContext*>(genctx);
  auto* key = new (std::nothrow) HybridKey;
  if (!key) return nullptr;
  key->group = gen->group;
  // The mask covers the private and public bits, and either one triggers generation. A
  // parameters-only request skips it and yields the empty key on which the server later sets the
  // client's share.
  if (gen->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) {
    auto pending = key_exchange::generate_share(*gen->group);
    if (!pending) {
      delete key;
      return nullptr;
    }
    key->pending.emplace(std::move(*pending));
  }
  return key;
}

void gen_cleanup(void* genctx) {
  delete static_cast<GenContext*>(genctx);
}

int key_get_params(void* keydata, OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  const Hybrid& g = *key->group;
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) &&
      !OSSL_PARAM_set_int(p, static_cast<int>(8 * client_share_size(g))))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) &&
      !OSSL_PARAM_set_int(p, security_bits(g)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) &&
      !OSSL_PARAM_set_int(p, static_cast<int>(client_share_size(g))))
    return 0;
  // Our own pair takes precedence over a stored peer share. A key with neither has nothing to
  // encode, so the request fails rather than returning an empty string.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY))) {
    std::span<const uint8_t> share = key->pending ? key->pending->public_key() : key->peer_share;
    if (share.empty() || !OSSL_PARAM_set_octet_string(p, share.data(), share.size())) return 0;
  }
  return 1;
}

const OSSL_PARAM* key_gettable_params(void*) {
  static const OSSL_PARAM gettable[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr), OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return gettable;
}

// The server takes the client's share here; a share of the wrong length is
// refused at once, so the handshake ends with an illegal-parameter alert.
int key_set_params(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) {
    const void* data = nullptr;
    size_t size = 0;
    // The length is checked before anything changes, so a refused share leaves the key as it was.
    if (!OSSL_PARAM_get_octet_string_ptr(p, &data, &size) || size != client_share_size(*key->group)) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Dropping our own pair keeps the key in one role. If it stayed, key_get_params would still
    // return our share and key_has would still report a private key.
    key->pending.reset();
    // The pointer above refers to the caller's buffer, so the bytes are copied to last until
    // encapsulation.
    key->peer_share.assign(bytes, bytes + size);
  }
  return 1;
}

const OSSL_PARAM* key_settable_params(void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return settable;
}

// Only a generated pair counts as private, while either a pair or a peer share counts as public. A
// selection with neither bit succeeds for any non-null key.
int key_has(const void* keydata, int selection) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  if (!key) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !key->pending) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && !key->pending && key->peer_share.empty()) return 0;
  return 1;
}

// --- KEM ---

void* kem_new(void*) {
  return new (std::nothrow) KemContext;
}

void kem_free(void* ctx) {
  delete static_cast<KemContext*>(ctx);
}

int kem_init(void* ctx, void* keydata, const OSSL_PARAM[]) {
  if (!ctx || !keydata) return 0;
  static_cast<KemContext*>(ctx)->key = static_cast<HybridKey*>(keydata);
  return 1;
}

// Server side: answers the stored client share and writes both the reply share and the shared
// secret. With a null out it only reports the sizes needed, so the caller can allocate and call
// again.
int kem_encapsulate(void* ctx, unsigned char* out, size_t* outlen, unsigned char* secret, size_t* secretlen) {
  HybridKey* key = static_cast<KemContext*>(ctx)->key;
  const Hybrid& g = *key->group;
  if (!out) {
    if (outlen) *outlen = server_share_size(g);
    if (secretlen) *secretlen = secret_size(g);
    return 1;
  }
  // Both capacities are checked before answer_share runs, so the copies below fit. On return the
  // same variables hold the lengths written.
  if (!outlen || !secretlen || !secret || *outlen < server_share_size(g) || *secretlen < secret_size(g))
    return 0;
  auto answer = key_exchange::answer_share(g, key->peer_share);
  if (!answer) return 0;
  std::memcpy(out, answer->share.data(), answer->share.size());
  std::memcpy(secret, answer->secret.data(), answer->secret.size());
  *outlen = answer->share.size();
  *secretlen = answer->secret.size();
  return 1;
}

// Client side: turns the server's reply into the shared secret. It needs the pair from gen, so a
// key holding only a peer share fails even for a size query.
int kem_decapsulate(void* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen) {
  HybridKey* key = static_cast<KemContext*>(ctx)->key;
  const Hybrid& g = *key->group;
  if (!key->pending) return 0;
  if (!out) {
    if (outlen) *outlen = secret_size(g);
    return 1;
  }
  if (!outlen || *outlen < secret_size(g)) return 0;
  // The reply's length is not checked here; complete receives it whole and an empty result becomes
  // a failure.
  auto secret = key->pending->complete({in, inlen});
  if (!secret) return 0;
  std::memcpy(out, secret->data(), secret->size());
  *outlen = secret->size();
  return 1;
}

int kem_encapsulate_init(void* ctx, void* keydata, const OSSL_PARAM params[]) {
  return kem_init(ctx, keydata, params);
}
int kem_decapsulate_init(void* ctx, void* keydata) {
  return kem_init(ctx, keydata, nullptr);
}

// OpenSSL's dispatch tables store every function under one generic pointer type and cast it back
// according to its id. The compiler therefore can't check the pairing, and each function must
// match the signature its id calls for.
template <class F>
void (*fn(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

// Instantiated per group because key_new and gen_init have no key to read the group from. The
// remaining functions find it in the key or generation context.
template <const Hybrid* G>
const OSSL_DISPATCH* keymgmt_functions() {
  static const OSSL_DISPATCH table[] = {
      {OSSL_FUNC_KEYMGMT_NEW, fn(&key_new<G>)},
      {OSSL_FUNC_KEYMGMT_FREE, fn(&key_free)},
      {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(&gen_init<G>)},
      {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(&gen_set_params)},
      {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(&gen_settable_params)},
      {OSSL_FUNC_KEYMGMT_GEN, fn(&gen)},
      {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(&gen_cleanup)},
      {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(&key_get_params)},
      {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(&key_gettable_params)},
      {OSSL_FUNC_KEYMGMT_SET_PARAMS, fn(&key_set_params)},
      {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, fn(&key_settable_params)},
      {OSSL_FUNC_KEYMGMT_HAS, fn(&key_has)},
      {0, nullptr},
  };
  return table;
}

// One table serves both groups, since the KEM functions take the group from the key.
const OSSL_DISPATCH kKemFunctions[] = {
    {OSSL_FUNC_KEM_NEWCTX, fn(&kem_new)},
    {OSSL_FUNC_KEM_FREECTX, fn(&kem_free)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, fn(&kem_encapsulate_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, fn(&kem_encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, fn(&kem_decapsulate_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, fn(&kem_decapsulate)},
    {0, nullptr},
};

// The tables are static because OpenSSL keeps the returned pointers, and a zero no_cache permits
// it to cache them. Other operations get null, meaning they are not offered.
const OSSL_ALGORITHM* query_operation(void*, int operation_id, int* no_cache) {
  *no_cache = 0;
  static const OSSL_ALGORITHM keymgmt[] = {
      {"X25519MLKEM768", "provider=rovuvirod-hybrid-kem", keymgmt_functions<&key_exchange::kX25519MLKEM768>(),
       "X25519 with ML-KEM-768"},
      {"SecP384r1MLKEM1024", "provider=rovuvirod-hybrid-kem",
       keymgmt_functions<&key_exchange::kSecP384r1MLKEM1024>(), "P-384 with ML-KEM-1024"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  static const OSSL_ALGORITHM kem[] = {
      {"X25519MLKEM768", "provider=rovuvirod-hybrid-kem", kKemFunctions, "X25519 with ML-KEM-768"},
      {"SecP384r1MLKEM1024", "provider=rovuvirod-hybrid-kem", kKemFunctions, "P-384 with ML-KEM-1024"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  if (operation_id == OSSL_OP_KEYMGMT) return keymgmt;
  if (operation_id == OSSL_OP_KEM) return kem;
  return nullptr;
}

int announce_group(const Hybrid& g, OSSL_CALLBACK* cb, void* arg) {
  char* name = const_cast<char*>(name_of(g));
  unsigned int id = g.name;
  unsigned int bits = static_cast<unsigned int>(security_bits(g));
  unsigned int is_kem = 1;
  // Version limits as libssl reads them: 0x0304 is TLS 1.3 as the minimum, 0 means no maximum, and
  // -1 rules the group out for DTLS.
  int min_tls = 0x0304, max_tls = 0, no_dtls = -1;
  // The entries point at the local variables above, so they are valid only while the callback
  // runs. A length of 0 for a string makes OpenSSL measure it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, name, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, name, 0),
      OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &id),
      OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, name, 0),
      OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &bits),
      OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &no_dtls),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &no_dtls),
      OSSL_PARAM_construct_end(),
  };
  return cb(params, arg);
}

int get_capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  if (std::strcmp(capability, "TLS-GROUP") != 0) return 0;
  // The P-384 group is announced first; if its callback returns 0, the second group is not
  // announced and the call fails.
  return announce_group(key_exchange::kSecP384r1MLKEM1024, cb, arg) &&
         announce_group(key_exchange::kX25519MLKEM768, cb, arg);
}

// Nothing to release, as provider_init sets up no provider context.
void teardown(void*) {}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, fn(&teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(&query_operation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, fn(&get_capabilities)},
    {0, nullptr},
};

int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kProviderFunctions;
  *provctx = nullptr;
  return 1;
}

}  // namespace

// Registration has to come first, because it lets OpenSSL find the provider by name without a
// module file. The handle is not kept, so the provider stays loaded for the life of the library
// context. An explicit load also stops OpenSSL from loading its default provider by itself, so a
// context needing those algorithms must load it too.
bool load(OSSL_LIB_CTX* libctx) {
  if (OSSL_PROVIDER_add_builtin(libctx, kName, &provider_init) != 1) return false;
  return OSSL_PROVIDER_load(libctx, kName) != nullptr;
}

}  // namespace rovuvirod::platform::transport::kem_provider
