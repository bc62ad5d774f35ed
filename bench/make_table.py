#!/usr/bin/env python3
"""Writes a simulated study as a gzipped table `snp,chrom,pos,z` for quorvel-lfdr's I/O and
whole-run benchmarks (bench/cli_bench.sh). The model follows bench/study.h's: S series of
unequal lengths (shares proportional to 2S - s, longest first), each a two-state chain
(0->1 = 0.02, 1->0 = 0.15) with a N(0,1) null and a 0.6 N(2.5,1) + 0.4 N(-2,0.8^2) signal;
positions 100, 200, ... within a series. With --bgzf the file is blocked gzip as bgzip writes
it (members of at most 65280 bytes of text, each header's 'BC' field giving the member's size,
an empty member at the end); otherwise one gzip member.

Usage: python3 bench/make_table.py [--bgzf] ROWS SERIES OUT.csv.gz [SEED]
"""
import gzip
import random
import struct
import sys
import zlib

BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def bgzf_block(piece):
    """One member: the piece deflated raw, the header's 'BC' subfield, the CRC32/ISIZE trailer."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    data = c.compress(piece) + c.flush()
    header = b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0" + struct.pack("<H", 18 + len(data) + 8 - 1)
    return header + data + struct.pack("<II", zlib.crc32(piece), len(piece))


class BgzfWriter:
    """Text in, blocked gzip out."""

    def __init__(self, path):
        self.f, self.pending = open(path, "wb"), b""

    def write(self, text):
        self.pending += text.encode()
        whole = len(self.pending) // 65280 * 65280
        for i in range(0, whole, 65280):
            self.f.write(bgzf_block(self.pending[i:i + 65280]))
        self.pending = self.pending[whole:]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.pending:
            self.f.write(bgzf_block(self.pending))
        self.f.write(BGZF_EOF)
        self.f.close()


def main():
    args = sys.argv[1:]
    bgzf = args[:1] == ["--bgzf"]
    if bgzf:
        args = args[1:]
    rows, S, out = int(args[0]), int(args[1]), args[2]
    rng = random.Random(int(args[3]) if len(args) > 3 else 2026)
    gauss, rand = rng.gauss, rng.random
    weights = sum(2 * S - s for s in range(S))
    left, snp = rows, 0
    with BgzfWriter(out) if bgzf else gzip.open(out, "wt", compresslevel=6, newline="\n") as f:
        f.write("snp,chrom,pos,z\n")
        for s in range(S):
            n = left if s + 1 == S else int(rows * (2 * S - s) / weights)
            left -= n
            chrom = f"chr{s + 1}"
            state, buf = 0, []
            for t in range(n):
                if state == 0:
                    z = gauss(0.0, 1.0)
                else:
                    z = gauss(2.5, 1.0) if rand() < 0.6 else gauss(-2.0, 0.8)
                snp += 1
                buf.append(f"rs{snp},{chrom},{100 * (t + 1)},{z!r}\n")
                if len(buf) >= 100000:
                    f.write("".join(buf))
                    buf.clear()
                state = (1 if rand() < 0.02 else 0) if state == 0 else (0 if rand() < 0.15 else 1)
            f.write("".join(buf))


if __name__ == "__main__":
    main()
