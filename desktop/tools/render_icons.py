#!/usr/bin/python3
"""Renders the program's window icon group (desktop/config/icons/icon-N.png)
from the front end's "App Icon.svg". Run it again after the SVG changes; the
PNG files are kept in the repository so a build needs no SVG renderer.

Needs GdkPixbuf's SVG loader (Debian: python3-gi, gir1.2-gdkpixbuf-2.0,
librsvg2-common)."""
import pathlib

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1] / "config"
SVG = ROOT / "frontend" / "App Icon.svg"
SIZES = (32, 16, 24, 48, 64, 256)  # the group's order

for size in SIZES:
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(str(SVG), size, size)
    pixbuf.savev(str(ROOT / "icons" / f"icon-{size}.png"), "png", [], [])
