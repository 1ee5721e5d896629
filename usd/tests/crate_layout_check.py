"""An independent reading of a binary layer file, written from the file
layout alone: bootstrap, table of contents, the six sections, the integer
coding, LZ4 blocks and the common value forms. Prints one line per spec
("spec <path> <type>") and per field ("field <path> <name> <json value>"),
sorted; a value form this script does not know prints as {"type": code}.

Usage: crate_layout_check.py FILE
"""
import json
import struct
import sys

import lz4.block


class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("read past the end at %d" % self.pos)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def i64(self):
        return struct.unpack("<q", self.take(8))[0]

    def blob(self, size):
        n = self.u64()
        framed = self.take(n)
        if framed[0] != 0:
            raise ValueError("chunked blob")
        if size == 0:
            return b""
        return lz4.block.decompress(framed[1:], uncompressed_size=size)


def decode_ints(coded, n, width):
    """The integer coding: a common delta, 2-bit codes, then the deltas."""
    if n == 0:
        return []
    common_fmt, sizes = ("<i", {1: "<b", 2: "<h", 3: "<i"}) if width == 4 else ("<q", {1: "<h", 2: "<i", 3: "<q"})
    csize = struct.calcsize(common_fmt)
    common = struct.unpack_from(common_fmt, coded, 0)[0]
    codes_at = csize
    values_at = csize + (n + 3) // 4
    out, acc, mask = [], 0, (1 << (8 * width)) - 1
    for i in range(n):
        code = (coded[codes_at + i // 4] >> (2 * (i % 4))) & 3
        if code == 0:
            delta = common
        else:
            fmt = sizes[code]
            delta = struct.unpack_from(fmt, coded, values_at)[0]
            values_at += struct.calcsize(fmt)
        acc = (acc + delta) & mask
        out.append(acc)
    return out


def compressed_u32s(r, n):
    return decode_ints(r.blob(4 + (n + 3) // 4 + 4 * n), n, 4)


def signed32(v):
    return v - (1 << 32) if v >= 1 << 31 else v


class Crate:
    def __init__(self, data):
        self.data = data
        r = Reader(data)
        if r.take(8) != b"PXR-USDC":
            raise ValueError("bad magic")
        self.version = tuple(r.take(8)[:3])
        toc = r.u64()
        r.pos = toc
        self.sections = {}
        for _ in range(r.u64()):
            name = r.take(16).split(b"\0")[0].decode()
            start, size = r.u64(), r.u64()
            self.sections.setdefault(name, (start, size))
        self.read_tokens()
        self.read_strings()
        self.read_fields()
        self.read_fieldsets()
        self.read_paths()
        self.read_specs()

    def at(self, name):
        return Reader(self.data, self.sections[name][0])

    def read_tokens(self):
        r = self.at("TOKENS")
        n, size = r.u64(), r.u64()
        block = r.blob(size)
        self.tokens = block[:-1].decode().split("\0") if n else []

    def read_strings(self):
        r = self.at("STRINGS")
        self.strings = [r.u32() for _ in range(r.u64())]

    def read_fields(self):
        r = self.at("FIELDS")
        n = r.u64()
        names = compressed_u32s(r, n)
        reps = struct.unpack("<%dQ" % n, r.blob(8 * n)) if n else ()
        self.fields = list(zip(names, reps))

    def read_fieldsets(self):
        r = self.at("FIELDSETS")
        n = r.u64()
        self.fieldsets = compressed_u32s(r, n)

    def read_paths(self):
        r = self.at("PATHS")
        slots, n = r.u64(), r.u64()
        indexes = compressed_u32s(r, n)
        elements = [signed32(v) for v in compressed_u32s(r, n)]
        jumps = [signed32(v) for v in compressed_u32s(r, n)]
        self.paths = [""] * slots
        stack = [(0, None)]
        while stack:
            j, parent = stack.pop()
            while True:
                if parent is None:
                    path = "/"
                else:
                    e = elements[j]
                    text = self.tokens[abs(e)]
                    if e < 0:
                        path = parent + "." + text
                    elif text.startswith("{") or parent.endswith("}"):
                        path = parent + text
                    elif parent == "/":
                        path = "/" + text
                    else:
                        path = parent + "/" + text
                self.paths[indexes[j]] = path
                jump = jumps[j]
                if jump > 0:
                    stack.append((j + jump, parent))
                if jump > 0 or jump == -1:
                    parent = path
                if jump < -1:
                    break
                j += 1

    def read_specs(self):
        r = self.at("SPECS")
        n = r.u64()
        p, f, t = compressed_u32s(r, n), compressed_u32s(r, n), compressed_u32s(r, n)
        self.specs = list(zip(p, f, t))

    # ---- values ---------------------------------------------------------------------

    def string(self, i):
        return self.tokens[self.strings[i]]

    def array(self, r, rep, fmt, width, integral):
        payload = rep & ((1 << 48) - 1)
        if payload == 0:
            return []
        r.pos = payload
        n = r.u64()
        compressed = (rep >> 61) & 1 and n >= 16
        if compressed and integral:
            return decode_ints(r.blob((8 if width == 8 else 4) + (n + 3) // 4 + width * n), n, width)
        return list(struct.unpack("<%d%s" % (n, fmt), r.take(n * width)))

    def value(self, rep):
        kind = (rep >> 48) & 0xFF
        inlined = (rep >> 62) & 1
        is_array = rep >> 63
        payload = rep & ((1 << 48) - 1)
        low = payload & 0xFFFFFFFF
        r = Reader(self.data)
        if is_array:
            if kind == 3:
                return [signed32(v) for v in self.array(r, rep, "i", 4, True)]
            if kind == 4:
                return self.array(r, rep, "I", 4, True)
            if kind == 5:
                return [v - (1 << 64) if v >= 1 << 63 else v for v in self.array(r, rep, "q", 8, True)]
            if kind == 8:
                return self.array(r, rep, "f", 4, False)
            if kind == 9:
                return self.array(r, rep, "d", 8, False)
            if kind == 24:
                r.pos = payload
                n = r.u64()
                flat = struct.unpack("<%df" % (3 * n), r.take(12 * n))
                return [list(flat[i:i + 3]) for i in range(0, len(flat), 3)]
            if kind in (10, 11):
                r.pos = payload
                n = r.u64()
                idx = struct.unpack("<%dI" % n, r.take(4 * n))
                return [self.string(i) if kind == 10 else self.tokens[i] for i in idx]
            return {"type": kind}
        if inlined:
            if kind == 1:
                return low != 0
            if kind == 3:
                return signed32(low)
            if kind == 4:
                return low
            if kind == 7:
                return struct.unpack("<e", struct.pack("<H", low & 0xFFFF))[0]
            if kind == 8:
                return struct.unpack("<f", struct.pack("<I", low))[0]
            if kind == 10:
                return self.string(low)
            if kind in (11, 12):
                return self.tokens[low]
            if kind in (42, 43, 44):
                return low
            if kind == 51:
                return "ValueBlock"
            return {"type": kind}
        r.pos = payload
        if kind == 5:
            return r.i64()
        if kind in (9, 56):
            return struct.unpack("<d", r.take(8))[0]
        if kind in (40, 41, 50):
            n = r.u64()
            idx = struct.unpack("<%dI" % n, r.take(4 * n))
            if kind == 41:
                return [self.tokens[i] for i in idx]
            if kind == 50:
                return [self.string(i) for i in idx]
            return [self.paths[i] for i in idx]
        if kind == 31:
            out = {}
            for _ in range(r.u64()):
                key = self.string(r.u32())
                jump_at = r.pos
                r.pos = jump_at + r.i64()
                out[key] = self.value(r.u64())
            return out
        if kind == 46:
            r.pos = payload + r.i64()
            times = self.value(r.u64())
            jump_at = r.pos
            r.pos = jump_at + r.i64()
            n = r.u64()
            reps = struct.unpack("<%dQ" % n, r.take(8 * n))
            return [[t, self.value(v)] for t, v in zip(times, reps)]
        return {"type": kind}


def main():
    with open(sys.argv[1], "rb") as f:
        crate = Crate(f.read())
    lines = []
    for path_index, fieldset, spec_type in crate.specs:
        path = crate.paths[path_index]
        lines.append("spec %s %d" % (path, spec_type))
        i = fieldset
        while i < len(crate.fieldsets) and crate.fieldsets[i] != 0xFFFFFFFF:
            name_index, rep = crate.fields[crate.fieldsets[i]]
            value = json.dumps(crate.value(rep), separators=(",", ":"), sort_keys=True)
            lines.append("field %s %s %s" % (path, crate.tokens[name_index], value))
            i += 1
    print("version %d.%d.%d" % crate.version)
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main()
