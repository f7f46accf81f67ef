#!/usr/bin/python3
"""How close each Match Reference method brings a shot to a known grade.

Run with Debian's interpreter (numpy and scikit-image) after a build:

    /usr/bin/python3 tools/match_quality.py [--mv-run build/runner/mv-run]

For each pair of public-domain / CC0 stills (A, B) and each grade g, the shot is A,
the reference is g(B) and the target is g(A): a perfect match turns A into g(A)
having seen only g(B). Each method of the effect is run through mv-run (Photo / sRGB
in and out, nothing else changed), and the table gives the mean Oklab distance
(Euclidean, L a b) between the matched shot and the target, beside doing nothing
(the shot itself) and beside a plain mean / standard-deviation transfer in CIE Lab
(Reinhard et al. 2001) from the reference to the shot.

Stills (scikit-image's sample data): coffee (CC0, Rachel Michetti), chelsea (CC0,
Stefan van der Walt), astronaut (public domain, NASA), rocket (public domain,
SpaceX), retina (CC0). Every image is generated in a temporary folder that is removed
at the end; nothing is written to the source tree.
"""
import argparse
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

METHODS = [(1, "Classic"), (0, "Region"), (2, "Distribution"), (3, "Scene")]


def srgb_decode(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def srgb_encode(x):
    x = np.clip(x, 0.0, 1.0)
    return np.where(x <= 0.0031308, 12.92 * x, 1.055 * np.power(x, 1 / 2.4) - 0.055)


def oklab(rgb):
    """Oklab of display sRGB code values (H x W x 3, 0..1)."""
    lin = srgb_decode(rgb)
    m1 = np.array([[0.4122214708, 0.5363325363, 0.0514459929],
                   [0.2119034982, 0.6806995451, 0.1073969566],
                   [0.0883024619, 0.2817188376, 0.6299787005]])
    m2 = np.array([[0.2104542553, 0.7936177850, -0.0040720468],
                   [1.9779984951, -2.4285922050, 0.4505937099],
                   [0.0259040371, 0.7827717662, -0.8086757660]])
    return np.cbrt(lin @ m1.T) @ m2.T


# Grades applied in linear light then re-encoded: each is a look a colourist might
# match to.
def warm_contrast(rgb):
    lin = srgb_decode(rgb) * np.array([1.15, 1.0, 0.8])
    return srgb_encode(0.18 * (lin / 0.18) ** 1.25)


def cool_fade(rgb):
    lin = srgb_decode(rgb) * np.array([0.85, 1.0, 1.2])
    return srgb_encode(0.03 + 0.8 * lin)


def teal_orange(rgb):
    lab = skimage.color.rgb2lab(rgb)
    shadow = np.clip((60 - lab[..., 0]) / 60, 0, 1)
    lab[..., 1] += 12 * (1 - shadow) - 10 * shadow
    lab[..., 2] += 18 * (1 - shadow) - 14 * shadow
    return np.clip(skimage.color.lab2rgb(lab), 0, 1)


GRADES = [("warm contrast", warm_contrast), ("cool fade", cool_fade), ("teal/orange", teal_orange)]


def still(name):
    image = getattr(skimage.data, name)()
    if image.ndim == 2:
        image = np.stack([image] * 3, axis=-1)
    image = image[..., :3].astype(np.float64) / 255.0
    scale = 640.0 / max(image.shape[:2])
    if scale < 1:
        image = skimage.transform.rescale(image, scale, channel_axis=-1, anti_aliasing=True)
    return np.clip(image, 0, 1)


PAIRS = [("coffee", "chelsea"), ("astronaut", "rocket"), ("chelsea", "retina")]


def save(path, rgb):
    skimage.io.imsave(path, np.round(np.clip(rgb, 0, 1) * 255).astype(np.uint8), check_contrast=False)


def load(path):
    return skimage.io.imread(path)[..., :3].astype(np.float64) / 255.0


def reinhard(shot, reference):
    s, r = skimage.color.rgb2lab(shot), skimage.color.rgb2lab(reference)
    sm, ss = s.reshape(-1, 3).mean(0), s.reshape(-1, 3).std(0) + 1e-6
    rm, rs = r.reshape(-1, 3).mean(0), r.reshape(-1, 3).std(0)
    return np.clip(skimage.color.lab2rgb((s - sm) / ss * rs + rm), 0, 1)


def distance(a, b):
    return float(np.linalg.norm(oklab(a) - oklab(b), axis=-1).mean())


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mv-run", default=os.path.join(here, "build", "runner", "mv-run"))
    args = parser.parse_args()
    if not os.access(args.mv_run, os.X_OK):
        sys.exit("mv-run not found at %s: build first (tools/test.sh or tools/example.sh)" % args.mv_run)

    work = tempfile.mkdtemp(prefix="mv_quality_")
    try:
        header = ["pair", "grade", "nothing", "Reinhard"] + [m for _, m in METHODS]
        rows = []
        for a_name, b_name in PAIRS:
            a, b = still(a_name), still(b_name)
            for grade_name, grade in GRADES:
                shot, reference, target = a, grade(b), grade(a)
                shot_path, ref_path = os.path.join(work, "shot.png"), os.path.join(work, "reference.png")
                save(shot_path, shot)
                save(ref_path, reference)
                shot, reference = load(shot_path), load(ref_path)
                row = ["%s -> %s" % (a_name, b_name), grade_name, distance(shot, target),
                       distance(reinhard(shot, reference), target)]
                for index, _ in METHODS:
                    out = os.path.join(work, "matched.png")
                    subprocess.run([args.mv_run, "--set", "inputEncoding=Photo / sRGB",
                                    "--set", "referenceEncoding=Photo / sRGB", "--set", "outputEncoding=sRGB",
                                    "--set", "matchMethod=%d" % index, "--reference", ref_path, shot_path, out],
                                   check=True, stdout=subprocess.DEVNULL)
                    row.append(distance(load(out), target))
                rows.append(row)
        print("Mean Oklab distance to the target (lower is better)\n")
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for row in rows:
            print("| " + " | ".join(v if isinstance(v, str) else "%.4f" % v for v in row) + " |")
        means = [np.mean([row[i] for row in rows]) for i in range(2, len(header))]
        print("| mean | | " + " | ".join("%.4f" % v for v in means) + " |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
