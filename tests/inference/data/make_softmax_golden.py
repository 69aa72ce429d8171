#!/usr/bin/python3
# Makes softmax_golden.txt with Debian's python3-numpy: float32 exp, float32
# sums and softmax (exp(x - max) / sum) as numpy computes them, every value
# written as the hex bits of its float32. Run once: /usr/bin/python3 make_softmax_golden.py
import numpy as np

rng = np.random.default_rng(20261212)


def bits(a):
    return " ".join("%08x" % v for v in np.asarray(a, dtype=np.float32).view(np.uint32))


lines = []
xs = np.concatenate([
    -rng.random(1500) * 110.0,
    -rng.random(500) * 3.0,
    -np.abs(rng.normal(0.0, 1e-3, 200)),
    [0.0, -1e-30, -0.5, -1.0, -87.3, -88.0, -100.0, -103.9, -104.0, -120.0, 1.0, 10.0, 88.0],
]).astype(np.float32)
for x, y in zip(xs, np.exp(xs)):
    lines.append("exp %s %s" % (bits([x]), bits([y])))

for n in list(range(1, 21)) + [31, 64, 127, 128, 129, 200, 300, 1000]:
    a = (rng.random(n) * np.exp(rng.normal(0.0, 4.0, n))).astype(np.float32)
    lines.append("sum %d %s %s" % (n, bits(a), bits([a.sum()])))

for n in [2, 5, 9, 40, 130]:
    x = (rng.normal(0.0, 6.0, n)).astype(np.float32)
    e = np.exp(x - np.max(x))
    p = e / e.sum()
    lines.append("softmax %d %s %s" % (n, bits(x), bits(p)))

with open("softmax_golden.txt", "w") as f:
    f.write("\n".join(lines) + "\n")
