#!/usr/bin/python3
"""How close each Match Reference method brings a shot to a known grade.

Run with Debian's interpreter (numpy and scikit-image) after a build:

    /usr/bin/python3 tools/match_quality.py [--mv-run build/runner/mv-run] [--out out/match_quality]

Ground truth: a look g is applied to a reference picture B and the shot A is matched
to g(B); the perfect result is g(A). Two case sets:

- Same scene: A and B are two parts of one picture (crops, some at a different
  scale). Most overlap; a quarter or more share no pixel at all (left half against
  right half, sky against ground). Looks: exposure up and down, warm and cool white
  balance, contrast, tint, fade, cross-process, teal/orange, bleach bypass.
- Unrelated stills: A and B are different photographs (borrowing a look).

Each case is tagged "tune" (the cases the Shot Match fit was tuned on) or "report"
(cases only ever reported: other stills, other crops and other looks).

Every method of the effect runs through mv-run (Photo / sRGB in and out, nothing
else changed; the press sets the match controls as it does in a host). Scores: mean
CIEDE2000 (CIE Lab, D65) and mean Oklab distance between the matched shot and the
target, beside three baselines computed here: doing nothing (the shot itself), a
whole-image mean / standard-deviation transfer in Oklab (Reinhard et al. 2001) and the
linear Monge-Kantorovich transfer in Oklab (Pitie and Kokaram 2007).

The run writes a contact sheet into --out: contact.png (for each case: shot,
reference, target, the baselines and every method side by side) and index.html, which
shows it with the tables. Scratch images go to a temporary folder that is removed at
the end; nothing is written to the source tree unless --out points there.

Stills (scikit-image's sample data): coffee (CC0, Rachel Michetti), chelsea (CC0,
Stefan van der Walt), astronaut (public domain, NASA), rocket (public domain,
SpaceX), immunohistochemistry (public domain), retina (CC0), plus two synthetic
scenes drawn here.
"""
import argparse
import html
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import skimage.color
import skimage.data
import skimage.io
import skimage.transform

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
]


def picture(name, cache={}):
    if name not in cache:
        cache[name] = synthetic(int(name[-1])) if name.startswith("synthetic") else sample(name)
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
    done = subprocess.run([mv_run, "--force", "--set", "inputEncoding=Photo / sRGB",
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
    parser.add_argument("--set", choices=["same", "unrelated", "both"], default="both")
    parser.add_argument("--methods", help="comma-separated method names to run (default: all)")
    args = parser.parse_args()
    if args.methods:
        wanted = args.methods.split(",")
        METHODS[:] = [m for m in METHODS if m[1] in wanted]
    if not os.access(args.mv_run, os.X_OK):
        sys.exit("mv-run not found at %s: build first (tools/test.sh or tools/example.sh)" % args.mv_run)

    columns = BASELINES + [name for _, name in METHODS]
    work = tempfile.mkdtemp(prefix="mv_quality_")
    same, unrelated = [], []
    try:
        if args.set in ("same", "both"):
            for name, shot_crop, ref_crop, look, tag in SAME_SCENE:
                image = picture(name)
                shot, ref = crop(image, *shot_crop), crop(image, *ref_crop)
                apart = shot_crop in (LHALF, RHALF, THALF, BHALF)
                label = "%s %s, %s" % (name, "apart" if apart else "overlap", look)
                same.append(run_case(args, work, label, shot, LOOKS[look](ref), LOOKS[look](shot), tag))
                same[-1]["apart"] = apart
        if args.set in ("unrelated", "both"):
            for a_name, b_name, look, tag in UNRELATED:
                a, b = picture(a_name), picture(b_name)
                unrelated.append(run_case(args, work, "%s -> %s, %s" % (a_name, b_name, look), a,
                                          LOOKS[look](b), LOOKS[look](a), tag))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    report = []
    for title, rows in (("Same scene", same), ("Unrelated stills", unrelated)):
        if not rows:
            continue
        report.append(table("%s: mean CIEDE2000 to the target (lower is better)" % title, rows, "de", columns))
        report.append(table("%s: mean Oklab distance to the target" % title, rows, "ok", columns))
        auto_shot = sum("shot match" in row["auto"] for row in rows)
        report.append("%s: Auto chose Shot Match on %d of %d cases.\n" % (title, auto_shot, len(rows)))
    text = "\n".join(report)
    print(text)

    os.makedirs(args.out, exist_ok=True)
    rows = same + unrelated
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
            scores = "".join("<th></th>" for _ in range(3)) + "".join("<th>%.2f</th>" % v for v in row["de"])
            f.write("<tr><td>%s (%s)</td><td><div class=strip style=\"background-position:0 -%dpx\"></div>"
                    "<table><tr>%s</tr></table></td></tr>\n"
                    % (html.escape(row["label"]), row["tag"], i * cell, scores))
        f.write("</table>\n<pre>%s</pre>\n" % html.escape(text))
    print("Contact sheet: %s" % os.path.join(args.out, "index.html"))


if __name__ == "__main__":
    main()
