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

fn main() {
    let key: Vec<u8> = (0u8..16).collect();
    let k0 = u64::from_le_bytes(key[0..8].try_into().unwrap());
    let k1 = u64::from_le_bytes(key[8..16].try_into().unwrap());
    let mut rows13 = Vec::new();
    let mut rows24 = Vec::new();
    let mut rows13_64 = Vec::new();
    let mut rows24_64 = Vec::new();
    for n in 0u8..64 {
        let msg: Vec<u8> = (0..n).collect();
        let mut h13 = SipHasher13::new_with_keys(k0, k1);
        h13.write(&msg);
        rows13.push(format!("\"{}\"", hex(&h13.finish128().as_bytes())));
        let mut h24 = SipHasher24::new_with_keys(k0, k1);
        h24.write(&msg);
        rows24.push(format!("\"{}\"", hex(&h24.finish128().as_bytes())));
        let mut s13 = Sip64Hasher13::new_with_keys(k0, k1);
        s13.write(&msg);
        rows13_64.push(format!("\"{}\"", hex(&s13.finish().to_le_bytes())));
        let mut s24 = Sip64Hasher24::new_with_keys(k0, k1);
        s24.write(&msg);
        rows24_64.push(format!("\"{}\"", hex(&s24.finish().to_le_bytes())));
    }
    println!("{{");
    println!(" \"generator\": \"gen_siphash_vectors.rs with siphasher 0.3.10\",");
    println!(" \"key\": \"{}\",", hex(&key));
    println!(" \"siphash_1_3_128\": [\n  {}\n ],", rows13.join(",\n  "));
    println!(" \"siphash_2_4_128\": [\n  {}\n ],", rows24.join(",\n  "));
    println!(" \"siphash_1_3_64\": [\n  {}\n ],", rows13_64.join(",\n  "));
    println!(" \"siphash_2_4_64\": [\n  {}\n ]", rows24_64.join(",\n  "));
    println!("}}");
}
