#!/usr/bin/env python3
"""Random writes, reads, truncations, mapped writes and reads, reopenings and preallocations of one
file, each checked against a model of its bytes in memory; at the end the whole file is compared.

Usage: random_ops.py <file> <operations> <seed> [largest size]. Exit status 0 when every check held.
"""
import mmap, os, random, sys

def main():
    path, ops, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    maxlen = int(sys.argv[4]) if len(sys.argv) > 4 else 4 * 1024 * 1024
    rnd = random.Random(seed)
    model = bytearray()
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    def check(where):
        st = os.fstat(fd)
        if st.st_size != len(model):
            sys.exit(f"op {where}: size {st.st_size} != model {len(model)}")
    for i in range(ops):
        op = rnd.choice(["write", "write", "read", "read", "trunc", "mapwrite", "mapread", "reopen", "fallocate"])
        if op == "write":
            off = rnd.randrange(0, maxlen); n = rnd.randrange(1, 65536)
            if off + n > maxlen: n = maxlen - off
            if n <= 0: continue
            data = bytes(rnd.getrandbits(8) for _ in range(min(n, 64))) * (n // 64 + 1)
            data = data[:n]
            if os.pwrite(fd, data, off) != n: sys.exit(f"op {i}: short write")
            if off > len(model): model.extend(b"\0" * (off - len(model)))
            model[off:off + n] = data
        elif op == "read":
            if not model: continue
            off = rnd.randrange(0, len(model)); n = rnd.randrange(1, 200000)
            got = os.pread(fd, n, off)
            if got != bytes(model[off:off + n]):
                exp = bytes(model[off:off + n])
                bad = next((k for k in range(min(len(got), len(exp))) if got[k] != exp[k]), min(len(got), len(exp)))
                sys.exit(f"op {i}: read {off}+{n} differs at {off + bad} (got {len(got)} bytes, want {len(exp)})")
        elif op == "trunc":
            n = rnd.randrange(0, maxlen)
            os.ftruncate(fd, n)
            if n < len(model): del model[n:]
            else: model.extend(b"\0" * (n - len(model)))
        elif op in ("mapwrite", "mapread"):
            if len(model) == 0: continue
            m = mmap.mmap(fd, len(model))
            off = rnd.randrange(0, len(model)); n = min(rnd.randrange(1, 65536), len(model) - off)
            if op == "mapwrite":
                data = bytes([rnd.getrandbits(8)]) * n
                m[off:off + n] = data; model[off:off + n] = data
                m.flush()
            else:
                if m[off:off + n] != bytes(model[off:off + n]): sys.exit(f"op {i}: mmap read {off}+{n} differs")
            m.close()
        elif op == "reopen":
            os.fsync(fd); os.close(fd)
            fd = os.open(path, os.O_RDWR)
        elif op == "fallocate":
            off = rnd.randrange(0, maxlen); n = rnd.randrange(1, 65536)
            if off + n > maxlen: continue
            try:
                os.posix_fallocate(fd, off, n)
            except OSError as e:
                sys.exit(f"op {i}: fallocate failed {e}")
            if off + n > len(model): model.extend(b"\0" * (off + n - len(model)))
        check(i)
    os.close(fd)
    with open(path, "rb") as f:
        if f.read() != bytes(model): sys.exit("final contents differ")
    print(f"ok {ops} ops seed {seed} final size {len(model)}")

main()
