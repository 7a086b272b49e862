#!/usr/bin/env python3
"""Writes the Inkscape pages of faults/ whose words are set apart partly by a
drawn space and partly by the pen alone: each line made of separate text
objects, right to left, the next object set GAP em further left than the end
of the one before, as measured by Inkscape itself (`inkscape --query-all`).
On the `inkscape-pen-` pages a gap is left to the pen after every word that
ends in a letter that does not join the next and after every third other word
(never before a number), as in held-back-4's Inkscape pages, whose helpers
this imports; on the `inkscape-nonjoining-` pages only after a word that ends
in such a letter or in a comma, before an Arabic word; on the
`inkscape-tails-` page only after a word that ends in ر, ز or و.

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

NEWS = [
    "افتتحت البلدية أمس حديقة عامة جديدة في حي الزهور، وتضم ممرات للمشي وملعبا صغيرا للأطفال.",
    "وقال مدير الحديقة إن الزيارة مجانية طوال العام، وإن الأبواب تفتح من السابعة صباحا إلى العاشرة مساء.",
    "وأضاف أن البلدية زرعت أكثر من ألف شجرة ووردة، وستقيم سوقا للكتب المستعملة كل يوم جمعة.",
]


def after_non_joining(words, i, n):
    """A gap left to the pen after a word that ends in a letter that does not
    join the next or in a comma, before a word in Arabic letters."""
    return "\u0621" <= words[i + 1][:1] <= "\u06ff" and (
        hb4.last_letter(words[i]) in hb4.NON_JOINING_END or words[i].endswith("،"))


def after_tail(words, i, n):
    """A gap left to the pen only after a word that ends in ر, ز or و, before a
    word in Arabic letters."""
    return "\u0621" <= words[i + 1][:1] <= "\u06ff" and hb4.last_letter(words[i]) in set("رزو")


MARKET = [
    "زار الوزير سوق الخضار في الصباح، وتحدث مع التجار عن أسعار الخبز والزيت والسكر.",
    "وقال إن الدولة ستدعم المزارعين هذا الشهر بقرار جديد، وإن سعر الخبز لن يتغير حتى آخر العام.",
    "وشكر التجار الوزير على زيارته، وطلبوا منه تحسين الطرق بين القرى والمدينة.",
]


PAGES = [
    # name, family, size (pt), gap (em), text, the pen's rule (None: held-back-4's)
    ("inkscape-pen-alhor", "AlHor", 13, 0.18, TEXT, None),
    ("inkscape-pen-almanzomah", "AlManzomah", 12, 0.17, TEXT, None),
    ("inkscape-nonjoining-freefarsi", "FreeFarsi", 12, 0.2, NEWS, after_non_joining),
    ("inkscape-nonjoining-alhor", "AlHor", 14, 0.18, NEWS, after_non_joining),
    ("inkscape-tails-freefarsi", "FreeFarsi", 13, 0.2, MARKET, after_tail),
]


def make(name, family, size, gap, text, rule, work):
    f = {"family": family, "weight": "normal", "size": size, "gap": gap, "paragraphs": text}
    if rule:
        f["pen"] = rule
    (SOURCES / f"{name}.svg").write_text(hb4.svg_page(f, hb4.placed_objects(f, work)))
    return [" ".join(words) for words in hb4.inkscape_lines(f)]


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        for page in PAGES:
            for line in make(*page, Path(tmp)):
                print(line)
