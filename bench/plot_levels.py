#!/usr/bin/env python3
"""Draws the level charts: compression ratio against compression speed, and against
decompression speed, for every QUOR level beside zlib, libdeflate, ISA-L, LZ4 frames and xz,
from the figures `quor_bench --chart-csv` writes. Speeds are shown as multiples of zlib -6's,
measured in the same group of the same run, on a log scale; the charts are SVG written by hand
(standard library only).

Redraw the charts (from the source tree; the benchmark ran 18 minutes on a shared 15-core machine,
10 for the levels up to 9 and their peers, 7 for the LZMA2 group; --rounds 2 shortens it):

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLEX_BUILD_BENCH=ON \\
          -DKLEX_BUILD_TESTS=OFF && cmake --build build/bench -j4
    sh bench/build_large_input.sh /tmp/quor_large.bin
    build/bench/bench/quor_bench --chart-csv /tmp/levels.csv --large-input /tmp/quor_large.bin --rounds 3
    python3 bench/plot_levels.py /tmp/levels.csv --out-dir docs

which writes docs/levels-compress.svg and docs/levels-decompress.svg. The CSV has one row per
codec and setting: group, input, input_bytes, series, setting, label, ratio, compress_mbs,
decompress_mbs, reference (1 on the zlib -6 row each group measures as its speeds' reference).
The "strong" group (LZMA2 levels and xz presets) may be measured on a sample of the input; its
points are drawn hollow.
"""

import argparse
import csv
import math
import os
import sys
from html import escape

WIDTH, HEIGHT = 1000, 710
PLOT_LEFT, PLOT_RIGHT, PLOT_TOP, PLOT_BOTTOM = 80, 975, 132, 650

# Colour-blind-safe colours and a distinct marker per series, QUOR first and strongest.
SERIES_STYLE = {
    "QUOR": ("#000000", "circle"),
    "zlib": ("#E69F00", "square"),
    "libdeflate": ("#0072B2", "triangle"),
    "ISA-L": ("#009E73", "diamond"),
    "LZ4 frame": ("#CC79A7", "triangle-down"),
    "xz": ("#D55E00", "cross"),
}
SERIES_ORDER = list(SERIES_STYLE)


def read_rows(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        sys.exit(f"plot_levels.py: no rows in {path}")
    for row in rows:
        for key in ("ratio", "compress_mbs", "decompress_mbs"):
            row[key] = float(row[key])
        row["input_bytes"] = int(row["input_bytes"])
        row["reference"] = row["reference"] == "1"
    return rows


def references(rows):
    """zlib -6's row in each group, the reference for that group's speeds."""
    refs = {row["group"]: row for row in rows if row["reference"]}
    for group in {row["group"] for row in rows}:
        if group not in refs:
            sys.exit(f"plot_levels.py: group {group} has no zlib -6 reference row")
    return refs


def log_ticks(low, high):
    """1-2-5 ticks covering [low, high]."""
    ticks = []
    exponent = math.floor(math.log10(low))
    while True:
        for mantissa in (1, 2, 5):
            value = mantissa * 10.0 ** exponent
            if value > high * 1.0001:
                return ticks
            if value >= low * 0.9999:
                ticks.append(value)
        exponent += 1


def tick_text(value):
    return f"{value:g}x"


class Chart:
    def __init__(self, x_low, x_high, y_low, y_high):
        self.lx_low, self.lx_high = math.log10(x_low), math.log10(x_high)
        self.y_low, self.y_high = y_low, y_high
        self.parts = []
        self.boxes = []  # areas taken by markers and labels: (x0, y0, x1, y1)
        self.centres = []  # the markers' centres, in the order drawn

    def px(self, speed):
        t = (math.log10(speed) - self.lx_low) / (self.lx_high - self.lx_low)
        return PLOT_LEFT + t * (PLOT_RIGHT - PLOT_LEFT)

    def py(self, ratio):
        t = (ratio - self.y_low) / (self.y_high - self.y_low)
        return PLOT_BOTTOM - t * (PLOT_BOTTOM - PLOT_TOP)

    def add(self, text):
        self.parts.append(text)

    def text(self, x, y, content, size=12, anchor="start", colour="#000", weight="normal"):
        self.add(f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" '
                 f'fill="{colour}" font-weight="{weight}">{escape(content)}</text>')

    def overlap(self, box):
        """How much of the box lies on what is drawn so far, or outside the plot."""
        x0, y0, x1, y1 = box
        inside = (min(x1, PLOT_RIGHT) - max(x0, PLOT_LEFT)) * (min(y1, PLOT_BOTTOM) - max(y0, PLOT_TOP))
        total = (x1 - x0) * (y1 - y0) - max(0, inside)
        for b in self.boxes:
            w, h = min(x1, b[2]) - max(x0, b[0]), min(y1, b[3]) - max(y0, b[1])
            if w > 0 and h > 0:
                total += w * h
        return total

    def clearly_nearest(self, box, own):
        cx, cy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
        mine = math.hypot(cx - own[0], cy - own[1])
        return all(math.hypot(cx - m[0], cy - m[1]) > 1.3 * mine for m in self.centres if m != own)

    def label(self, x, y, content, size, colour, weight="normal", normal=None):
        """Puts a label beside the point at (x, y): the nearest of several places around it that
        overlaps nothing drawn so far, else the one that overlaps least. Given the unit normal to
        the series' line there, places on that side come first: labels along a line then sit on
        one side of it. A label set apart from its point gets a thin line to it."""
        width, height = (0.7 if weight == "bold" else 0.6) * size * len(content), size
        preferred = []
        if normal:
            nx, ny = normal
            reach = 0.5 * abs(nx) * width + 0.5 * abs(ny) * height
            for distance in (7, 13, 21):
                cx, cy = x + nx * (distance + reach), y + ny * (distance + reach)
                preferred.append((cx - width / 2, cy - height / 2, cx + width / 2, cy + height / 2))
        preferred = [box for box in preferred if self.overlap(box) == 0]
        candidates = []
        for distance in (7, 12, 22, 34, 48):
            candidates += [(x + distance, y + height / 2), (x - distance - width, y + height / 2),
                           (x - width / 2, y - distance + 2), (x - width / 2, y + height + distance - 2),
                           (x + distance, y - distance / 2), (x - distance - width, y - distance / 2),
                           (x + distance, y + height + distance / 2), (x - distance - width, y + height + distance / 2)]
        boxes = [(cx, cy - height, cx + width, cy) for cx, cy in candidates]
        # A label about as near another marker as its own would name the wrong point.
        boxes = [box for box in boxes if self.clearly_nearest(box, (x, y))] or boxes
        chosen = (preferred[0] if preferred else None) or next((box for box in boxes if self.overlap(box) == 0), None) \
            or min(boxes, key=self.overlap)
        self.boxes.append(chosen)
        ex, ey = min(max(x, chosen[0]), chosen[2]), min(max(y, chosen[1]), chosen[3])  # nearest edge point
        if math.hypot(ex - x, ey - y) > 11:
            self.add(f'<line x1="{x:.1f}" y1="{y:.1f}" x2="{ex:.1f}" y2="{ey:.1f}" stroke="{colour}" '
                     f'stroke-width="0.7" stroke-opacity="0.6"/>')
        self.text(chosen[0] + 1, chosen[3] - 2, content, size, "start", colour, weight)

    def marker(self, x, y, shape, colour, hollow, size):
        fill = "#fff" if hollow else colour
        style = f'fill="{fill}" stroke="{colour}" stroke-width="1.6"'
        r = size
        if shape == "circle":
            self.add(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r:.1f}" {style}/>')
        elif shape == "square":
            self.add(f'<rect x="{x - r * 0.85:.1f}" y="{y - r * 0.85:.1f}" width="{r * 1.7:.1f}" '
                     f'height="{r * 1.7:.1f}" {style}/>')
        elif shape == "triangle":
            self.add(f'<polygon points="{x:.1f},{y - r * 1.1:.1f} {x - r:.1f},{y + r * 0.7:.1f} '
                     f'{x + r:.1f},{y + r * 0.7:.1f}" {style}/>')
        elif shape == "triangle-down":
            self.add(f'<polygon points="{x:.1f},{y + r * 1.1:.1f} {x - r:.1f},{y - r * 0.7:.1f} '
                     f'{x + r:.1f},{y - r * 0.7:.1f}" {style}/>')
        elif shape == "diamond":
            self.add(f'<polygon points="{x:.1f},{y - r * 1.2:.1f} {x + r:.1f},{y:.1f} {x:.1f},{y + r * 1.2:.1f} '
                     f'{x - r:.1f},{y:.1f}" {style}/>')
        else:  # cross
            self.add(f'<path d="M{x - r:.1f},{y - r:.1f}L{x + r:.1f},{y + r:.1f}M{x - r:.1f},{y + r:.1f}'
                     f'L{x + r:.1f},{y - r:.1f}" stroke="{colour}" stroke-width="2.4" fill="none"/>')
        self.boxes.append((x - r - 1, y - r - 1, x + r + 1, y + r + 1))
        self.centres.append((x, y))


def runs(points):
    """The series' points split where its line should break: at QUOR's stored level 0 and
    between the groups (the strong group may be on another input)."""
    run, out = [], []
    for point in points:
        if run and (point["group"] != run[-1]["group"] or point["stored"] or run[-1]["stored"]):
            out.append(run)
            run = []
        run.append(point)
    if run:
        out.append(run)
    return out


def settings_range(points):
    """"1 to 9" for zlib 1 .. zlib 9, "preset 0 to 9" for xz, "accel 64 to HC 12" for LZ4 frames."""
    first, last = (points[0]["setting"].split()[1:], points[-1]["setting"].split()[1:])
    if len(points) == 1:
        return " ".join(first)
    if len(first) > 1 and first[:-1] == last[:-1]:
        return " ".join(first) + " to " + last[-1]
    return " ".join(first) + " to " + " ".join(last)


def outer_normal(coords):
    """The unit normal to the line from a run's first point to its last, on its upper right
    side (faster and smaller output: the empty side of a series' curve); None for a lone
    point. One normal for the run keeps its labels on one side even where the line zigzags."""
    (x0, y0), (x1, y1) = coords[0], coords[-1]
    tx, ty = x1 - x0, y1 - y0
    length = math.hypot(tx, ty)
    if length == 0:
        return None
    nx, ny = ty / length, -tx / length
    return (nx, ny) if nx - ny >= 0 else (-nx, -ny)


def describe_input(main_ref):
    text = f"{main_ref['input']} ({main_ref['input_bytes'] / 1e6:.1f} MB)"
    return text.replace("large input", "the file bench/build_large_input.sh builds").replace(
        "+ corpus", "+ the benchmark corpus")


def draw(rows, speed_key, direction, out_path):
    refs = references(rows)
    main_ref = refs.get("fast") or next(iter(refs.values()))
    points = []
    for row in rows:
        if row["reference"]:
            continue
        ref = refs[row["group"]]
        points.append({
            **row,
            "speed": row[speed_key] / ref[speed_key],
            "hollow": row["input"] != main_ref["input"],
            "stored": row["series"] == "QUOR" and row["label"] == "0",
        })
    speeds = [p["speed"] for p in points] + [1.0]
    ratios = [p["ratio"] for p in points]
    x_low = min(speeds) / 1.5
    x_high = max(speeds) * 1.5
    y_low = math.floor(min(ratios) * 2) / 2 - 0.25
    y_high = math.ceil(max(ratios) * 2) / 2 + 0.25
    chart = Chart(x_low, x_high, y_low, y_high)
    chart.add(f'<rect width="{WIDTH}" height="{HEIGHT}" fill="#fff"/>')

    # Title and what the figures are.
    chart.text(WIDTH / 2, 26, f"Compression ratio against {direction} speed relative to zlib -6 in the same run",
               18, "middle", weight="bold")
    chart.text(WIDTH / 2, 50, f"QUOR levels beside zlib, libdeflate, ISA-L, LZ4 and xz on {describe_input(main_ref)};",
               12.5, "middle")
    chart.text(WIDTH / 2, 67, f"zlib -6 there: {main_ref[speed_key]:.1f} MB/s {direction}, ratio "
               f"{main_ref['ratio']:.3f}.", 12.5, "middle")
    strong = [r for r in refs.values() if r["input"] != main_ref["input"]]
    if strong:
        s = strong[0]
        chart.text(WIDTH / 2, 84, f"Hollow markers: LZMA2 levels 10-19 and xz, measured on a "
                   f"{s['input_bytes'] / 2**20:.0f} MiB sample of that input (16 pieces spread over it),", 12.5,
                   "middle")
        chart.text(WIDTH / 2, 101, f"against zlib -6 measured beside them there ({s[speed_key]:.1f} MB/s, ratio "
                   f"{s['ratio']:.3f}).", 12.5, "middle")
    chart.text(WIDTH / 2, PLOT_TOP - 8, "Higher: smaller output. Further right: faster. One-shot calls on one "
               "thread, best of repeated runs.", 12, "middle", "#555")

    # Axes, grid and ticks.
    for tick in log_ticks(x_low, x_high):
        x = chart.px(tick)
        major = abs(math.log10(tick) - round(math.log10(tick))) < 1e-9
        chart.add(f'<line x1="{x:.1f}" y1="{PLOT_TOP}" x2="{x:.1f}" y2="{PLOT_BOTTOM}" '
                  f'stroke="{"#ccc" if major else "#eee"}" stroke-width="1"/>')
        chart.text(x, PLOT_BOTTOM + 18, tick_text(tick), 12, "middle")
    y_tick = 0.5
    value = math.ceil(y_low / y_tick) * y_tick
    while value <= y_high + 1e-9:
        y = chart.py(value)
        chart.add(f'<line x1="{PLOT_LEFT}" y1="{y:.1f}" x2="{PLOT_RIGHT}" y2="{y:.1f}" stroke="#e4e4e4"/>')
        chart.text(PLOT_LEFT - 8, y + 4, f"{value:g}", 12, "end")
        value += y_tick
    chart.add(f'<rect x="{PLOT_LEFT}" y="{PLOT_TOP}" width="{PLOT_RIGHT - PLOT_LEFT}" '
              f'height="{PLOT_BOTTOM - PLOT_TOP}" fill="none" stroke="#333"/>')
    x_one = chart.px(1.0)
    chart.add(f'<line x1="{x_one:.1f}" y1="{PLOT_TOP}" x2="{x_one:.1f}" y2="{PLOT_BOTTOM}" stroke="#888" '
              f'stroke-dasharray="5,4"/>')
    chart.text(x_one + 4, PLOT_BOTTOM - 6, "zlib -6", 11, "start", "#666")
    chart.boxes.append((x_one + 2, PLOT_BOTTOM - 18, x_one + 48, PLOT_BOTTOM))
    chart.text((PLOT_LEFT + PLOT_RIGHT) / 2, PLOT_BOTTOM + 42,
               f"{direction.capitalize()} speed relative to zlib -6 (log scale)", 14, "middle")
    chart.add(f'<text transform="translate(24,{(PLOT_TOP + PLOT_BOTTOM) / 2:.0f}) rotate(-90)" font-size="14" '
              f'text-anchor="middle">Compression ratio (input size / output size)</text>')

    # The legend goes in the corner with the fewest points, reserved before anything is drawn.
    series = [s for s in SERIES_ORDER if any(p["series"] == s for p in points)]
    series += sorted({p["series"] for p in points} - set(series))
    legend_w, legend_h = 300, 22 * len(series) + 16
    corners = [(PLOT_RIGHT - legend_w - 10, PLOT_TOP + 10), (PLOT_LEFT + 10, PLOT_BOTTOM - legend_h - 10),
               (PLOT_LEFT + 10, PLOT_TOP + 10), (PLOT_RIGHT - legend_w - 10, PLOT_BOTTOM - legend_h - 10)]

    def crowding(corner):
        cx, cy = corner
        return sum(cx - 20 <= chart.px(p["speed"]) <= cx + legend_w + 20 and
                   cy - 20 <= chart.py(p["ratio"]) <= cy + legend_h + 20 for p in points)

    lx, ly = min(corners, key=crowding)
    chart.boxes.append((lx, ly, lx + legend_w, ly + legend_h))

    # Lines, then markers, then labels (QUOR's first, so they get the best places).
    by_series = {s: [p for p in points if p["series"] == s] for s in series}
    for name in series:
        colour, _ = SERIES_STYLE.get(name, ("#777", "circle"))
        for run in runs(by_series[name]):
            if len(run) > 1:
                coords = " ".join(f"{chart.px(p['speed']):.1f},{chart.py(p['ratio']):.1f}" for p in run)
                dash = ' stroke-dasharray="4,3"' if run[0]["hollow"] else ""
                width = 1.8 if name == "QUOR" else 1.2
                chart.add(f'<polyline points="{coords}" fill="none" stroke="{colour}" stroke-width="{width}" '
                          f'stroke-opacity="0.7"{dash}/>')
    for name in reversed(series):
        colour, shape = SERIES_STYLE.get(name, ("#777", "circle"))
        for p in by_series[name]:
            chart.marker(chart.px(p["speed"]), chart.py(p["ratio"]), shape, colour, p["hollow"],
                         5.5 if name == "QUOR" else 4.5)
    for run in runs(by_series.get("QUOR", [])):
        coords = [(chart.px(p["speed"]), chart.py(p["ratio"])) for p in run]
        for i, p in enumerate(run):
            chart.label(*coords[i], p["label"], 12, "#000", "bold", outer_normal(coords))
    for name in series:
        if name == "QUOR":
            continue
        colour, _ = SERIES_STYLE.get(name, ("#777", "circle"))
        ends = by_series[name][:1] + by_series[name][-1:] if len(by_series[name]) > 1 else by_series[name]
        for p in ends:
            chart.label(chart.px(p["speed"]), chart.py(p["ratio"]), p["setting"], 10.5, colour)

    chart.add(f'<rect x="{lx}" y="{ly}" width="{legend_w}" height="{legend_h}" fill="#fff" fill-opacity="0.92" '
              f'stroke="#999"/>')
    for i, name in enumerate(series):
        colour, shape = SERIES_STYLE.get(name, ("#777", "circle"))
        y = ly + 18 + 22 * i
        chart.add(f'<line x1="{lx + 10}" y1="{y}" x2="{lx + 38}" y2="{y}" stroke="{colour}" stroke-width="1.5"/>')
        chart.marker(lx + 24, y, shape, colour, False, 5.5 if name == "QUOR" else 4.5)
        note = "levels, labelled" if name == "QUOR" else settings_range(by_series[name])
        chart.text(lx + 46, y + 4, f"{name}" + (f" ({note})" if note else ""), 12.5)

    svg = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="DejaVu Sans, Helvetica, Arial, sans-serif">\n'
           + "\n".join(chart.parts) + "\n</svg>\n")
    with open(out_path, "w") as f:
        f.write(svg)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("csv", help="figures written by quor_bench --chart-csv")
    parser.add_argument("--out-dir", default="docs", help="where the two SVG files go (default: docs)")
    args = parser.parse_args()
    rows = read_rows(args.csv)
    os.makedirs(args.out_dir, exist_ok=True)
    for key, direction, name in (("compress_mbs", "compression", "levels-compress.svg"),
                                 ("decompress_mbs", "decompression", "levels-decompress.svg")):
        path = os.path.join(args.out_dir, name)
        draw(rows, key, direction, path)
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
