#!/usr/bin/env python3
"""Writes the third held-back set in tests/fixtures/arabic-pdf/held-back-3.

Laid out as held-back-2 and written by the same helpers (those of
scripts/make-pdf-held-back-faults.py and scripts/make-pdf-held-back-2.py,
imported here): short documents printed by LibreOffice Writer, Chromium or
XeLaTeX in fonts no other fixture uses. They hold tight ruled tables, where
header cells a few points apart may be read as one word, numbers in
neighbouring cells as one number, and a wrapped cell's second line after the
rest of its row; and Urdu paragraphs whose words hold letters that do not
join the next, where a font's gap after such a letter may be read as a word
space. For each the script writes:

  sources/<name>.fodt|.html|.tex   what the producer was given
  expected/<name>.txt              the text in logical order
  <name>.pdf                       the PDF
and manifest.tsv and checks.tsv for all of them.

Usage: scripts/make-pdf-held-back-3.py [NAME...]   (all by default)

Needs what the older scripts need (soffice, chromium, xelatex with
polyglossia) and the fonts named below: fonts-arabeyes, fonts-farsiweb,
fonts-paktype.
"""
import importlib.util
import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "tests/fixtures/arabic-pdf/held-back-3"


def _load(name, file):
    spec = importlib.util.spec_from_file_location(name, ROOT / "scripts" / file)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The second set's module puts its TeX page (with tables) into the first
# set's module, whose make() this script uses.
hb2 = _load("held_back_2", "make-pdf-held-back-2.py")
hb = hb2.hb

# --- The texts -------------------------------------------------------------

# Ruled tables: short header cells and numbers side by side; the long cells
# wrap onto two lines. Rows in reading order, the right cell first.
TABLE_LEAGUE = [
    ["الفريق", "لعب", "فاز", "تعادل", "خسر", "له", "عليه", "النقاط"],
    ["شباب الوادي الأخضر", "10", "7", "2", "1", "21", "9", "23"],
    ["نسور الجبل", "10", "6", "3", "1", "18", "11", "21"],
    ["أبطال الساحل الشرقي", "10", "4", "2", "4", "12", "14", "14"],
]
TABLE_STOCK = [
    ["رمز", "الصنف", "وحدة", "كمية", "سعر", "خصم", "المورد"],
    ["101", "أرز بسمتي طويل الحبة", "كيس", "40", "12", "3", "البركة"],
    ["102", "زيت دوار الشمس", "علبة", "25", "10", "2", "النور"],
    ["103", "سكر", "كيس", "60", "7", "1", "الريان"],
]
TABLE_COURSES = [
    ["ردیف", "نام درس", "واحد", "نمره", "کلاس", "ساعت", "استاد"],
    ["1", "ریاضی عمومی یک", "3", "17", "12", "10", "رضایی"],
    ["2", "زبان فارسی", "2", "18", "7", "8", "کریمی"],
    ["3", "فیزیک پایه", "3", "15", "9", "14", "نوری"],
]

# Urdu with many words that hold ز ر ڑ د ڈ و inside them.
URDU_GARDEN = ("گرمیوں کی چھٹیوں میں بڑے بھائی نے گھر کے پچھواڑے ایک چھوٹا سا باغ لگایا۔ اس نے ٹماٹر، "
               "کدو اور مرچوں کے پودے قطاروں میں بوئے اور روزانہ صبح سویرے ان کو پانی دیتا رہا۔ پڑوس کے "
               "بچے دوڑتے ہوئے آتے اور زرد پھولوں پر بیٹھی تتلیوں کو دیکھتے۔ ڈاکیا بھی رک کر پوچھتا کہ "
               "سبزیاں کب تیار ہوں گی۔")
URDU_GARDEN_WORDS = ["گرمیوں", "پچھواڑے", "مرچوں", "پودے", "قطاروں", "روزانہ", "سویرے", "پڑوس", "دوڑتے",
                     "سبزیاں"]
URDU_TRAIN = ("ریل گاڑی صبح دس بجے اسٹیشن سے روانہ ہوئی تو مسافروں نے کھڑکیوں سے باہر سرسبز کھیتوں کو "
              "دیکھنا شروع کیا۔ راستے میں ڈرائیور نے دو جگہ گاڑی روکی جہاں بزرگ اور بچے اترے۔ دوپہر کو "
              "چائے والے نے گرم پراٹھے اور دودھ پتی بیچی اور سب نے مزے سے کھایا۔")
URDU_TRAIN_WORDS = ["گاڑی", "روانہ", "مسافروں", "کھڑکیوں", "سرسبز", "ڈرائیور", "بزرگ", "اترے", "دوپہر",
                    "پراٹھے", "مزے"]

# --- The fixtures ------------------------------------------------------------


def table_checks(rows):
    """The second set's table checks (each header cell a word of its own, no
    two header neighbours glued, each wrapped cell as written), and for the
    numbers: each row's run of numbers in reading order, and no two
    neighbouring numbers glued either way round (`10 12` as 1210 or 1012)."""
    checks = hb2.table_checks(rows)
    written = {c for row in rows for c in row}
    for row in rows[1:]:
        run = []
        for cell in row + [""]:
            if cell.isdigit():
                run.append(cell)
                continue
            if len(run) > 1:
                checks.append((" ".join(run), ""))
                for a, b in zip(run, run[1:]):
                    checks += [("", g) for g in dict.fromkeys([a + b, b + a]) if g not in written]
            run = []
    return checks


TABLES = {"league": TABLE_LEAGUE, "stock": TABLE_STOCK, "courses": TABLE_COURSES}
# The column of each table's long cells, which wrap.
LONG_COLUMN = {"league": 0, "stock": 1, "courses": 1}


def load_fixtures():
    hb.FIXTURES.clear()
    fixture = hb.fixture

    def table(name, table_name, lang="ar", **kw):
        fixture(name, lang=lang, blocks=[("table", TABLES[table_name], 0)], item=5,
                checks=table_checks(TABLES[table_name]), **kw)

    # Writer: borders 0.5 pt, cell padding 0 to 0.03 cm, line height 85%;
    # each column 0.04 cm wider than its widest word and its padding (the
    # words' boxes measured on a first print), so neighbouring cells' words
    # stand close and no word is broken; the long cells' column narrower
    # than its cells, so they wrap.
    for name, table_name, lang, font, size, padding, widths in [
        ("table-tight-writer-cortoba", "league", "ar", "Cortoba", 10, "0cm",
         [2.2, 0.61, 0.46, 0.93, 0.74, 0.43, 0.63, 1.22]),
        ("table-tight-writer-dimnah", "stock", "ar", "Dimnah", 12, "0.02cm", [0.78, 1.9, 0.81, 0.79, 0.63, 0.8, 0.97]),
        ("table-tight-writer-titr", "courses", "fa", "Titr", 14, "0.03cm", [1.08, 1.9, 1.02, 0.88, 1.11, 1.11, 1.29]),
        ("table-tight-writer-sindbad", "stock", "ar", "Sindbad", 14, "0cm", [0.86, 2.2, 1.07, 1.06, 0.71, 1.18, 1.12]),
    ]:
        table(name, table_name, lang, producer="writer", font=font, size=size, widths=widths, padding=padding,
              line_height=0.85,
              description=f"ruled table, cell padding {padding.removesuffix('cm')} cm: short header cells, "
                          "numbers side by side, two-line cells set tight")

    # XeLaTeX: tabular ruled with | and \hline, \tabcolsep 0.5 to 2 pt, the
    # long cells' column a p{} paragraph that wraps.
    for name, table_name, font, size, sep, wrap in [
        ("table-tight-xelatex-alyarmook", "league", "AlYarmook", 12, 0.5, 1.7),
        ("table-tight-xelatex-sharjah", "stock", "Sharjah", 11, 1, 1.8),
        ("table-tight-xelatex-arab", "league", "Arab", 10, 2, 1.5),
    ]:
        table(name, table_name, producer="xelatex", font=font, size=size, tabcolsep=sep,
              wrap_columns={LONG_COLUMN[table_name]: wrap},
              description=f"tabular with | rules, \\tabcolsep {sep} pt, a p{{{wrap}cm}} column that wraps")

    # Chromium: border-collapse, cell padding 0 to 1 px, line height 0.9.
    for name, table_name, lang, font, size, padding in [
        ("table-tight-chromium-nada", "stock", "ar", "Nada", 12, "0"),
        ("table-tight-chromium-petra", "league", "ar", "Petra", 13, "0 0.5px"),
        ("table-tight-chromium-naqsh", "courses", "fa", "PakType Naqsh", 12, "0 1px"),
    ]:
        table(name, table_name, lang, producer="chromium", font=font, size=size, padding=padding, line_height=0.9,
              description=f"border-collapse table, cell padding {padding}: short header cells, numbers side by "
                          "side, two-line cells")

    # Urdu paragraphs in faces the other sets do not use.
    for name, producer, font, size, text, words in [
        ("nonjoin-ur-writer-naqsh", "writer", "PakType Naqsh", 13, URDU_GARDEN, URDU_GARDEN_WORDS),
        ("nonjoin-ur-chromium-ajrak", "chromium", "PakType Ajrak", 14, URDU_TRAIN, URDU_TRAIN_WORDS),
        ("nonjoin-ur-writer-ajrak", "writer", "PakType Ajrak", 12, URDU_TRAIN, URDU_TRAIN_WORDS),
    ]:
        fixture(name, producer=producer, font=font, size=size, lang="ur", blocks=[("p", text, 0)], item=8,
                description="an Urdu paragraph: words with ز ر ڑ د ڈ و inside them",
                checks=hb2.script_checks(text, words))


def main():
    os.environ.update(SOURCE_DATE_EPOCH="1577836800", TZ="UTC", LC_ALL="C.UTF-8")
    hb.OUT = OUT
    load_fixtures()
    names = sys.argv[1:] or list(hb.FIXTURES)
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            hb.make(name, hb.FIXTURES[name], Path(tmp))
    hb.write_tables()


if __name__ == "__main__":
    main()
