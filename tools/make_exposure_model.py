#!/usr/bin/python3
"""Builds, fits and writes the exposure model (resources/morvane_model.onnx).

Run with Debian's interpreter, which has numpy, onnx and scikit-image:

    /usr/bin/python3 tools/make_exposure_model.py [--out resources/morvane_model.onnx]

The model takes two float32 tensors [1, 3, 256, 256] -- input 0 "shot", input 1
"reference" -- holding display code values (sRGB-encoded, 0..1, planar red, green,
blue planes, rows top first), and returns "predicted_ev" [1]: how many stops brighter
the reference is than the shot.

What the graph computes. Each picture's tensor is read at every second pixel and row
(128 x 128), NaN is taken as 0 and values are held to 0..1, and the code values are
decoded to linear light. The cumulative distributions of log2 luma and of log2 red,
green and blue are counted at 49 levels (-12..0 stops in quarter stops) on every
fourth pixel and row (64 x 64). For each of the four, the graph compares quantiles of
the two pictures across the range of ranks that is neither crushed to black nor
clipped in either picture, so highlights that clip in one picture only do not drag the
estimate. That gives twelve candidate estimates, each in stops: 0, the shared-range
shift of luma and of green, the per-channel shifts folded back to one exposure with
the luma weights (a white-balance change then does not count as exposure), the
shifts of whole-picture log mean and mean log luma, and luma quantile shifts from the
median to the 99.5th percentile (what is left to go on when the two pictures show
different things). Eighteen context values -- how consistent the shifts are across
the ranks, how wide the shared range is, clipped and crushed fractions, colour
differences, disagreements between estimates -- feed a small network (18 -> 8 tanh
-> 12) whose softmax weights blend the candidates. The context is unchanged and every
candidate negated when shot and reference swap, so the answer is negated too, and two
identical pictures give exactly 0. Every log has an offset or a positive floor and
every division a floor, so black, white and flat pictures give finite answers.

Training data. Pairs are made from the scikit-image sample stills listed below
(only those whose licence is public domain or CC0). A pair is a still (a random crop,
optionally rescaled), decoded to linear light, multiplied by 2^e (and optionally by
white-balance gains), clipped to 0..1, re-encoded to sRGB, quantised to 8 bits and
box-averaged to 256 x 256 -- the tensor the plug-in makes. The target is e_ref - e_shot.
Four kinds of pair: plain exposure, heavy highlight clipping, a different still as
reference (each still's "0 EV" is the exposure it was published at) and white-balance
shifts. The held-out stills are never used for fitting.

The comparison estimate is the plug-in's fallback when no model is available: mean
Rec.709 luma of the display code values over every k-th pixel (k = max(1,
floor(n / 65536)), from pixel 0), g = mean_ref / mean_shot (1 when mean_shot <= 1e-4),
estimate = log2(max(g, 1e-4)). It is computed here on each full-size 8-bit picture of
the pair (the analysis image), not on the 256 x 256 tensor.

Reproducibility: pair generation is seeded per pair, the fit is full-batch with a
fixed seed, BLAS and OpenMP are held to one thread, and the producer name and version
are pinned, so two runs on the same machine and package versions write byte-identical
files.
"""

import os

# One BLAS / OpenMP thread: the fit then sums in one fixed order and the weights (and
# so the file's bytes) do not depend on how many cores the machine has. Must be set
# before numpy is imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
import skimage.io  # noqa: E402
from skimage.data import data_dir  # noqa: E402

# ---------------------------------------------------------------------------------
# Sample stills (files shipped in scikit-image's data directory; licences as stated in
# the docstrings of the matching skimage.data functions).
#
# | file                  | skimage.data function | licence                                      | used as  |
# |-----------------------|-----------------------|----------------------------------------------|----------|
# | astronaut.png         | astronaut()           | public domain (NASA)                         | fitting  |
# | rocket.jpg            | rocket()              | public domain (SpaceX)                       | fitting  |
# | hubble_deep_field.jpg | hubble_deep_field()   | public domain (NASA)                         | fitting  |
# | camera.png            | camera()              | CC0 (Lav Varshney)                           | fitting  |
# | grass.png             | grass()               | CC0 (CC0Textures)                            | fitting  |
# | brick.png             | brick()               | CC0 (CC0Textures)                            | fitting  |
# | clock_motion.png      | clock()               | public domain (Stefan van der Walt)          | fitting  |
# | cell.png              | cell()                | CC0                                          | fitting  |
# | text.png              | text()                | public domain                                | fitting  |
# | microaneurysms.png    | microaneurysms()      | CC0 (Andreas Maier)                          | fitting  |
# | chelsea.png           | chelsea() / cat()     | CC0 (Stefan van der Walt)                    | held out |
# | coffee.png            | coffee()              | CC0 (Rachel Michetti)                        | held out |
# | retina.jpg            | retina()              | CC0 1.0 (Mikael Haggstrom, Wikimedia)        | held out |
# | gravel.png            | gravel()              | CC0 (CC0Textures)                            | held out |
#
# Not used: immunohistochemistry (ihc.png) and coins ("no known copyright
# restrictions", no licence grant), motorcycle_left/right (Middlebury stereo set, no
# licence stated), color.png / colorwheel, logo, moon, page (no licence stated).
#
# Grey stills get a fixed, luma-neutral tint (gains in linear light, listed below) so
# that every picture has some colour for the per-channel features to work on.
# ---------------------------------------------------------------------------------
FIT_STILLS = {
    "astronaut.png": None,
    "rocket.jpg": None,
    "hubble_deep_field.jpg": None,
    "camera.png": (1.05, 1.0, 0.90),
    "grass.png": (0.95, 1.0, 0.90),
    "brick.png": (1.10, 1.0, 0.95),
    "clock_motion.png": (0.95, 1.0, 1.08),
    "cell.png": (1.00, 1.0, 1.00),
    "text.png": (1.00, 1.0, 1.00),
    "microaneurysms.png": (1.10, 0.95, 1.00),
}
HELD_OUT_STILLS = {
    "chelsea.png": None,
    "coffee.png": None,
    "retina.jpg": None,
    "gravel.png": (1.05, 1.0, 0.92),
}

CATEGORIES = ("plain", "clipping", "content", "white balance")
FIT_PAIRS = 2000
HELD_OUT_PAIRS = 600
FIT_SEED = 20240611
HELD_OUT_SEED = 20240612
NET_SEED = 7

SIDE = 256  # tensor side
LUMA = np.array([0.2126, 0.7152, 0.0722])
MAX_STILL_SIDE = 512  # stills are reduced to at most this before cropping

# ---------------------------------------------------------------------------------
# Pictures: sRGB transfer, 8-bit rendering, box averaging.
# ---------------------------------------------------------------------------------


def srgb_decode(x):
    x = np.asarray(x, np.float64)
    return np.where(x <= 0.04045, x / 12.92, ((x + 0.055) / 1.055) ** 2.4)


# Linear value of each 8-bit code, and the linear values half-way between codes: a
# linear value v encodes to code searchsorted(CODE_EDGES, v, "right"): the 8-bit sRGB
# code nearest v (clipped to 0..1), found without evaluating the encoding curve.
CODE_LINEAR = srgb_decode(np.arange(256) / 255.0)
CODE_EDGES = srgb_decode((np.arange(255) + 0.5) / 255.0)


def render(codes, ev, gains=None):
    """8-bit picture exposed by ev stops (and white-balance gains) in linear light,
    clipped to 0..1, re-encoded and quantised. Each channel is a function of its own
    code, so it is applied as a 256-entry table."""
    g = 2.0 ** ev * (np.ones(3) if gains is None else np.asarray(gains, np.float64))
    out = np.empty_like(codes)
    for c in range(3):
        table = np.searchsorted(CODE_EDGES, CODE_LINEAR * g[c], side="right").astype(np.uint8)
        out[..., c] = table[codes[..., c]]
    return out


def _box_axis0(a, m):
    """Box average along axis 0 to m entries; fewer than m entries are repeated."""
    n = a.shape[0]
    starts = (np.arange(m) * n) // m
    if n <= m:
        return a[starts]
    counts = np.diff(np.append(starts, n)).astype(np.float32)
    return np.add.reduceat(a, starts, axis=0) / counts.reshape((-1,) + (1,) * (a.ndim - 1))


def box_resize(codes, height, width):
    """Mean code value (0..255, float32) of each box of an H x W x 3 picture mapped onto
    height x width; sides shorter than the target are enlarged by repetition. Rows
    are averaged first, then columns, in float32."""
    a = _box_axis0(np.ascontiguousarray(codes, np.float32), height)
    a = _box_axis0(np.ascontiguousarray(a.transpose(1, 0, 2)), width)
    return a.transpose(1, 0, 2)


def to_codes(mean_codes):
    return np.clip(np.round(mean_codes), 0, 255).astype(np.uint8)


def to_tensor(codes):
    """The model's input: planar 3 x 256 x 256 box averages of the 8-bit picture, 0..1."""
    return np.ascontiguousarray((box_resize(codes, SIDE, SIDE) / np.float32(255)).transpose(2, 0, 1), np.float32)


def luma_neutral(gains):
    """Gains scaled so that a neutral grey keeps its Rec.709 luma: a white-balance
    change then moves colours, not the exposure of a grey card."""
    g = np.asarray(gains, np.float64)
    return g / float(LUMA @ g)


def load_still(name, tint):
    a = skimage.io.imread(os.path.join(data_dir, name))
    if a.ndim == 2:
        a = np.stack([a] * 3, axis=-1)
    a = np.ascontiguousarray(a[..., :3].astype(np.uint8))
    h, w = a.shape[:2]
    f = -(-max(h, w) // MAX_STILL_SIDE)
    if f > 1:
        a = to_codes(box_resize(a, h // f, w // f))
    if tint is not None:
        a = render(a, 0.0, luma_neutral(tint))
    return a


def load_stills(table):
    return {name: load_still(name, table[name]) for name in sorted(table)}


def statistical_estimate(shot, reference):
    """The plug-in's fallback: log2 ratio of subsampled mean Rec.709 luma of the
    display code values."""

    def mean_luma(codes):
        px = codes.reshape(-1, 3)
        k = max(1, px.shape[0] // 65536)
        return float((px[::k].astype(np.float64) / 255.0 @ LUMA).mean())

    ms, mr = mean_luma(shot), mean_luma(reference)
    g = mr / ms if ms > 0.0001 else 1.0
    return float(np.log2(max(g, 0.0001)))


# ---------------------------------------------------------------------------------
# Pairs.
# ---------------------------------------------------------------------------------


def random_view(rng, codes):
    """A crop of 55..100% of each side, shown at 30..100% of its size (box-averaged and
    re-quantised, as a smaller analysis image would be)."""
    h, w = codes.shape[:2]
    ch = max(8, int(h * rng.uniform(0.55, 1.0)))
    cw = max(8, int(w * rng.uniform(0.55, 1.0)))
    y = int(rng.integers(0, h - ch + 1))
    x = int(rng.integers(0, w - cw + 1))
    view = codes[y:y + ch, x:x + cw]
    s = rng.uniform(0.3, 1.0)
    oh, ow = max(16, int(ch * s)), max(16, int(cw * s))
    if oh < ch and ow < cw:
        view = to_codes(box_resize(view, oh, ow))
    return np.ascontiguousarray(view)


def random_gains(rng):
    """A warm/cool shift of up to +-0.6 stop (red against blue) and a green/magenta
    shift of up to +-0.3 stop, luma-neutral."""
    a, b = rng.uniform(-0.6, 0.6), rng.uniform(-0.3, 0.3)
    return luma_neutral([2.0 ** a, 2.0 ** b, 2.0 ** -a])


def clipped_fraction(codes):
    return float((codes.max(axis=2) >= 250).mean())


def make_pair(stills, names, category, rng):
    name = names[int(rng.integers(len(names)))]
    base = random_view(rng, stills[name])
    gains_shot = gains_ref = None
    reference_base = base
    if category == "plain":
        ev_shot, ev_ref = rng.uniform(-3.0, 1.0, 2)
    elif category == "clipping":
        # One side pushed +1.5..+3 stops; retried (a few times, deterministically) until
        # at least 10% of that picture's pixels have a clipped channel.
        for _ in range(6):
            ev_bright, ev_other = rng.uniform(1.5, 3.0), rng.uniform(-3.0, 3.0)
            if clipped_fraction(render(base, ev_bright)) >= 0.1:
                break
            name = names[int(rng.integers(len(names)))]
            base = reference_base = random_view(rng, stills[name])
        ev_shot, ev_ref = (ev_bright, ev_other) if rng.random() < 0.5 else (ev_other, ev_bright)
    elif category == "content":
        ev_shot, ev_ref = rng.uniform(-3.0, 3.0, 2)
        other = names[(names.index(name) + 1 + int(rng.integers(len(names) - 1))) % len(names)]
        reference_base = random_view(rng, stills[other])
    else:  # white balance
        ev_shot, ev_ref = rng.uniform(-3.0, 2.0, 2)
        gains_ref = random_gains(rng)
        if rng.random() < 0.5:
            gains_shot = random_gains(rng)
        if rng.random() < 0.5:
            gains_shot, gains_ref = gains_ref, gains_shot
    shot = render(base, ev_shot, gains_shot)
    reference = render(reference_base, ev_ref, gains_ref)
    return {
        "category": category,
        "target": float(ev_ref - ev_shot),
        "statistical": statistical_estimate(shot, reference),
        "clipped": max(clipped_fraction(shot), clipped_fraction(reference)),
        "shot": to_tensor(shot),
        "reference": to_tensor(reference),
    }


def make_pairs(stills, count, seed):
    """count pairs, the categories in turn; pair i draws from its own generator seeded
    by (seed, i), so a pair never depends on the ones before it."""
    names = sorted(stills)
    return [make_pair(stills, names, CATEGORIES[i % len(CATEGORIES)], np.random.default_rng([seed, i]))
            for i in range(count)]


# ---------------------------------------------------------------------------------
# Features: the numpy twin of the graph built by build_graph (same constants, same
# float32 arithmetic; the counts use a sort instead of 49 comparisons per pixel, which
# gives the same numbers faster).
# ---------------------------------------------------------------------------------
F32 = np.float32
LUMA_ROW = LUMA.astype(F32).reshape(1, 3)
LEVELS = (np.arange(49, dtype=F32) * F32(0.25) - F32(12)).reshape(49, 1)  # log2 levels
LEVEL_STEP = F32(0.25)
LOG_OFFSET = F32(2.0 ** -13)  # below the smallest non-zero 8-bit code (about 2^-11.7)
INV_LN2 = F32(1.0 / np.log(2.0))
CLIP_CODE = F32(0.98)         # a channel this high counts as clipped
CRUSH_CODE = F32(1.5 / 255)   # a value this low counts as crushed to black
RANK_MARGIN = F32(0.02)       # kept away from the clipped / crushed ends of the ranks
BAND = np.array([0.1, 0.3, 0.5, 0.7, 0.9], F32)  # positions inside the shared rank range
FIXED_RANKS = np.array([0.5, 0.75, 0.9, 0.97, 0.99, 0.995], F32)  # luma quantiles compared directly
DENOM_FLOOR = F32(1e-6)
RANK_MIN, RANK_MAX = F32(0.001), F32(0.999)
# The candidate estimates, each in stops and each negated exactly when shot and
# reference swap.
ESTIMATE_NAMES = (
    ["none (0)", "shared-range shift, luma", "white-balanced shift", "shared-range shift, green",
     "log mean shift", "mean log shift"]
    + ["luma quantile shift %g" % p for p in FIXED_RANKS]
)
# What decides how far to trust each estimate; each unchanged when shot and reference
# swap.
CONTEXT_NAMES = (
    ["shared-range spread, " + c for c in ("luma", "red", "green", "blue")]
    + ["shared-range width, " + c for c in ("luma", "red", "green", "blue")]
    + ["clipped, larger", "clipped, difference", "crushed, larger", "|red/green shift|", "|blue/green shift|",
       "|luma - white-balanced|", "|luma - green|", "|luma - log mean|", "|luma - 99% quantile|", "median sum"]
)
ESTIMATES = len(ESTIMATE_NAMES)
CONTEXTS = len(CONTEXT_NAMES)


def _log2(v):
    return np.log(v + LOG_OFFSET) * INV_LN2


def _decode32(x):
    return np.where(x <= F32(0.04045), x / F32(12.92), ((x + F32(0.055)) / F32(1.055)) ** F32(2.4)).astype(F32)


def image_features(t):
    x = t.reshape(3, SIDE, SIDE)[:, ::2, ::2]
    x = np.clip(np.where(np.isnan(x), F32(0), x), F32(0), F32(1)).reshape(3, -1)
    lin = _decode32(x)
    luma = LUMA_ROW @ lin
    small = lin.reshape(3, SIDE // 2, SIDE // 2)[:, ::2, ::2].reshape(3, -1)
    logs = _log2(np.concatenate([LUMA_ROW @ small, small]))  # 4 x 4096: luma, R, G, B
    cdf = np.stack([np.searchsorted(np.sort(row), LEVELS.ravel(), side="left") for row in logs]).astype(F32)
    cdf = cdf / F32(logs.shape[1])
    clipped = np.concatenate([[(x.max(axis=0) > CLIP_CODE).mean()], (x > CLIP_CODE).mean(axis=1)]).astype(F32)
    crushed = np.concatenate([[((LUMA_ROW @ x) < CRUSH_CODE).mean()], (x < CRUSH_CODE).mean(axis=1)]).astype(F32)
    chan = _log2(lin.mean(axis=1))
    return {
        "cdf": cdf,
        "clipped": clipped,
        "crushed": crushed,
        "log_mean": _log2(luma.mean()),
        "mean_log": _log2(luma).mean(),
        "chroma": np.array([chan[0] - chan[1], chan[2] - chan[1]], F32),
    }


def quantiles(cdf, ranks):
    """Piecewise-linear inverse of counted distributions: cdf [..., 49] at LEVELS,
    ranks [..., P] -> log2 values [..., P]."""
    lower, upper = cdf[..., None, :-1], cdf[..., None, 1:]
    frac = np.clip((ranks[..., :, None] - lower) / (upper - lower + DENOM_FLOOR), F32(0), F32(1))
    return LEVELS[0, 0] + LEVEL_STEP * frac.sum(axis=-1)


def pair_features(s, r):
    """Candidate estimates [ESTIMATES] and context [CONTEXTS] of a (shot, reference) pair."""
    # Shared rank range per distribution (luma, R, G, B): above the larger crushed
    # fraction and below the larger clipped fraction of the two pictures.
    low = np.maximum(s["crushed"], r["crushed"]) + RANK_MARGIN
    high = F32(1) - np.maximum(s["clipped"], r["clipped"]) - RANK_MARGIN
    ranks = np.clip(low[:, None] + (high - low)[:, None] * BAND[None, :], RANK_MIN, RANK_MAX)
    shift = quantiles(r["cdf"], ranks) - quantiles(s["cdf"], ranks)  # 4 x 5
    mean_shift = shift.mean(axis=1)
    spread = np.abs(shift - mean_shift[:, None]).mean(axis=1)
    # Per-channel shifts folded to one exposure: when only one picture's balance moved
    # (by luma-neutral gains), sum(w_c * 2^shift_c) = 2^ev; averaging that with the same
    # taken from the other side keeps the estimate antisymmetric.
    up = np.log(LUMA_ROW @ np.power(F32(2), mean_shift[1:])) * INV_LN2
    down = np.log(LUMA_ROW @ np.power(F32(2), -mean_shift[1:])) * INV_LN2
    balanced = F32(0.5) * (up - down)
    qs = quantiles(s["cdf"][0], FIXED_RANKS)
    qr = quantiles(r["cdf"][0], FIXED_RANKS)
    fixed = qr - qs
    log_mean = r["log_mean"] - s["log_mean"]
    estimates = np.concatenate([
        [F32(0), mean_shift[0]], balanced, [mean_shift[2], log_mean, r["mean_log"] - s["mean_log"]], fixed,
    ]).astype(F32)
    context = np.concatenate([
        spread, high - low,
        [max(s["clipped"][0], r["clipped"][0]), abs(s["clipped"][0] - r["clipped"][0]),
         max(s["crushed"][0], r["crushed"][0])],
        np.abs(r["chroma"] - s["chroma"]),
        np.abs(mean_shift[0] - balanced), [abs(mean_shift[0] - mean_shift[2]), abs(mean_shift[0] - log_mean),
                                           abs(mean_shift[0] - fixed[4]), qs[0] + qr[0]],
    ]).astype(F32)
    return estimates, context


def feature_matrices(pairs):
    est, ctx = [], []
    for p in pairs:
        e, c = pair_features(image_features(p["shot"]), image_features(p["reference"]))
        est.append(e)
        ctx.append(c)
    return np.array(est), np.array(ctx)


# ---------------------------------------------------------------------------------
# Fit: a small gate picks, per pair, how much to trust each candidate estimate.
#   hidden = tanh(context @ W1 + b1); weights = softmax(hidden @ W2 + b2)
#   predicted_ev = weights . estimates
# The answer is a convex blend of estimates that are all in stops, so it cannot stray
# far from them on unfamiliar pictures; the context is swap-invariant and the estimates
# swap-antisymmetric, so the blend is antisymmetric too. Fitted full-batch with Adam on
# a Huber loss (robust to the content pairs, whose true answer no picture statistic can
# know exactly), from a fixed seed.
# ---------------------------------------------------------------------------------
HIDDEN = 8
ITERATIONS = 1500
LEARNING_RATE = 0.01
WEIGHT_DECAY = 1e-3
HUBER = 0.3


def softmax_rows(a):
    a = a - a.max(axis=1, keepdims=True)
    e = np.exp(a)
    return e / e.sum(axis=1, keepdims=True)


def fit_gate(estimates, context, targets):
    est = estimates.astype(np.float64)
    y = targets.astype(np.float64)
    mu = context.astype(np.float64).mean(axis=0)
    sd = context.astype(np.float64).std(axis=0) + 1e-6
    c = (context - mu) / sd
    rng = np.random.default_rng(NET_SEED)
    params = {
        "W1": rng.normal(0.0, 1.0 / np.sqrt(CONTEXTS), (CONTEXTS, HIDDEN)),
        "b1": np.zeros(HIDDEN),
        "W2": rng.normal(0.0, 0.1 / np.sqrt(HIDDEN), (HIDDEN, ESTIMATES)),
        "b2": np.zeros(ESTIMATES),
    }
    m1 = {k: np.zeros_like(v) for k, v in params.items()}
    m2 = {k: np.zeros_like(v) for k, v in params.items()}
    for it in range(1, ITERATIONS + 1):
        h = np.tanh(c @ params["W1"] + params["b1"])
        w = softmax_rows(h @ params["W2"] + params["b2"])
        pred = (w * est).sum(axis=1)
        g = np.clip(pred - y, -HUBER, HUBER) / len(y)  # d loss / d pred
        g_logits = w * (est - pred[:, None]) * g[:, None]
        g_hidden = (g_logits @ params["W2"].T) * (1.0 - h * h)
        grads = {
            "W2": h.T @ g_logits + WEIGHT_DECAY * params["W2"],
            "b2": g_logits.sum(axis=0),
            "W1": c.T @ g_hidden + WEIGHT_DECAY * params["W1"],
            "b1": g_hidden.sum(axis=0),
        }
        for k in sorted(params):
            m1[k] = 0.9 * m1[k] + 0.1 * grads[k]
            m2[k] = 0.999 * m2[k] + 0.001 * grads[k] ** 2
            step = (m1[k] / (1 - 0.9 ** it)) / (np.sqrt(m2[k] / (1 - 0.999 ** it)) + 1e-8)
            params[k] = params[k] - LEARNING_RATE * step
    # Fold the context standardisation into the first layer and round to float32, the
    # precision the graph stores.
    return {
        "W1": (params["W1"] / sd[:, None]).astype(F32),
        "b1": (params["b1"] - (mu / sd) @ params["W1"]).astype(F32),
        "W2": params["W2"].astype(F32),
        "b2": params["b2"].astype(F32),
    }


def gate_predict(weights, estimates, context):
    """The fitted model on precomputed features, in the graph's float32 arithmetic."""
    h = np.tanh(context.astype(F32) @ weights["W1"] + weights["b1"])
    w = softmax_rows(h @ weights["W2"] + weights["b2"])
    return (w * estimates.astype(F32)).sum(axis=1)


# ---------------------------------------------------------------------------------
# The ONNX graph (opset 13, standard ops only).
# ---------------------------------------------------------------------------------
OPSET = 13
IR_VERSION = 8
PRODUCER = "morvane-tools make_exposure_model"
PRODUCER_VERSION = "1"


class GraphBuilder:
    def __init__(self):
        self.nodes = []
        self.initializers = []
        self._names = set()
        self._consts = {}

    def const(self, value, dtype=F32):
        arr = np.asarray(value, dtype=dtype)
        key = (arr.dtype.str, arr.shape, arr.tobytes())
        if key not in self._consts:
            name = "c%d" % len(self._consts)
            self.initializers.append(numpy_helper.from_array(arr, name))
            self._consts[key] = name
        return self._consts[key]

    def ints(self, values):
        return self.const(values, np.int64)

    def op(self, op_type, inputs, name, outputs=1, **attrs):
        assert name not in self._names, name
        self._names.add(name)
        outs = [name] if outputs == 1 else ["%s_%d" % (name, i) for i in range(outputs)]
        self.nodes.append(helper.make_node(op_type, list(inputs), outs, name=name, **attrs))
        return outs[0] if outputs == 1 else outs


def _log2_node(g, x, name):
    return g.op("Mul", [g.op("Log", [g.op("Add", [x, g.const(LOG_OFFSET)], name + "_off")], name + "_ln"),
                        g.const(INV_LN2)], name)


def _image_nodes(g, x, p):
    half = SIDE // 2
    sub = g.op("Slice", [x, g.ints([0, 0]), g.ints([SIDE, SIDE]), g.ints([2, 3]), g.ints([2, 2])], p + "sub")
    # NaN counts as 0 and everything is held to 0..1, so no input can make the answer NaN.
    finite = g.op("Where", [g.op("IsNaN", [sub], p + "nan"), g.const(0.0), sub], p + "finite")
    clipped_in = g.op("Clip", [finite, g.const(0.0), g.const(1.0)], p + "clip01")
    px = g.op("Reshape", [clipped_in, g.ints([3, half * half])], p + "px")
    lin = g.op("Where", [
        g.op("LessOrEqual", [px, g.const(0.04045)], p + "toe"),
        g.op("Div", [px, g.const(12.92)], p + "lin_toe"),
        g.op("Pow", [g.op("Div", [g.op("Add", [px, g.const(0.055)], p + "pow_a"), g.const(1.055)], p + "pow_b"),
                     g.const(2.4)], p + "lin_pow"),
    ], p + "lin")
    luma = g.op("MatMul", [g.const(LUMA_ROW), lin], p + "luma")
    log_mean = _log2_node(g, g.op("ReduceMean", [luma], p + "luma_mean", axes=[1], keepdims=0), p + "log_mean")
    mean_log = g.op("ReduceMean", [_log2_node(g, luma, p + "luma_log")], p + "mean_log", axes=[1], keepdims=0)
    # 4x subsample for the distributions: luma, R, G, B rows.
    small = g.op("Slice", [g.op("Reshape", [lin, g.ints([3, half, half])], p + "lin_img"),
                           g.ints([0, 0]), g.ints([half, half]), g.ints([1, 2]), g.ints([2, 2])], p + "small_img")
    small = g.op("Reshape", [small, g.ints([3, (half // 2) ** 2])], p + "small")
    rows = g.op("Concat", [g.op("MatMul", [g.const(LUMA_ROW), small], p + "small_luma"), small], p + "rows", axis=0)
    logs = _log2_node(g, rows, p + "logs")
    below = g.op("Less", [g.op("Reshape", [logs, g.ints([4, 1, -1])], p + "logs3"), g.const(LEVELS)], p + "below")
    cdf = g.op("ReduceMean", [g.op("Cast", [below], p + "below_f", to=TensorProto.FLOAT)], p + "cdf",
               axes=[2], keepdims=0)
    # Clipped / crushed fractions: [luma (any channel clipped), R, G, B].
    hot = g.op("Cast", [g.op("Greater", [g.op("ReduceMax", [px], p + "maxch", axes=[0], keepdims=0),
                                         g.const(CLIP_CODE)], p + "hot_b")], p + "hot", to=TensorProto.FLOAT)
    hot_ch = g.op("Cast", [g.op("Greater", [px, g.const(CLIP_CODE)], p + "hot_ch_b")], p + "hot_ch",
                  to=TensorProto.FLOAT)
    clipped = g.op("Concat", [g.op("ReduceMean", [hot], p + "clip_l", axes=[0], keepdims=1),
                              g.op("ReduceMean", [hot_ch], p + "clip_c", axes=[1], keepdims=0)], p + "clipped", axis=0)
    dark = g.op("Cast", [g.op("Less", [g.op("MatMul", [g.const(LUMA_ROW), px], p + "code_luma"),
                                       g.const(CRUSH_CODE)], p + "dark_b")], p + "dark", to=TensorProto.FLOAT)
    dark_ch = g.op("Cast", [g.op("Less", [px, g.const(CRUSH_CODE)], p + "dark_ch_b")], p + "dark_ch",
                   to=TensorProto.FLOAT)
    crushed = g.op("Concat", [g.op("ReduceMean", [dark], p + "crush_l", axes=[1], keepdims=0),
                              g.op("ReduceMean", [dark_ch], p + "crush_c", axes=[1], keepdims=0)], p + "crushed", axis=0)
    chan = _log2_node(g, g.op("ReduceMean", [lin], p + "chan_mean", axes=[1], keepdims=0), p + "chan_log")
    chroma_m = np.array([[1, 0], [-1, -1], [0, 1]], F32)  # (R - G, B - G)
    chroma = g.op("Reshape", [g.op("MatMul", [g.op("Reshape", [chan, g.ints([1, 3])], p + "chan_row"),
                                              g.const(chroma_m)], p + "chroma_row"), g.ints([2])], p + "chroma")
    return {"cdf": cdf, "clipped": clipped, "crushed": crushed, "log_mean": log_mean, "mean_log": mean_log,
            "chroma": chroma}


def _quantile_nodes(g, cdf, ranks, rows, count, name):
    """cdf [rows, 49], ranks [rows, count] -> [rows, count] (see quantiles())."""
    k = LEVELS.shape[0]
    lower = g.op("Reshape", [g.op("Slice", [cdf, g.ints([0]), g.ints([k - 1]), g.ints([1])], name + "_lo2"),
                             g.ints([rows, 1, k - 1])], name + "_lo")
    upper = g.op("Reshape", [g.op("Slice", [cdf, g.ints([1]), g.ints([k]), g.ints([1])], name + "_up2"),
                             g.ints([rows, 1, k - 1])], name + "_up")
    den = g.op("Add", [g.op("Sub", [upper, lower], name + "_gap"), g.const(DENOM_FLOOR)], name + "_den")
    num = g.op("Sub", [g.op("Reshape", [ranks, g.ints([rows, count, 1])], name + "_r3"), lower], name + "_num")
    frac = g.op("Clip", [g.op("Div", [num, den], name + "_div"), g.const(0.0), g.const(1.0)], name + "_frac")
    total = g.op("ReduceSum", [frac, g.ints([2])], name + "_sum", keepdims=0)
    return g.op("Add", [g.const(LEVELS[0, 0]), g.op("Mul", [g.const(LEVEL_STEP), total], name + "_steps")], name)


def build_graph(weights):
    g = GraphBuilder()
    s = _image_nodes(g, "shot", "s_")
    r = _image_nodes(g, "reference", "r_")
    low = g.op("Add", [g.op("Max", [s["crushed"], r["crushed"]], "crush_max"), g.const(RANK_MARGIN)], "rank_low")
    high = g.op("Sub", [g.op("Sub", [g.const(1.0), g.op("Max", [s["clipped"], r["clipped"]], "clip_max")], "unclip"),
                        g.const(RANK_MARGIN)], "rank_high")
    width = g.op("Sub", [high, low], "rank_width")
    ranks = g.op("Clip", [
        g.op("Add", [g.op("Reshape", [low, g.ints([4, 1])], "low2"),
                     g.op("Mul", [g.op("Reshape", [width, g.ints([4, 1])], "width2"), g.const(BAND.reshape(1, -1))],
                          "band_off")], "ranks_raw"),
        g.const(RANK_MIN), g.const(RANK_MAX)], "ranks")
    band = len(BAND)
    shift = g.op("Sub", [_quantile_nodes(g, r["cdf"], ranks, 4, band, "r_q"),
                         _quantile_nodes(g, s["cdf"], ranks, 4, band, "s_q")], "shift")
    mean_shift = g.op("ReduceMean", [shift], "mean_shift", axes=[1], keepdims=0)
    spread = g.op("ReduceMean", [g.op("Abs", [g.op("Sub", [shift, g.op("Reshape", [mean_shift, g.ints([4, 1])],
                                                                              "mean_shift2")], "dev")], "absdev")],
                  "spread", axes=[1], keepdims=0)
    ch_shift = g.op("Reshape", [g.op("Slice", [mean_shift, g.ints([1]), g.ints([4]), g.ints([0])], "ch_shift1"),
                                g.ints([3, 1])], "ch_shift")

    def fold(e, name):
        # log2(sum(w_c * 2^e_c)); the sum is at least w_B * 2^-12.25, so no offset.
        total = g.op("MatMul", [g.const(LUMA_ROW), g.op("Pow", [g.const(2.0), e], name + "_pow")], name + "_sum")
        return g.op("Mul", [g.op("Log", [total], name + "_ln"), g.const(INV_LN2)], name + "_raw")

    up = fold(ch_shift, "up")
    down = fold(g.op("Neg", [ch_shift], "ch_shift_neg"), "down")
    balanced = g.op("Reshape", [g.op("Mul", [g.const(0.5), g.op("Sub", [up, down], "updown")], "balanced2"),
                                g.ints([1])], "balanced")
    fixed_ranks = g.const(FIXED_RANKS.reshape(1, -1))
    nf = len(FIXED_RANKS)

    def luma_q(im, name):
        row = g.op("Slice", [im["cdf"], g.ints([0]), g.ints([1]), g.ints([0])], name + "_row")
        return g.op("Reshape", [_quantile_nodes(g, row, fixed_ranks, 1, nf, name + "_q"), g.ints([nf])], name)

    qs, qr = luma_q(s, "s_fixed"), luma_q(r, "r_fixed")
    fixed = g.op("Sub", [qr, qs], "fixed")

    def pick(x, i, name):
        return g.op("Slice", [x, g.ints([i]), g.ints([i + 1]), g.ints([0])], name)

    ms0, ms2 = pick(mean_shift, 0, "ms_luma"), pick(mean_shift, 2, "ms_green")
    log_mean = g.op("Sub", [r["log_mean"], s["log_mean"]], "log_mean_shift")
    mean_log = g.op("Sub", [r["mean_log"], s["mean_log"]], "mean_log_shift")
    estimates = g.op("Concat", [g.const([0.0]), ms0, balanced, ms2, log_mean, mean_log, fixed], "estimates", axis=0)
    cs0, cr0 = pick(s["clipped"], 0, "s_clip0"), pick(r["clipped"], 0, "r_clip0")
    context = g.op("Concat", [
        spread, width,
        g.op("Max", [cs0, cr0], "ctx_clip_max"),
        g.op("Abs", [g.op("Sub", [cs0, cr0], "ctx_clip_d")], "ctx_clip_ad"),
        g.op("Max", [pick(s["crushed"], 0, "s_crush0"), pick(r["crushed"], 0, "r_crush0")], "ctx_crush_max"),
        g.op("Abs", [g.op("Sub", [r["chroma"], s["chroma"]], "ctx_chroma_d")], "ctx_chroma_ad"),
        g.op("Abs", [g.op("Sub", [ms0, balanced], "ctx_bal_d")], "ctx_bal_ad"),
        g.op("Abs", [g.op("Sub", [ms0, ms2], "ctx_green_d")], "ctx_green_ad"),
        g.op("Abs", [g.op("Sub", [ms0, log_mean], "ctx_lm_d")], "ctx_lm_ad"),
        g.op("Abs", [g.op("Sub", [ms0, pick(fixed, 4, "fixed99")], "ctx_q99_d")], "ctx_q99_ad"),
        g.op("Add", [pick(qs, 0, "s_median"), pick(qr, 0, "r_median")], "ctx_median_sum"),
    ], "context", axis=0)
    hidden = g.op("Tanh", [g.op("Add", [g.op("MatMul", [g.op("Reshape", [context, g.ints([1, CONTEXTS])], "ctx_row"),
                                                        g.const(weights["W1"])], "h_mm"),
                                        g.const(weights["b1"])], "h_pre")], "hidden")
    gate = g.op("Softmax", [g.op("Add", [g.op("MatMul", [hidden, g.const(weights["W2"])], "logit_mm"),
                                         g.const(weights["b2"])], "logits")], "gate", axis=1)
    blend = g.op("MatMul", [gate, g.op("Reshape", [estimates, g.ints([ESTIMATES, 1])], "est_col")], "blend")
    g.op("Reshape", [blend, g.ints([1])], "predicted_ev")

    image_type = [1, 3, SIDE, SIDE]
    graph = helper.make_graph(
        g.nodes, "morvane_exposure",
        [helper.make_tensor_value_info("shot", TensorProto.FLOAT, image_type),
         helper.make_tensor_value_info("reference", TensorProto.FLOAT, image_type)],
        [helper.make_tensor_value_info("predicted_ev", TensorProto.FLOAT, [1])],
        initializer=g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name=PRODUCER, producer_version=PRODUCER_VERSION,
                              doc_string="Exposure of the reference relative to the shot, in stops.")
    model.ir_version = IR_VERSION
    return model


# ---------------------------------------------------------------------------------
# A plain numpy evaluation of the written graph, node by node, covering exactly the
# ops build_graph uses. It checks that the file computes what was fitted.
# ---------------------------------------------------------------------------------


def _reduce(fn):
    def run(ins, attrs):
        axes = attrs.get("axes")
        if len(ins) > 1:
            axes = [int(a) for a in ins[1]]
        axis = None if axes is None else tuple(int(a) for a in axes)
        return fn(ins[0], axis=axis, keepdims=bool(attrs.get("keepdims", 1))).astype(ins[0].dtype)
    return run


def _slice(ins, attrs):
    data, starts, ends = ins[0], ins[1], ins[2]
    axes = ins[3] if len(ins) > 3 else range(len(starts))
    steps = ins[4] if len(ins) > 4 else [1] * len(starts)
    index = [slice(None)] * data.ndim
    for st, en, ax, sp in zip(starts, ends, axes, steps):
        index[int(ax)] = slice(int(st), int(en), int(sp))
    return data[tuple(index)]


def _softmax(ins, attrs):
    axis = attrs.get("axis", -1)
    a = ins[0] - ins[0].max(axis=axis, keepdims=True)
    e = np.exp(a)
    return e / e.sum(axis=axis, keepdims=True)


_CASTS = {TensorProto.FLOAT: np.float32}
NUMPY_OPS = {
    "Abs": lambda i, a: np.abs(i[0]),
    "Add": lambda i, a: np.add(i[0], i[1]),
    "Cast": lambda i, a: i[0].astype(_CASTS[a["to"]]),
    "Clip": lambda i, a: np.minimum(np.maximum(i[0], i[1]), i[2]),
    "Concat": lambda i, a: np.concatenate(i, axis=a["axis"]),
    "Div": lambda i, a: np.divide(i[0], i[1]),
    "Greater": lambda i, a: np.greater(i[0], i[1]),
    "IsNaN": lambda i, a: np.isnan(i[0]),
    "Less": lambda i, a: np.less(i[0], i[1]),
    "LessOrEqual": lambda i, a: np.less_equal(i[0], i[1]),
    "Log": lambda i, a: np.log(i[0]),
    "MatMul": lambda i, a: np.matmul(i[0], i[1]),
    "Max": lambda i, a: np.maximum.reduce(i),
    "Mul": lambda i, a: np.multiply(i[0], i[1]),
    "Neg": lambda i, a: np.negative(i[0]),
    "Pow": lambda i, a: np.power(i[0], i[1]),
    "ReduceMax": _reduce(np.max),
    "ReduceMean": _reduce(np.mean),
    "ReduceSum": _reduce(np.sum),
    "Reshape": lambda i, a: np.reshape(i[0], [int(d) for d in i[1]]),
    "Slice": _slice,
    "Softmax": _softmax,
    "Sub": lambda i, a: np.subtract(i[0], i[1]),
    "Tanh": lambda i, a: np.tanh(i[0]),
    "Where": lambda i, a: np.where(i[0], i[1], i[2]),
}


class GraphRunner:
    def __init__(self, model):
        self.model = model
        self.initial = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
        self.nodes = [(n.op_type, list(n.input), list(n.output),
                       {at.name: helper.get_attribute_value(at) for at in n.attribute}) for n in model.graph.node]
        self.outputs = [o.name for o in model.graph.output]

    def __call__(self, shot, reference):
        env = dict(self.initial)
        env["shot"] = shot.reshape(1, 3, SIDE, SIDE).astype(F32)
        env["reference"] = reference.reshape(1, 3, SIDE, SIDE).astype(F32)
        for op_type, inputs, outputs, attrs in self.nodes:
            env[outputs[0]] = NUMPY_OPS[op_type]([env[n] for n in inputs], attrs)
        out = env[self.outputs[0]]
        assert out.dtype == F32 and out.shape == (1,), (out.dtype, out.shape)
        return out


# ---------------------------------------------------------------------------------
# Report and main.
# ---------------------------------------------------------------------------------


def mae_table(title, targets, model, statistical, categories):
    print(title)
    print("  %-16s %6s %12s %16s %7s" % ("pairs", "count", "model MAE", "statistical MAE", "ratio"))
    rows = [("all", np.ones(len(targets), bool))] + [(c, categories == c) for c in CATEGORIES]
    for name, m in rows:
        em = float(np.abs(model[m] - targets[m]).mean())
        es = float(np.abs(statistical[m] - targets[m]).mean())
        print("  %-16s %6d %9.3f ev %13.3f ev %7.2f" % (name, int(m.sum()), em, es, em / es))
    return float(np.abs(model - targets).mean()), float(np.abs(statistical - targets).mean())


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Fit and write the exposure model.")
    parser.add_argument("--out", default=os.path.join(here, "..", "resources", "morvane_model.onnx"),
                        help="where to write the model (default: resources/morvane_model.onnx)")
    args = parser.parse_args(argv)
    t0 = time.time()

    fit_stills = load_stills(FIT_STILLS)
    held_stills = load_stills(HELD_OUT_STILLS)
    assert not set(fit_stills) & set(held_stills)
    fit_pairs = make_pairs(fit_stills, FIT_PAIRS, FIT_SEED)
    held_pairs = make_pairs(held_stills, HELD_OUT_PAIRS, HELD_OUT_SEED)
    print("pairs: %d for fitting (%d stills), %d held out (%d unseen stills)  [%.1f s]"
          % (len(fit_pairs), len(fit_stills), len(held_pairs), len(held_stills), time.time() - t0))

    fit_est, fit_ctx = feature_matrices(fit_pairs)
    held_est, held_ctx = feature_matrices(held_pairs)
    fit_y = np.array([p["target"] for p in fit_pairs])
    weights = fit_gate(fit_est, fit_ctx, fit_y)
    print("fitted  [%.1f s]" % (time.time() - t0))

    model = build_graph(weights)
    onnx.checker.check_model(model, full_check=True)
    data = model.SerializeToString()
    reloaded = onnx.load_from_string(data)
    onnx.checker.check_model(reloaded, full_check=True)
    run = GraphRunner(reloaded)

    # The written graph against the fitted model on every held-out pair.
    graph_pred = np.array([run(p["shot"], p["reference"])[0] for p in held_pairs], np.float64)
    fitted_pred = gate_predict(weights, held_est, held_ctx).astype(np.float64)
    worst = float(np.abs(graph_pred - fitted_pred).max())
    print("graph vs fitted model on %d held-out pairs: largest difference %.2e ev" % (len(held_pairs), worst))
    if not worst < 1e-3:
        sys.exit("the written graph does not reproduce the fitted model")

    # Swapping the inputs negates the answer; flat and extreme pictures give finite answers.
    p0 = held_pairs[0]
    fwd, back = run(p0["shot"], p0["reference"])[0], run(p0["reference"], p0["shot"])[0]
    flat = {v: np.full((3, SIDE, SIDE), v, F32) for v in (0.0, 0.5, 1.0)}
    odd = p0["shot"].copy()
    odd[:, :8] = np.nan
    odd[:, 8:16] = np.inf
    odd[:, 16:24] = -3.0
    edge = [run(flat[a], flat[b])[0] for a in (0.0, 0.5, 1.0) for b in (0.0, 0.5, 1.0)]
    edge += [run(odd, p0["reference"])[0], run(p0["reference"], odd)[0]]
    print("swap: %.4f / %.4f ev; black/grey/white pairs, then NaN/inf/negative pixels: %s ev"
          % (fwd, back, " ".join("%.2f" % v for v in edge)))
    if abs(fwd + back) > 1e-4 or not np.all(np.isfinite(edge)) or run(flat[0.5], flat[0.5])[0] != 0:
        sys.exit("symmetry or finiteness check failed")

    fit_model_pred = gate_predict(weights, fit_est, fit_ctx).astype(np.float64)
    mae_table("fitting pairs (stills the model was fitted on):", fit_y, fit_model_pred,
              np.array([p["statistical"] for p in fit_pairs]), np.array([p["category"] for p in fit_pairs]))
    held_y = np.array([p["target"] for p in held_pairs])
    held_cat = np.array([p["category"] for p in held_pairs])
    model_mae, stat_mae = mae_table(
        "held-out pairs (unseen stills; model = the written graph):", held_y, graph_pred,
        np.array([p["statistical"] for p in held_pairs]), held_cat)
    clip_share = np.mean([p["clipped"] for p in held_pairs if p["category"] == "clipping"])
    print("  (clipping pairs: on average %.0f%% of the brighter picture's pixels have a clipped channel)"
          % (100 * clip_share))
    if not model_mae < 0.5 * stat_mae:
        sys.exit("the model does not beat the statistical estimate by a clear margin")

    out = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "wb") as f:
        f.write(data)
    print("wrote %s (%d bytes, %d nodes)  [%.1f s]" % (out, len(data), len(model.graph.node), time.time() - t0))


if __name__ == "__main__":
    main()
