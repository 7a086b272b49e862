#!/usr/bin/env python3
"""Writes the Inkscape pages of faults/ whose words are set apart partly by a
drawn space and partly by the pen alone: each line made of separate text
objects, right to left, the next object set GAP em further left than the end
of the one before, as measured by Inkscape itself (`inkscape --query-all`).
A gap is left to the pen after every word that ends in a letter that does not
join the next and after every third other word (never before a number), as
in held-back-4's Inkscape pages, whose helpers this imports.

  scripts/make-pdf-pen-gap-pages.py            # writes faults/sources/<name>.svg
  scripts/make-pdf-fixtures.sh --sets faults inkscape-svg   # exports them

Needs inkscape and fonts-arabeyes (only here).
"""
import importlib.util
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ROOT / "tests/fixtures/arabic-pdf/faults/sources"

_spec = importlib.util.spec_from_file_location("held_back_4", ROOT / "scripts/make-pdf-held-back-4.py")
hb4 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hb4)

TEXT = [
    "عاد المسافر إلى مدينته بعد غياب طويل، فوجد السوق القديم قد تغير كثيرا ولم يعرف أحدا من التجار.",
    "وقال صاحب الدكان (الذي عرفه من صوته): «لقد انتظرناك سنوات» ثم قدم له كوبا من الشاي.",
    "وسار الرجلان معا نحو الجسر الكبير حيث كان الأطفال يلعبون قرب النهر في المساء.",
]

PAGES = [
    # name, family, size (pt), gap (em)
    ("inkscape-pen-alhor", "AlHor", 13, 0.18),
    ("inkscape-pen-almanzomah", "AlManzomah", 12, 0.17),
]


def make(name, family, size, gap, work):
    f = {"family": family, "weight": "normal", "size": size, "gap": gap, "paragraphs": TEXT}
    (SOURCES / f"{name}.svg").write_text(hb4.svg_page(f, hb4.placed_objects(f, work)))
    return [" ".join(words) for words in hb4.inkscape_lines(f)]


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        for page in PAGES:
            for line in make(*page, Path(tmp)):
                print(line)
