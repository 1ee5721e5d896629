// Writes siphash_vectors.json with an independent implementation: the Rust
// crate siphasher as Debian packages it (librust-siphasher-dev). Run once:
//   d=$(mktemp -d)
//   rustc --edition 2018 --crate-type lib --crate-name siphasher -o $d/libsiphasher.rlib \
//     /usr/share/cargo/registry/siphasher-0.3.10/src/lib.rs
//   rustc --edition 2021 --extern siphasher=$d/libsiphasher.rlib -o $d/gen \
//     crypto/tests/data/gen_siphash_vectors.rs
//   $d/gen > crypto/tests/data/siphash_vectors.json
// The layout is the reference one: key bytes 00..0f, message bytes 00..n-1
// for n = 0..63, output as the 8 bytes of the 64-bit result and the 16 bytes
// of the 128-bit result.
use siphasher::sip128::{Hasher128, SipHasher13, SipHasher24};
use siphasher::sip::{SipHasher13 as Sip64Hasher13, SipHasher24 as Sip64Hasher24};
use std::hash::Hasher;

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|b| format!("{:02x}", b)).collect()
}

// One table: the hex digest of message 00..n-1 for n = 0..63.
fn table(digest: impl Fn(&[u8]) -> Vec<u8>) -> String {
    let rows: Vec<String> = (0u8..64)
        .map(|n| format!("\"{}\"", hex(&digest(&(0..n).collect::<Vec<u8>>()))))
        .collect();
    format!("[\n  {}\n ]", rows.join(",\n  "))
}

fn main() {
    let key: Vec<u8> = (0u8..16).collect();
    let k0 = u64::from_le_bytes(key[0..8].try_into().unwrap());
    let k1 = u64::from_le_bytes(key[8..16].try_into().unwrap());
    let tables = [
        ("siphash_1_3_128", table(|m| { let mut h = SipHasher13::new_with_keys(k0, k1); h.write(m); h.finish128().as_bytes().to_vec() })),
        ("siphash_2_4_128", table(|m| { let mut h = SipHasher24::new_with_keys(k0, k1); h.write(m); h.finish128().as_bytes().to_vec() })),
        ("siphash_1_3_64", table(|m| { let mut h = Sip64Hasher13::new_with_keys(k0, k1); h.write(m); h.finish().to_le_bytes().to_vec() })),
        ("siphash_2_4_64", table(|m| { let mut h = Sip64Hasher24::new_with_keys(k0, k1); h.write(m); h.finish().to_le_bytes().to_vec() })),
    ];
    println!("{{");
    println!(" \"generator\": \"gen_siphash_vectors.rs with siphasher 0.3.10\",");
    println!(" \"key\": \"{}\",", hex(&key));
    let body: Vec<String> = tables.iter().map(|(name, rows)| format!(" \"{}\": {}", name, rows)).collect();
    println!("{}", body.join(",\n"));
    println!("}}");
}
