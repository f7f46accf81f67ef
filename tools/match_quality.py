#!/usr/bin/python3
"""How close each Match Reference method brings a shot to a known grade.

Run with Debian's interpreter (numpy and scikit-image) after a build:

    /usr/bin/python3 tools/match_quality.py [--mv-run build/runner/mv-run] [--out out/match_quality]
        [--set same|unrelated|realistic|both|all] [--cases TEXT] [--methods Shot,Auto]

Ground truth: a look g is applied to a reference picture B and the shot A is matched
to g(B); the perfect result is g(A). Three case sets:

- Same scene: A and B are two parts of one picture (crops, some at a different
  scale). Most overlap; a quarter or more share no pixel at all (left half against
  right half, sky against ground). Looks: exposure up and down, warm and cool white
  balance, contrast, tint, fade, cross-process, teal/orange, bleach bypass.
- Unrelated stills: A and B are different photographs (borrowing a look), and pairs
  that are hard to tell from one scene: two landscapes of one generator, two warm brown
  photographs, two star fields.
- Realistic same scene: A and B are two camera views of one scene, rendered from
  textured planes (see two_views): a still on a wall or folded onto a floor, or a
  landscape with ground, hills and trees. Between the views: another angle (a
  homography), a turn of up to 20 degrees with a zoom of 0.5x to 2x, parallax (the
  near ground and the objects in front move more than the far wall or hills), and
  occlusion (an object in one view only). The reference may come from a second camera
  with its own sensor mix, tone curve, noise, JPEG compression and vignetting. With
  camA the shot's camera and camB the reference's, the shot is camA(viewA(scene)), the
  reference g(camB(viewB(scene))) and the target g(camB(viewA(scene))): the shot as the
  reference's camera and look would have shown it, with camB's colour alone (its noise,
  compression and vignetting are no colour a match could give). Each case's label gives
  the share of the shot's pixels whose scene point the reference also shows.

Each case is tagged "tune" (the cases the Shot Match fit was tuned on) or "report"
(cases only ever reported: other stills, other crops, views, cameras and looks).

Every method of the effect runs through mv-run (Photo / sRGB in and out, nothing
else changed; the press sets the match controls as it does in a host). Scores: mean
CIEDE2000 (CIE Lab, D65) and mean Oklab distance between the matched shot and the
target, beside three baselines computed here: doing nothing (the shot itself), a
whole-image mean / standard-deviation transfer in Oklab (Reinhard et al. 2001) and the
linear Monge-Kantorovich transfer in Oklab (Pitie and Kokaram 2007). For each set the
report also counts how often Auto chose Shot Match, Shot Match's mean CIEDE2000 against
Reinhard's, and the cases where Shot Match ends further from the target than the shot.

The run writes a contact sheet into --out: contact.png (for each case: shot,
reference, target, the baselines and every method side by side) and index.html, which
shows it with the tables. Scratch images, and the copies of mv-run and of its bundle
that the run calls, go to a temporary folder that is removed at the end; nothing else
is written but --out (by default out/match_quality, which git ignores).

Stills (scikit-image's sample data): coffee (CC0, Rachel Michetti), chelsea (CC0,
Stefan van der Walt), astronaut (public domain, NASA), rocket (public domain,
SpaceX), immunohistochemistry (public domain), retina (CC0),
hubble_deep_field (public domain, NASA), plus synthetic scenes drawn here.
"""
import argparse
import html
import io
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import scipy.ndimage
import skimage.color
import skimage.data
import skimage.io
import skimage.transform
from PIL import Image

# Lab colours pushed past the sRGB gamut are clipped on the way back; that is expected.
warnings.filterwarnings("ignore", message="Color data out of range")

METHODS = [(1, "Classic"), (0, "Region"), (2, "Distribution"), (3, "Scene"), (4, "Shot"), (5, "Auto")]
BASELINES = ["nothing", "Reinhard", "linear MK"]


def srgb_decode(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def srgb_encode(x):
    x = np.clip(x, 0.0, 1.0)
    return np.where(x <= 0.0031308, 12.92 * x, 1.055 * np.power(x, 1 / 2.4) - 0.055)


M1 = np.array([[0.4122214708, 0.5363325363, 0.0514459929],
               [0.2119034982, 0.6806995451, 0.1073969566],
               [0.0883024619, 0.2817188376, 0.6299787005]])
M2 = np.array([[0.2104542553, 0.7936177850, -0.0040720468],
               [1.9779984951, -2.4285922050, 0.4505937099],
               [0.0259040371, 0.7827717662, -0.8086757660]])


def oklab(rgb):
    """Oklab of display sRGB code values (H x W x 3, 0..1)."""
    return np.cbrt(srgb_decode(rgb) @ M1.T) @ M2.T


def oklab_to_rgb(lab):
    lms = (lab @ np.linalg.inv(M2).T) ** 3
    return srgb_encode(lms @ np.linalg.inv(M1).T)


# Looks, applied to display sRGB code values; most work in linear light.
def lin_look(gain, gamma=1.0, lift=0.0, scale=1.0):
    def look(rgb):
        lin = srgb_decode(rgb) * np.asarray(gain)
        return srgb_encode(lift + scale * 0.18 * (np.maximum(lin, 0) / 0.18) ** gamma)
    return look


def contrast(rgb):
    x = srgb_decode(rgb)
    lum = x @ np.array([0.2126, 0.7152, 0.0722])
    y = lum ** 1.35 / (lum ** 1.35 + (0.18 ** 1.35) * ((1 - lum) / 0.82) ** 1.35 + 1e-9) * 0.9
    return srgb_encode(x * (y / np.maximum(lum, 1e-6))[..., None])


def fade(rgb):
    lab = oklab(rgb)
    lab[..., 0] = 0.12 + 0.78 * lab[..., 0]
    lab[..., 1:] *= 0.7
    lab[..., 1] += 0.004
    lab[..., 2] += 0.012
    return np.clip(oklab_to_rgb(lab), 0, 1)


def cross_process(rgb):
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    r2 = np.clip(0.5 + 1.3 * (r - 0.5), 0, 1)
    g2 = np.clip(g ** 0.9 * 1.03, 0, 1)
    b2 = 0.18 + 0.6 * b
    return np.clip(np.stack([r2, g2, b2], -1), 0, 1)


def teal_orange(rgb):
    lab = oklab(rgb)
    w = np.clip((lab[..., 0] - 0.3) / 0.5, 0, 1)
    lab[..., 1] += 0.03 * w - 0.025 * (1 - w)
    lab[..., 2] += 0.045 * w - 0.035 * (1 - w)
    return np.clip(oklab_to_rgb(lab), 0, 1)


def bleach_bypass(rgb):
    lab = oklab(rgb)
    lab[..., 1:] *= 0.45
    lab[..., 0] = 0.5 + 1.25 * (lab[..., 0] - 0.5)
    return np.clip(oklab_to_rgb(lab), 0, 1)


def tint(rgb):
    return lin_look([0.92, 1.12, 0.9])(rgb)


LOOKS = {
    "exposure up": lin_look([1.7, 1.7, 1.7]),
    "exposure down": lin_look([0.55, 0.55, 0.55]),
    "warm +0.5 stop": lin_look([1.6, 1.4, 1.05]),
    "cool -0.5 stop": lin_look([0.72, 0.72, 0.92]),
    "contrast": contrast,
    "tint green": tint,
    "fade": fade,
    "cross-process": cross_process,
    "teal/orange": teal_orange,
    "bleach bypass": bleach_bypass,
    "one stop up": lin_look([2.0, 2.0, 2.0]),
    "one stop down": lin_look([0.5, 0.5, 0.5]),
    "warm balance": lin_look([1.12, 1.0, 0.8]),
    "cool balance": lin_look([0.84, 1.0, 1.22]),
}


def fit_long(image, size):
    scale = float(size) / max(image.shape[:2])
    if scale < 1:
        image = skimage.transform.rescale(image, scale, channel_axis=-1, anti_aliasing=True)
    return np.clip(image, 0, 1)


def sample(name):
    image = getattr(skimage.data, name)()
    if image.ndim == 2:
        image = np.stack([image] * 3, axis=-1)
    return fit_long(image[..., :3].astype(np.float64) / 255.0, 720)


def synthetic(seed):
    """A landscape-like scene: sky gradient, sun, hills, trees and textured ground."""
    rng = np.random.default_rng(seed)
    h, w = 480, 720
    y, x = np.mgrid[0:h, 0:w] / float(h)
    sky = np.stack([0.35 + 0.3 * y, 0.55 + 0.2 * y, 0.85 - 0.1 * y], -1)
    img = sky.copy()
    sun = np.exp(-((x - 1.1 + 0.3 * seed) ** 2 + (y - 0.2) ** 2) / 0.004)[..., None]
    img = img * (1 - sun) + sun * np.array([1.0, 0.95, 0.8])
    horizon = 0.55 + 0.08 * np.sin(x * 3 + seed) + 0.03 * np.sin(x * 11)
    ground = (y > horizon)[..., None]
    noise = rng.normal(0, 1, (h // 8 + 1, w // 8 + 1))
    noise = skimage.transform.resize(noise, (h, w), order=1)
    field = np.stack([0.35 + 0.08 * noise, 0.45 + 0.1 * noise, 0.18 + 0.05 * noise], -1) * (1.1 - 0.6 * (y - 0.5))[..., None]
    img = np.where(ground, field, img)
    for _ in range(14):
        cx, cy, r = rng.uniform(0.1, 1.4), rng.uniform(0.5, 0.9), rng.uniform(0.03, 0.09)
        blob = ((x - cx) ** 2 + ((y - cy) * 1.3) ** 2) < r * r
        col = rng.choice([[0.12, 0.28, 0.1], [0.55, 0.3, 0.15], [0.8, 0.75, 0.6], [0.6, 0.15, 0.12]])
        img[blob] = np.array(col) * (0.8 + 0.4 * rng.uniform())
    return np.clip(img + rng.normal(0, 0.01, img.shape), 0, 1)


def crop(image, x0, y0, x1, y1, scale=1.0):
    h, w = image.shape[:2]
    part = image[int(y0 * h):int(y1 * h), int(x0 * w):int(x1 * w)]
    if scale != 1.0:
        part = np.clip(skimage.transform.rescale(part, scale, channel_axis=-1, anti_aliasing=True), 0, 1)
    return part


# Same-scene cases: (picture, shot crop, reference crop, look, tag). Crops are
# (x0, y0, x1, y1[, scale]) fractions of the picture. Overlapping crops share part of
# the picture; the "apart" ones share no pixel.
LEFT, RIGHT = (0.0, 0.0, 0.7, 1.0), (0.3, 0.0, 1.0, 1.0)
TOP, BOTTOM = (0.0, 0.0, 1.0, 0.7), (0.0, 0.3, 1.0, 1.0)
CENTRE, WIDE = (0.2, 0.15, 0.8, 0.85), (0.0, 0.0, 1.0, 1.0, 0.8)
LHALF, RHALF = (0.0, 0.0, 0.48, 1.0), (0.52, 0.0, 1.0, 1.0)
THALF, BHALF = (0.0, 0.0, 1.0, 0.48), (0.0, 0.52, 1.0, 1.0)
SAME_SCENE = [
    ("astronaut", LEFT, RIGHT, "warm +0.5 stop", "tune"),
    ("astronaut", THALF, BHALF, "teal/orange", "tune"),
    ("coffee", TOP, BOTTOM, "exposure down", "tune"),
    ("coffee", LHALF, RHALF, "contrast", "tune"),
    ("chelsea", CENTRE, WIDE, "fade", "tune"),
    ("chelsea", RIGHT, LEFT, "cool -0.5 stop", "tune"),
    ("synthetic1", LEFT, RIGHT, "cross-process", "tune"),
    ("synthetic1", THALF, BHALF, "exposure up", "tune"),
    ("rocket", BOTTOM, TOP, "tint green", "report"),
    ("rocket", LHALF, RHALF, "bleach bypass", "report"),
    ("immunohistochemistry", LEFT, RIGHT, "exposure up", "report"),
    ("synthetic2", WIDE, CENTRE, "teal/orange", "report"),
    ("synthetic2", LHALF, RHALF, "warm +0.5 stop", "report"),
    ("astronaut", WIDE, CENTRE, "cross-process", "report"),
    ("coffee", RIGHT, LEFT, "bleach bypass", "report"),
    ("chelsea", TOP, BOTTOM, "exposure up", "report"),
]
UNRELATED = [
    ("coffee", "chelsea", "warm +0.5 stop", "tune"),
    ("astronaut", "rocket", "teal/orange", "tune"),
    ("chelsea", "astronaut", "fade", "tune"),
    ("rocket", "coffee", "cool -0.5 stop", "report"),
    ("immunohistochemistry", "synthetic1", "contrast", "report"),
    ("synthetic2", "chelsea", "cross-process", "report"),
    # Hard to tell from one scene: one generator with other seeds, like palettes, two star fields.
    ("synthetic3", "synthetic4", "one stop up", "report"),
    ("landscape4", "landscape7", "teal/orange", "report"),
    ("chelsea", "coffee", "bleach bypass", "report"),
    ("hubble_deep_field:left", "hubble_deep_field:right", "cool balance", "report"),
]


# Two views of one scene. A scene is a few textured planes in the frame of a canonical
# camera at the origin looking down +z (x right, y down) whose focal length is the
# texture width in pixels, so a texture pixel (u, v) lies on the ray through (u, v) of
# that camera: a still on a wall, a still folded onto a floor, a landscape of sky,
# ground and trees, and objects standing in front. A view is another pinhole camera
# (zoom against the canonical field of view, yaw, pitch and roll in degrees, centre in
# scene units); each of its pixels casts a ray and takes the nearest opaque plane it
# meets, so parallax and occlusion follow from the geometry. Textures are linear light.
def plane(rgb, alpha, normal, distance, origin=(0.0, 0.0), plate=True, views="AB"):
    """A textured plane normal . X = distance. A plate's texture goes on past its edge,
    unseen, so no view may look there; an object's ends at its edge. views: the views
    ("A" shot, "B" reference) the plane is in, for things that come and go."""
    return {"rgb": rgb, "alpha": alpha, "n": np.asarray(normal, float), "d": float(distance),
            "origin": origin, "plate": plate, "views": views}


def rotation(yaw, pitch, roll):
    """The camera's axes in scene coordinates (columns): turn right, tilt down, roll."""
    a, b, c = np.radians([yaw, pitch, roll])
    ry = np.array([[np.cos(a), 0, np.sin(a)], [0, 1, 0], [-np.sin(a), 0, np.cos(a)]])
    rx = np.array([[1, 0, 0], [0, np.cos(b), np.sin(b)], [0, -np.sin(b), np.cos(b)]])
    rz = np.array([[np.cos(c), -np.sin(c), 0], [np.sin(c), np.cos(c), 0], [0, 0, 1]])
    return ry @ rx @ rz


def rays(view, shape, xy):
    """Centre and directions (unit depth along the view's axis) of pixels xy of a view."""
    zoom, yaw, pitch, roll, cx, cy, cz = view
    h, w = shape
    f = zoom * w
    local = np.stack([(xy[:, 0] - (w - 1) / 2) / f, (xy[:, 1] - (h - 1) / 2) / f, np.ones(len(xy))], -1)
    return np.array([cx, cy, cz], float), local @ rotation(yaw, pitch, roll).T


def project(view, shape, points):
    """Pixel positions and depths in a view of scene points."""
    zoom, yaw, pitch, roll, cx, cy, cz = view
    h, w = shape
    local = (points - np.array([cx, cy, cz])) @ rotation(yaw, pitch, roll)
    z = local[:, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        xy = zoom * w * local[:, :2] / z[:, None] + np.array([(w - 1) / 2, (h - 1) / 2])
    return np.where((z > 1e-6)[:, None], xy, -1e9), z


def cast(scene, which, view, shape, xy):
    """What pixels xy of view `which` ("A" or "B") see: colour, the front surface (layer
    index, depth and scene point) and whether every plane in front of it is known."""
    th, tw = scene["size"]
    centre, d = rays(view, shape, xy)
    n = len(xy)
    layers = [(i, l) for i, l in enumerate(scene["layers"]) if which in l["views"]]
    depth = np.full((len(layers), n), np.inf)
    alpha = np.zeros((len(layers), n))
    rgb = np.zeros((len(layers), n, 3))
    unknown = np.full(n, np.inf)
    for k, (_, l) in enumerate(layers):
        with np.errstate(divide="ignore", invalid="ignore"):
            s = (l["d"] - centre @ l["n"]) / (d @ l["n"])
            p = centre + s[:, None] * d
            hit = np.isfinite(s) & (s > 0) & (p[:, 2] > 1e-6)
            u = np.where(hit, tw * p[:, 0] / p[:, 2] + (tw - 1) / 2 - l["origin"][0], -1)
            v = np.where(hit, tw * p[:, 1] / p[:, 2] + (th - 1) / 2 - l["origin"][1], -1)
        lh, lw = l["alpha"].shape
        inside = hit & (u >= 0) & (u <= lw - 1) & (v >= 0) & (v <= lh - 1)
        if l["plate"]:
            edge = hit & ~inside
            clamped = [np.clip(v[edge], 0, lh - 1), np.clip(u[edge], 0, lw - 1)]
            seen = scipy.ndimage.map_coordinates(l["alpha"], clamped, order=1) > 0
            unknown[np.flatnonzero(edge)[seen]] = np.minimum(unknown[edge][seen], s[edge][seen])
        coords = [v[inside], u[inside]]
        alpha[k, inside] = scipy.ndimage.map_coordinates(l["alpha"], coords, order=1)
        for c in range(3):
            rgb[k, inside, c] = scipy.ndimage.map_coordinates(l["rgb"][..., c], coords, order=1)
        depth[k] = np.where(alpha[k] > 0, s, np.inf)
    # Front to back: each plane covers what the ones before it left uncovered.
    order = np.argsort(depth, axis=0)
    cols = np.arange(n)
    out, left = np.zeros((n, 3)), np.ones(n)
    for k in range(len(layers)):
        a = alpha[order[k], cols]
        out += (left * a)[:, None] * rgb[order[k], cols]
        left *= 1 - a
    opaque = np.where(alpha > 0.5, depth, np.inf)
    front = np.argmin(opaque, axis=0)
    front_depth = opaque[front, cols]
    solid = np.where(alpha > 0.99, depth, np.inf).min(axis=0)
    with np.errstate(invalid="ignore"):
        point = centre + front_depth[:, None] * d
    return {"rgb": out, "layer": np.array([i for i, _ in layers])[front], "depth": front_depth,
            "point": point, "known": (solid < unknown) & (left < 0.01)}


def fit_view(scene, which, view, shape):
    """The view zoomed about its centre just enough that every pixel of the frame sees a
    known surface: a rectangular picture with no empty border."""
    h, w = shape
    ys, xs = np.mgrid[0:h - 1:48j, 0:w - 1:64j]
    grid = np.stack([xs.ravel(), ys.ravel()], -1)
    centre = np.array([(w - 1) / 2, (h - 1) / 2])

    def known(keep):
        return cast(scene, which, view, shape, centre + (grid - centre) * keep)["known"].all()

    if known(1.0):
        return view
    lo, hi = 0.3, 1.0
    if not known(lo):
        raise ValueError("view %s sees past the scene" % (view,))
    for _ in range(10):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if known(mid) else (lo, mid)
    return (view[0] / (lo * 0.98),) + tuple(view[1:])


def render(scene, which, view, shape, supersample=2):
    """Linear light of a view, each pixel the mean of supersample x supersample rays."""
    h, w = shape
    ys, xs = np.mgrid[0:h * supersample, 0:w * supersample]
    xy = (np.stack([xs.ravel(), ys.ravel()], -1) + 0.5) / supersample - 0.5
    out = np.concatenate([cast(scene, which, view, shape, part)["rgb"]
                          for part in np.array_split(xy, max(1, len(xy) // 200000))])
    return out.reshape(h, supersample, w, supersample, 3).mean(axis=(1, 3))


def shared_share(scene, views, shapes, step=4):
    """Share of the shot's pixels whose scene point the reference also shows: projected
    into the reference's frame, and the reference's front surface there is that point."""
    h, w = shapes[0]
    ys, xs = np.mgrid[step / 2:h:step, step / 2:w:step]
    a = cast(scene, "A", views[0], shapes[0], np.stack([xs.ravel(), ys.ravel()], -1))
    xy, z = project(views[1], shapes[1], a["point"])
    bh, bw = shapes[1]
    inside = (xy[:, 0] >= 0) & (xy[:, 0] <= bw - 1) & (xy[:, 1] >= 0) & (xy[:, 1] <= bh - 1)
    b = cast(scene, "B", views[1], shapes[1], np.where(inside[:, None], xy, 0))
    same = (b["layer"] == a["layer"]) & (np.abs(b["depth"] - z) < 1e-3 * np.abs(z))
    return float(np.mean(inside & same))


def soft(distance):
    """Coverage of a pixel from its signed distance (pixels) to a shape's edge."""
    return np.clip(0.5 - distance, 0, 1)


def value_noise(rng, u, v, size=64):
    """Smooth random field (about 0 +- 1) at coordinates u, v in cells, repeating every size."""
    return scipy.ndimage.map_coordinates(rng.normal(0, 1, (size, size)), [v, u], order=3, mode="grid-wrap")


def thing(kind, size, rng):
    """A foreground object about `size` pixels tall: display RGB and alpha. Kinds: post
    (a pole with a sign), ball, tree, or card:<still> (a print of that still)."""
    s = float(size)
    h, w = int(s) + 6, int(s * {"post": 0.6, "tree": 0.8}.get(kind, 1.0)) + 6
    y, x = np.mgrid[0:h, 0:w] - np.array([h / 2, w / 2])[:, None, None]
    rgb = np.zeros((h, w, 3))
    if kind == "post":
        pole = np.maximum(np.abs(x) - 0.035 * s, np.abs(y - 0.12 * s) - 0.38 * s)
        sign = np.maximum(np.abs(x) - 0.25 * s, np.abs(y + 0.3 * s) - 0.18 * s)
        border = np.maximum(np.abs(x) - 0.22 * s, np.abs(y + 0.3 * s) - 0.15 * s) > 0
        shade = 0.6 + 0.4 * np.cos(np.clip(x / (0.035 * s), -1.5, 1.5))
        rgb[:] = np.where((pole < 0)[..., None], (np.array([0.55, 0.56, 0.58]) * shade[..., None]), 0)
        paint = rng.choice([[0.1, 0.3, 0.65], [0.75, 0.12, 0.1], [0.1, 0.45, 0.2]])
        rgb[sign < 0.5] = np.where(border[sign < 0.5, None], [0.92, 0.92, 0.9], paint)
        alpha = soft(np.minimum(pole, sign))
    elif kind == "ball":
        r = np.hypot(x, y) / (0.48 * s)
        light = np.clip(np.sqrt(np.clip(1 - r ** 2, 0, 1)) * 0.8 - 0.35 * x / s - 0.35 * y / s, 0.05, 1)
        rgb[:] = np.array(rng.choice([[0.85, 0.25, 0.1], [0.2, 0.5, 0.85], [0.9, 0.8, 0.2]])) * light[..., None]
        rgb += 0.6 * np.exp(-((x + 0.15 * s) ** 2 + (y + 0.15 * s) ** 2) / (0.004 * s * s))[..., None]
        alpha = soft((r - 1) * 0.48 * s)
    elif kind == "tree":
        trunk = np.maximum(np.abs(x) - 0.03 * s, np.abs(y - 0.3 * s) - 0.2 * s)
        crown = np.full(x.shape, np.inf)
        for _ in range(7):
            cx, cy, rr = rng.normal(0, 0.07 * s), rng.uniform(-0.3, 0.0) * s, rng.uniform(0.1, 0.17) * s
            crown = np.minimum(crown, np.hypot(x - cx, (y - cy) * 0.9) - rr)
        leaves = 0.75 + 0.25 * value_noise(rng, x / (0.03 * s) + 32, y / (0.03 * s) + 32)
        base = np.array(rng.choice([[0.16, 0.33, 0.1], [0.25, 0.38, 0.12], [0.55, 0.35, 0.1]]))
        rgb[:] = base * (leaves - 0.25 * np.clip((x + y) / (0.4 * s), -1, 1))[..., None]
        rgb[(crown > 0) & (trunk < 0.5)] = [0.3, 0.2, 0.12]
        alpha = soft(np.minimum(trunk, crown))
    else:
        still = fit_long(picture(kind.split(":")[1]), s)
        ph, pw = still.shape[:2]
        h, w = ph + 6 + int(0.08 * s), pw + 6 + int(0.08 * s)
        y, x = np.mgrid[0:h, 0:w] - np.array([h / 2, w / 2])[:, None, None]
        rgb = np.full((h, w, 3), 0.93)
        oy, ox = (h - ph) // 2, (w - pw) // 2
        rgb[oy:oy + ph, ox:ox + pw] = still
        alpha = soft(np.maximum(np.abs(x) - w / 2 + 3, np.abs(y) - h / 2 + 3))
    return np.clip(rgb, 0, 1), alpha


def stand(scene, kind, x, y, size, depth, views="AB", seed=0):
    """An object at canonical position (x, y) (fractions of the frame, its centre),
    size a fraction of the frame width, on a plane facing the camera at `depth`."""
    th, tw = scene["size"]
    rgb, alpha = thing(kind, size * tw, np.random.default_rng(seed))
    origin = (x * tw - rgb.shape[1] / 2, y * th - rgb.shape[0] / 2)
    return plane(srgb_decode(rgb), alpha, (0, 0, 1), depth, origin, plate=False, views=views)


def still_scene(name, fold=None):
    """A still on a wall ten units away; with fold, the part below that height (a
    fraction of the frame) lies on a floor that meets the wall there instead."""
    image = getattr(skimage.data, name)()[..., :3].astype(np.float64) / 255.0
    image = srgb_decode(fit_long(image, 1080))
    th, tw = image.shape[:2]
    rows = np.arange(th)[:, None] * np.ones((1, tw))
    if fold is None:
        return {"size": (th, tw), "layers": [plane(image, np.ones((th, tw)), (0, 0, 1), 10)]}
    line = fold * th
    height = 10 * (line - (th - 1) / 2) / tw
    wall = plane(image, (rows < line + 3).astype(float), (0, 0, 1), 10)
    floor = plane(image, (rows > line - 3).astype(float), (0, 1, 0), height)
    return {"size": (th, tw), "layers": [wall, floor]}


LANDSCAPE_PALETTES = [  # sky top, sky at the horizon, far hills, ground, second ground, sun
    ([.25, .45, .85], [.75, .85, .95], [.38, .48, .58], [.32, .45, .14], [.5, .42, .2], [1.0, .96, .85]),  # day
    ([.3, .35, .65], [1.0, .72, .42], [.48, .36, .42], [.45, .38, .12], [.62, .44, .2], [1.0, .8, .5]),  # evening
    ([.52, .56, .62], [.82, .82, .8], [.45, .48, .5], [.42, .33, .15], [.24, .3, .12], [.95, .93, .88]),  # overcast
]


def landscape(seed):
    """A landscape seen by an eye 1.5 units above flat ground: sky, sun and two ranges of
    hills on a plate 120 units away, the ground (noise, stones and flowers painted in
    ground coordinates, so texture shrinks with distance, hazier far off), and trees and
    a rock standing on the ground between 4.5 and 40 units away. The plates reach past
    the canonical frame, so views may turn and move well away from it."""
    rng = np.random.default_rng(100 + seed)
    top, horizon, hills, ground, ground2, sun = [np.array(c) for c in LANDSCAPE_PALETTES[seed % 3]]
    th, tw, eye, far, margin = 960, 1440, 1.5, 120.0, 480
    cy = (th - 1) / 2
    y, x = np.mgrid[-margin:th, -margin:tw + margin].astype(float)
    t = np.clip(y / (cy + 40), 0, 1)[..., None]
    sky = top * (1 - t) + horizon * t
    clouds = np.clip(value_noise(rng, x / 90, y / 30) - 0.6, 0, 1)[..., None]
    sky = sky * (1 - 0.6 * clouds) + 0.6 * clouds * np.array([0.97, 0.96, 0.95])
    glow = np.exp(-((x - rng.uniform(0.15, 0.85) * tw) ** 2 + (y - rng.uniform(0.15, 0.35) * th) ** 2) / 2500.0)
    sky = sky * (1 - glow[..., None]) + glow[..., None] * sun
    for rise, green in ((1.0, 0.0), (0.5, 0.35)):  # the far range, then a nearer, greener one
        ridge = cy - rise * (60 + 45 * value_noise(rng, x[0] / 160, np.full(x.shape[1], seed * 7.0)))
        colour = hills * (1 - green) + green * ground * 0.7
        colour = colour * (0.9 + 0.12 * value_noise(rng, x / 12, y / 12)[..., None])
        sky = np.where((y > ridge)[..., None], horizon * 0.25 * rise + colour * (1 - 0.25 * rise), sky)
    layers = [plane(srgb_decode(np.clip(sky, 0, 1)), np.ones(x.shape), (0, 0, 1), far, (-margin, -margin))]
    # The ground, from just behind the hills' foot to well in front of the canonical frame.
    start = int(cy + tw * eye / far) - 4
    gy, gx = np.mgrid[start:th + margin, -margin:tw + margin].astype(float)
    z = tw * eye / (gy - cy)
    gx = (gx - (tw - 1) / 2) * z / tw
    mix = np.clip(0.5 + 0.6 * value_noise(rng, gx / 9, z / 9), 0, 1)[..., None]
    field = ground * (1 - mix) + ground2 * mix
    grain = 0.15 * value_noise(rng, gx / 0.8, z / 0.8) + 0.08 * value_noise(rng, gx / 0.12, z / 0.12)
    field = field * (0.8 + grain)[..., None]
    for _ in range(200):
        px, pz, r = rng.uniform(-30, 30), rng.uniform(2.5, 70), rng.uniform(0.08, 0.4)
        # Only the rows between the stone's far and near edge.
        rows = cy + tw * eye / np.array([pz + r, max(pz - r, 1.0)]) - start + [-1, 2]
        rows = slice(*np.clip(rows, 0, len(z)).astype(int))
        spot = (gx[rows] - px) ** 2 + (z[rows] - pz) ** 2 < r * r
        paint = rng.choice([[0.55, 0.55, 0.52], [0.95, 0.85, 0.2], [0.8, 0.2, 0.2], [0.95, 0.95, 0.95]])
        field[rows][spot] = paint * rng.uniform(0.7, 1.0)
    haze = (1 - np.exp(-z / 80))[..., None]
    field = field * (1 - haze) + horizon * 0.8 * haze
    layers.append(plane(srgb_decode(np.clip(field, 0, 1)), np.ones(z.shape), (0, 1, 0), eye, (-margin, start)))
    scene = {"size": (th, tw), "layers": layers}
    for i in range(5):
        depth, height = rng.uniform(9, 40) if i else 7.0, rng.uniform(4, 7)
        foot = (cy + tw * eye / depth) / th
        size = height / depth
        scene["layers"].append(stand(scene, "tree", 0.5 + rng.uniform(-0.42, 0.42), foot - 0.5 * size * tw / th,
                                     size, depth, seed=seed * 10 + i))
    rock = (cy + tw * eye / 4.5 - 0.024 * tw) / th  # a ball 0.05 wide resting on the ground 4.5 units away
    scene["layers"].append(stand(scene, "ball", 0.5 + rng.uniform(-0.3, 0.3), rock, 0.05, 4.5, seed=seed))
    return scene


def scene(name, cache={}):
    """landscape<seed>, a still of scikit-image's data, or "<still>, folded" (FOLDS)."""
    if name not in cache:
        if name.startswith("landscape"):
            cache[name] = landscape(int(name[len("landscape"):]))
        else:
            still, _, folded = name.partition(", ")
            cache[name] = still_scene(still, FOLDS[still] if folded else None)
    return cache[name]


FOLDS = {"coffee": 0.62, "rocket": 0.86}  # the table and the launch pad lie on the floor

# Cameras: what each makes of the scene's linear light. The shot's is a plain sRGB
# camera; the reference may come from a second one with its own sensor mix (linear,
# rows summing to 1), tone curve, noise (standard deviation at linear 1; shot noise grows
# with the signal), JPEG quality (0: none) and vignetting (light lost in the corners).
TONE_CURVES = {
    "sRGB": srgb_encode,
    "film": lambda x: (lambda s: s - 0.045 * np.sin(2 * np.pi * s))(srgb_encode(x)),  # steeper mid-tones
    "bright": lambda x: srgb_encode(1.3 * x / (1 + 0.3 * x)),  # lifted mid-tones, rolled-off highlights
}
CAMERAS = {
    "one camera": None,
    "mix + film curve": ([[0.90, 0.12, -0.02], [0.06, 0.87, 0.07], [0.01, 0.13, 0.86]], "film", 0, 0, 0),
    "noise + JPEG 75": (np.eye(3), "sRGB", 0.02, 75, 0),
    "mix + vignette": ([[0.93, 0.05, 0.02], [0.04, 0.90, 0.06], [0.0, 0.08, 0.92]], "sRGB", 0, 0, 0.35),
    "phone": ([[0.88, 0.14, -0.02], [0.05, 0.90, 0.05], [0.02, 0.10, 0.88]], "bright", 0.012, 85, 0.25),
    "old camera": ([[0.86, 0.10, 0.04], [0.08, 0.84, 0.08], [0.05, 0.10, 0.85]], "film", 0.02, 70, 0.3),
}


def photograph(lin, camera, rng, clean=False):
    """Display code values a camera records from linear light. clean leaves out what it
    adds to each frame rather than to colour (vignetting, noise, compression)."""
    if camera is None:
        return srgb_encode(lin)
    mix, curve, noise, quality, vignette = camera
    if vignette and not clean:
        h, w = lin.shape[:2]
        y, x = np.mgrid[0:h, 0:w]
        lin = lin * (1 - vignette * ((x - w / 2) ** 2 + (y - h / 2) ** 2) / ((w / 2) ** 2 + (h / 2) ** 2))[..., None]
    lin = lin @ np.asarray(mix, float).T
    if noise and not clean:
        lin = lin + rng.normal(0, 1, lin.shape) * noise * np.sqrt(np.maximum(lin, 0) + 0.01)
    out = np.clip(TONE_CURVES[curve](np.maximum(lin, 0)), 0, 1)
    if quality and not clean:
        data = io.BytesIO()
        Image.fromarray(np.round(out * 255).astype(np.uint8)).save(data, "JPEG", quality=quality)
        out = np.asarray(Image.open(data), dtype=np.float64) / 255.0
    return out


def orbit(zoom, yaw, pitch, roll, distance=10.0):
    """A view from another angle: turned, and moved so that it still looks at the point
    `distance` ahead of the canonical camera (the middle of a still's wall)."""
    centre = np.array([0, 0, distance]) - distance * rotation(yaw, pitch, roll)[:, 2]
    return (zoom, yaw, pitch, roll) + tuple(centre)


# Where the shot (A) and the reference (B) are taken from: a view each (zoom, yaw,
# pitch, roll, x, y, z; see rays) and objects (kind, x, y, size, depth, the views they
# are in; see stand). Turning alone maps every plane by one homography; moving gives
# parallax between planes at different depths; an object in one view occludes.
GEOMETRIES = {
    "orbit 18": (orbit(1.15, -4, 0, 0), orbit(1.15, 14, -6, 3), []),
    "turn 15, zoom 1.7x": ((1.1, 0, 0, 0, 0, 0, 0), (1.9, 3, 2, 15, 0, 0, 0), []),
    "turn -10, zoom 0.55x": ((2.0, 2, 1, 0, 0, 0, 0), (1.1, -3, 0, -10, 0, 0, 0), []),
    "move (ground parallax)": ((1.15, 0, 0, 0, -0.4, 0, 0), (1.15, -4, 0, 0, 0.5, -0.1, 0.6), []),
    "move, ball in front": ((1.15, 0, 0, 0, -0.5, 0, 0), (1.2, -3, 0, 0, 0.7, 0, 0),
                            [("ball", 0.35, 0.62, 0.22, 4.0, "AB")]),
    "post in the shot": ((1.15, 0, 0, 0, 0, 0, 0), (1.25, 6, 3, 0, 0.3, 0, 0), [("post", 0.6, 0.55, 0.5, 5.0, "A")]),
    "orbit 13, print in the reference": (orbit(1.2, -5, 2, 0), orbit(1.2, 8, -3, 5),
                                         [("card:coffee", 0.3, 0.6, 0.3, 6.0, "B")]),
    "pan 30": ((1.2, -15, 0, 0, 0, 0, 0), (1.2, 15, 0, 2, 0, 0, 0), []),
    "zoom 1.5x, move, ball in front": ((1.15, 2, 0, 0, 0.3, 0, 0), (1.7, -4, 2, -6, -0.4, 0, 0.3),
                                       [("ball", 0.6, 0.7, 0.2, 3.5, "AB")]),
    # Only in report cases.
    "orbit 25, post in the reference": (orbit(1.1, -3, 0, 0), orbit(1.3, 22, 8, -4),
                                        [("post", 0.45, 0.5, 0.45, 5.0, "B")]),
    "turn 20, zoom 2x": ((1.1, 0, 0, 0, 0, 0, 0), (2.2, -2, 3, -20, 0, 0, 0), []),
    "move and turn, print in front": ((1.2, 3, 0, 4, 0.4, 0, 0), (1.25, -5, 2, -8, -0.5, -0.1, 0.4),
                                      [("card:astronaut", 0.7, 0.55, 0.25, 4.5, "AB")]),
    "zoom 0.5x, orbit 10": (orbit(2.2, 0, 0, 0), orbit(1.1, 8, -6, 0), []),
}

# Realistic same-scene cases: (scene, geometry, reference's camera, look, tag).
REALISTIC = [
    ("astronaut", "orbit 18", "one camera", "one stop up", "tune"),
    ("astronaut", "post in the shot", "mix + film curve", "teal/orange", "tune"),
    ("astronaut", "turn -10, zoom 0.55x", "one camera", "fade", "tune"),
    ("coffee", "orbit 18", "mix + film curve", "warm balance", "tune"),
    ("coffee", "turn 15, zoom 1.7x", "one camera", "fade", "tune"),
    ("coffee, folded", "move (ground parallax)", "mix + vignette", "contrast", "tune"),
    ("chelsea", "move, ball in front", "one camera", "cool balance", "tune"),
    ("chelsea", "turn -10, zoom 0.55x", "noise + JPEG 75", "contrast", "tune"),
    ("chelsea", "orbit 13, print in the reference", "phone", "one stop down", "tune"),
    ("landscape1", "move (ground parallax)", "one camera", "one stop down", "tune"),
    ("landscape1", "zoom 1.5x, move, ball in front", "phone", "teal/orange", "tune"),
    ("landscape1", "turn 15, zoom 1.7x", "noise + JPEG 75", "cool balance", "tune"),
    ("landscape2", "orbit 18", "mix + film curve", "one stop up", "tune"),
    ("landscape2", "post in the shot", "one camera", "warm balance", "tune"),
    ("landscape2", "pan 30", "noise + JPEG 75", "contrast", "tune"),
    ("rocket, folded", "move and turn, print in front", "old camera", "bleach bypass", "report"),
    ("rocket", "orbit 25, post in the reference", "one camera", "cross-process", "report"),
    ("immunohistochemistry", "turn 20, zoom 2x", "old camera", "tint green", "report"),
    ("retina", "zoom 0.5x, orbit 10", "one camera", "warm +0.5 stop", "report"),
    # These two were report cases until their failures were studied; they are tuned on now.
    ("hubble_deep_field", "turn 20, zoom 2x", "old camera", "exposure up", "tune"),
    ("landscape3", "move and turn, print in front", "old camera", "cross-process", "report"),
    ("landscape3", "orbit 25, post in the reference", "one camera", "cool -0.5 stop", "tune"),
    # Added in their place, and only ever reported.
    ("landscape5", "orbit 25, post in the reference", "mix + vignette", "one stop down", "report"),
    # Studied after its failure (the distribution transfer's bounds were halved for it),
    # so tuned on now.
    ("astronaut", "pan 30", "old camera", "warm balance", "tune"),
    ("landscape6", "zoom 1.5x, move, ball in front", "old camera", "bleach bypass", "report"),
    # Added in its place, and only ever reported.
    ("coffee", "pan 30", "phone", "cool -0.5 stop", "report"),
]


def two_views(scene_name, geometry, camera, look, seed):
    """Shot camA(viewA), reference look(camB(viewB)), target look(camB(viewA)) (camB's
    colour alone), the share of the shot the reference shows, and the two views."""
    base = scene(scene_name)
    view_a, view_b, objects = GEOMETRIES[geometry]
    layers = [stand(base, kind, x, y, size, depth, views, seed=seed + i)
              for i, (kind, x, y, size, depth, views) in enumerate(objects)]
    setting = dict(base, layers=base["layers"] + layers)
    th, tw = setting["size"]
    scale = min(720, max(th, tw)) / float(max(th, tw))
    shape = (int(round(th * scale)), int(round(tw * scale)))
    views = (fit_view(setting, "A", view_a, shape), fit_view(setting, "B", view_b, shape))
    lin_a, lin_b = render(setting, "A", views[0], shape), render(setting, "B", views[1], shape)
    rng = np.random.default_rng(seed)
    shot = photograph(lin_a, None, rng)
    reference = LOOKS[look](photograph(lin_b, CAMERAS[camera], rng))
    target = LOOKS[look](photograph(lin_a, CAMERAS[camera], rng, clean=True))
    return shot, reference, target, shared_share(setting, views, (shape, shape)), views


def picture(name, cache={}):
    """A still by name; landscape<seed> is that scene's canonical view, and a :left or
    :right suffix keeps that half."""
    if name not in cache:
        base, _, half = name.partition(":")
        if base.startswith("synthetic"):
            image = synthetic(int(base[-1]))
        elif base.startswith("landscape"):
            image = srgb_encode(render(scene(base), "A", (1, 0, 0, 0, 0, 0, 0), (480, 720)))
        else:
            image = sample(base)
        cache[name] = crop(image, *{"left": LHALF, "right": RHALF}[half]) if half else image
    return cache[name]


def save(path, rgb):
    skimage.io.imsave(path, np.round(np.clip(rgb, 0, 1) * 255).astype(np.uint8), check_contrast=False)


def load(path):
    return skimage.io.imread(path)[..., :3].astype(np.float64) / 255.0


def reinhard(shot, reference):
    s, r = oklab(shot).reshape(-1, 3), oklab(reference).reshape(-1, 3)
    out = (s - s.mean(0)) / (s.std(0) + 1e-6) * r.std(0) + r.mean(0)
    return np.clip(oklab_to_rgb(out.reshape(shot.shape)), 0, 1)


def sqrtm_psd(m):
    w, v = np.linalg.eigh(m)
    return (v * np.sqrt(np.maximum(w, 0))) @ v.T


def linear_mk(shot, reference):
    """The Monge-Kantorovich linear map between the two Oklab distributions."""
    s, r = oklab(shot).reshape(-1, 3), oklab(reference).reshape(-1, 3)
    cs, cr = np.cov(s.T) + 1e-8 * np.eye(3), np.cov(r.T) + 1e-8 * np.eye(3)
    hs = sqrtm_psd(cs)
    hsi = np.linalg.inv(hs)
    t = hsi @ sqrtm_psd(hs @ cr @ hs) @ hsi
    out = (s - s.mean(0)) @ t.T + r.mean(0)
    return np.clip(oklab_to_rgb(out.reshape(shot.shape)), 0, 1)


def scores(result, target):
    de = skimage.color.deltaE_ciede2000(skimage.color.rgb2lab(result), skimage.color.rgb2lab(target))
    ok = np.linalg.norm(oklab(result) - oklab(target), axis=-1)
    return float(de.mean()), float(ok.mean())


def run_method(mv_run, index, shot_path, ref_path, out_path):
    done = subprocess.run(mv_run + ["--force", "--set", "inputEncoding=Photo / sRGB",
                           "--set", "referenceEncoding=Photo / sRGB", "--set", "outputEncoding=sRGB",
                           "--set", "matchMethod=%d" % index, "--reference", ref_path, shot_path, out_path],
                          check=True, stdout=subprocess.PIPE, text=True)
    status = [line for line in done.stdout.splitlines() if line.startswith("match:")]
    return load(out_path), status[0][len("match: "):] if status else ""


def run_case(args, work, label, shot, reference, target, tag):
    shot_path, ref_path = os.path.join(work, "shot.png"), os.path.join(work, "reference.png")
    save(shot_path, shot)
    save(ref_path, reference)
    shot, reference = load(shot_path), load(ref_path)
    images = [shot, reference, target, shot, reinhard(shot, reference), linear_mk(shot, reference)]
    statuses = []
    for index, _ in METHODS:
        out, status = run_method(args.mv_run, index, shot_path, ref_path, os.path.join(work, "matched.png"))
        images.append(out)
        statuses.append(status)
    results = [scores(im, target) for im in images[3:]]
    return {"label": label, "tag": tag, "images": images, "de": [r[0] for r in results],
            "ok": [r[1] for r in results], "auto": statuses[-1] if METHODS[-1][1] == "Auto" else ""}


def table(title, rows, key, columns):
    lines = ["%s\n" % title, "| case | set | " + " | ".join(columns) + " |", "|---|---|" + "---:|" * len(columns)]
    for row in rows:
        lines.append("| %s | %s | " % (row["label"], row["tag"]) + " | ".join("%.3f" % v for v in row[key]) + " |")
    for tag in ("tune", "report", None):
        subset = [row for row in rows if tag is None or row["tag"] == tag]
        if subset:
            means = np.mean([row[key] for row in subset], axis=0)
            lines.append("| **mean%s** | | " % ("" if tag is None else " (%s)" % tag)
                         + " | ".join("%.3f" % v for v in means) + " |")
    return "\n".join(lines) + "\n"


def contact_sheet(rows, path, thumb):
    cells = []
    for row in rows:
        line = []
        for im in row["images"]:
            scale = float(thumb) / max(im.shape[:2])
            small = np.clip(skimage.transform.rescale(im, scale, channel_axis=-1, anti_aliasing=True), 0, 1)
            canvas = np.ones((thumb, thumb, 3)) * 0.12
            h, w = small.shape[:2]
            canvas[(thumb - h) // 2:(thumb - h) // 2 + h, (thumb - w) // 2:(thumb - w) // 2 + w] = small
            line.append(np.pad(canvas, ((2, 2), (2, 2), (0, 0)), constant_values=0.05))
        cells.append(np.concatenate(line, axis=1))
    save(path, np.concatenate(cells, axis=0))


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mv-run", default=os.path.join(here, "build", "runner", "mv-run"))
    parser.add_argument("--out", default=os.path.join(here, "out", "match_quality"),
                        help="folder for contact.png and index.html")
    parser.add_argument("--set", choices=["same", "unrelated", "realistic", "both", "all"], default="all",
                        help="both: same scene and unrelated stills; all: those and realistic same scene")
    parser.add_argument("--methods", help="comma-separated method names to run (default: all)")
    parser.add_argument("--cases", help="run only the cases whose label contains this text")
    args = parser.parse_args()
    if args.methods:
        wanted = args.methods.split(",")
        METHODS[:] = [m for m in METHODS if m[1] in wanted]
    if not os.access(args.mv_run, os.X_OK):
        sys.exit("mv-run not found at %s: build first (tools/test.sh or tools/example.sh)" % args.mv_run)

    columns = BASELINES + [name for _, name in METHODS]
    work = tempfile.mkdtemp(prefix="mv_quality_")
    same, unrelated, realistic = [], [], []
    wanted = lambda label: not args.cases or args.cases in label
    try:
        # Run copies of mv-run and of the bundle built beside it, taken now: a rebuild
        # during the run then neither fails a call nor mixes two builds in one report.
        bundle = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.mv_run))),
                              "MorvaneWorkspace.ofx.bundle")
        args.mv_run = [shutil.copy2(args.mv_run, work)]
        if os.path.isdir(bundle):
            args.mv_run += ["--bundle", shutil.copytree(bundle, os.path.join(work, os.path.basename(bundle)))]
        if args.set in ("same", "both", "all"):
            for name, shot_crop, ref_crop, look, tag in SAME_SCENE:
                apart = shot_crop in (LHALF, RHALF, THALF, BHALF)
                label = "%s %s, %s" % (name, "apart" if apart else "overlap", look)
                if not wanted(label):
                    continue
                image = picture(name)
                shot, ref = crop(image, *shot_crop), crop(image, *ref_crop)
                same.append(run_case(args, work, label, shot, LOOKS[look](ref), LOOKS[look](shot), tag))
                same[-1]["apart"] = apart
        if args.set in ("unrelated", "both", "all"):
            for a_name, b_name, look, tag in UNRELATED:
                label = "%s -> %s, %s" % (a_name, b_name, look)
                if not wanted(label):
                    continue
                a, b = picture(a_name), picture(b_name)
                unrelated.append(run_case(args, work, label, a, LOOKS[look](b), LOOKS[look](a), tag))
        if args.set in ("realistic", "all"):
            for number, (name, geometry, camera, look, tag) in enumerate(REALISTIC):
                label = "%s, %s, %s, %s" % (name, geometry, camera, look)
                if not wanted(label):
                    continue
                shot, ref, target, share, views = two_views(name, geometry, camera, look, 1000 + number)
                realistic.append(run_case(args, work, "%s (%d %% shared)" % (label, round(100 * share)), shot, ref,
                                          target, tag))
                realistic[-1].update(case=(name, geometry, camera, look), shared=share, zoom=views[1][0] / views[0][0])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    report = []
    if realistic:
        # Shared: the share of the shot the reference shows; zoom: the reference's against the shot's.
        lines = ["Realistic same scene: the cases\n",
                 "| scene | geometry | reference's camera | look | set | shared | zoom |",
                 "|---|---|---|---|---|---:|---:|"]
        lines += ["| %s | %s | %s | %s | %s | %d %% | %.2fx |" % (row["case"] + (row["tag"], round(100 * row["shared"]),
                                                                  row["zoom"])) for row in realistic]
        report.append("\n".join(lines) + "\n")
    for title, rows in (("Same scene", same), ("Unrelated stills", unrelated), ("Realistic same scene", realistic)):
        if not rows:
            continue
        report.append(table("%s: mean CIEDE2000 to the target (lower is better)" % title, rows, "de", columns))
        report.append(table("%s: mean Oklab distance to the target" % title, rows, "ok", columns))
        auto_shot = sum("shot match" in row["auto"] for row in rows)
        line = "%s: Auto chose Shot Match on %d of %d cases" % (title, auto_shot, len(rows))
        if rows is realistic:
            overlapping = [row for row in rows if row["shared"] >= 0.3]
            line += "; on %d of %d cases that share at least 30 %% of the picture" % (
                sum("shot match" in row["auto"] for row in overlapping), len(overlapping))
        report.append(line + ".")
        if "Shot" in columns:
            de = np.array([row["de"] for row in rows])
            fit, nothing, transfer = (de[:, columns.index(c)] for c in ("Shot", "nothing", "Reinhard"))
            report.append("%s: Shot Match's mean CIEDE2000 is %.2f times Reinhard's; Shot Match is worse than nothing "
                          "on %d of %d cases." % (title, fit.mean() / transfer.mean(), np.sum(fit > nothing),
                                                  len(rows)))
        report.append("")
    text = "\n".join(report)
    print(text)

    os.makedirs(args.out, exist_ok=True)
    rows = same + unrelated + realistic
    if not rows:
        sys.exit("no case matches --cases %s" % args.cases)
    thumb = 150
    contact_sheet(rows, os.path.join(args.out, "contact.png"), thumb)
    heads = ["shot", "reference", "target"] + columns
    cell = thumb + 4
    with open(os.path.join(args.out, "index.html"), "w") as f:
        f.write("<!doctype html><meta charset=utf-8><title>Match quality</title>\n"
                "<style>body{font:13px sans-serif;background:#222;color:#ddd}th,td{padding:2px 4px;"
                "vertical-align:middle}th{font-weight:normal;color:#aaa;width:%dpx}"
                ".strip{width:%dpx;height:%dpx;background:url(contact.png) no-repeat}</style>\n"
                "<h1>Match Reference quality</h1>\n" % (cell - 8, cell * len(heads), cell))
        # One row of the sheet per case, with its name and each column's CIEDE2000.
        f.write("<table><tr><th>case</th><td><table><tr>%s</tr></table></td></tr>\n"
                % "".join("<th>%s</th>" % html.escape(h) for h in heads))
        for i, row in enumerate(rows):
            de = "".join("<th></th>" for _ in range(3)) + "".join("<th>%.2f</th>" % v for v in row["de"])
            f.write("<tr><td>%s (%s)</td><td><div class=strip style=\"background-position:0 -%dpx\"></div>"
                    "<table><tr>%s</tr></table></td></tr>\n"
                    % (html.escape(row["label"]), row["tag"], i * cell, de))
        f.write("</table>\n<pre>%s</pre>\n" % html.escape(text))
    print("Contact sheet: %s" % os.path.join(args.out, "index.html"))


if __name__ == "__main__":
    main()
