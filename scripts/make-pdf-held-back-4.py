#!/usr/bin/env python3
"""Writes the fourth held-back set in tests/fixtures/arabic-pdf/held-back-4.

Laid out as the older held-back sets (and sharing their helpers, imported
from scripts/make-pdf-held-back-faults.py and scripts/make-pdf-held-back-2.py),
but printed by other producers: Inkscape, Scribus, ConTeXt MkIV through pandoc,
Gnumeric (ssconvert), AbiWord, LibreOffice opening a Word file, XeLaTeX and
LuaLaTeX, in fonts no other fixture uses (and Unikurd Web). The documents hold news with
numbers, dates, ranges, Latin names, brackets and guillemets; a fully vowelled
story; results tables with signed numbers; a quotation in guillemets over
several lines; Sorani and Persian text with Latin code runs. For each the
script writes:

  sources/<name>.svg|.py|.md|.gnumeric|.abw|.docx|.tex   what the producer was given
  expected/<name>.txt                                    the text in logical order,
                                                         as the page shows it
  <name>.pdf                                             the PDF
and manifest.tsv and checks.tsv for all of them.

Usage: scripts/make-pdf-held-back-4.py [NAME...]   (all by default)

Needs (only here): inkscape, scribus, pandoc, context, gnumeric, abiword,
libreoffice-writer-nogui, texlive-xetex, texlive-luatex, texlive-lang-arabic,
poppler-utils and the fonts fonts-farsiweb, fonts-arabeyes, fonts-kacst,
fonts-unikurdweb.
"""
import html
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "tests/fixtures/arabic-pdf/held-back-4"

# The older sets' helpers, through the third set's script, which loads them.
_spec = importlib.util.spec_from_file_location("held_back_3", ROOT / "scripts/make-pdf-held-back-3.py")
_hb3 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_hb3)
hb2, hb = _hb3.hb2, _hb3.hb
# The Word file's packaging, shared with the font matrix's producers.
_spec = importlib.util.spec_from_file_location("print_matrix_pages", ROOT / "scripts/print-matrix-pages.py")
_pages = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_pages)

# --- The texts -------------------------------------------------------------

# News with numbers, a date, ranges, a percentage, a time, Latin names,
# brackets and guillemets; many words end in a letter that does not join the
# next (ر د ا ة و ز).
NEWS_RAIL = [
    "وزیر راه و شهرسازی روز 14/3/1403 در نشست خبری گفت که شمار مسافران قطار در بازه 1401-1402 به 480 "
    "هزار نفر رسید، یعنی 12.5% بیشتر از سال پیش.",
    "او افزود که شرکت Siemens ده قطار تازه (از مدل Velaro) تا پایان سال تحویل می دهد و «سفر میان تهران و "
    "مشهد تنها شش ساعت طول خواهد کشید».",
    "مدیر ایستگاه مرکزی گفت کارهای بازسازی از ساعت 22:00 تا 05:30 هر شب انجام می شود و مسافران تأخیر زیادی "
    "در زمان حرکت قطارها نخواهند دید.",
]
NEWS_CLUB = [
    "فاز نادي الزوراء على ضيفه نادي الشرطة 3-1 في المباراة التي جرت مساء 2/11/2024 على ملعب الشعب، "
    "وحضرها نحو 25 ألف متفرج.",
    "وقال مدرب الفريق Mark Wotte بعد اللقاء: «لقد لعبنا بروح عالية، والجمهور كان رائعا طوال المباراة». "
    "وأشار إلى أن اللاعب زياد (المصاب منذ أسبوعين) سيعود في الدورة 10-12.",
    "ويحتل الزوراء المركز الثاني برصيد 27 نقطة، بفارق 4 نقاط عن المتصدر، قبل مواجهة نادي القوة الجوية "
    "يوم السبت القادم.",
]

# A fully vowelled story.
STORY = [
    "كَانَ فِي قَرْيَةٍ صَغِيرَةٍ عَلَى شَاطِئِ الْبَحْرِ وَلَدٌ اسْمُهُ سَالِمٌ، يُحِبُّ الْبَحْرَ حُبًّا كَبِيرًا. "
    "وَفِي صَبَاحِ يَوْمٍ مُشْمِسٍ خَرَجَ مَعَ جَدِّهِ إِلَى الشَّاطِئِ، فَرَأَى سَفِينَةً كَبِيرَةً تَقْتَرِبُ مِنَ "
    "الْمِينَاءِ. فَضَحِكَ الْجَدُّ وَقَالَ: هَذِهِ سَفِينَةُ الصَّيَّادِينَ، تَعُودُ كُلَّ مَسَاءٍ مُحَمَّلَةً بِالسَّمَكِ.",
    "فَرَكَضَ سَالِمٌ نَحْوَ الْمَاءِ وَلَوَّحَ بِيَدِهِ لِلْبَحَّارَةِ، فَلَوَّحُوا لَهُ ضَاحِكِينَ، وَرَمَى لَهُ أَحَدُهُمْ "
    "سَمَكَةً صَغِيرَةً لَامِعَةً. فَحَمَلَهَا سَالِمٌ إِلَى أُمِّهِ فَرِحًا، وَوَعَدَهُ جَدُّهُ أَنْ يَأْخُذَهُ مَعَهُ فِي "
    "الرِّحْلَةِ الْقَادِمَةِ.",
]

# Results with signed numbers: a plus, a minus sign (U+2212) and a hyphen-minus.
RESULTS = [
    ["الفريق", "الأهداف", "الفارق", "التغير"],
    ["النجوم", "12", "+3.5", "−0.7"],
    ["الصقور", "9", "-0.7", "+1.2"],
    ["الأمواج", "7", "−2.4", "+0.3"],
]
SHEET_NAME = "النتائج"
TITLE = "نتائج الجولة الخامسة"

# News in a face without digits, and a table whose long cells wrap.
NEWS_DATES = [
    "بلغت صادرات التمور 480 ألف طن في عام 2024، وارتفعت أسعارها 7 بالمئة خلال 3 أشهر فقط، وقالت الهيئة "
    "إن الموسم القادم سيبدأ في 15 أيلول.",
    "وأضافت الهيئة أن المزارعين في 12 محافظة سيحصلون على دعم يصل إلى 250 دينارا للدونم الواحد.",
]
EXPORTS = [
    ["المنتج", "الكمية", "السعر"],
    ["تمور مجدول من واحات الجنوب", "480", "12"],
    ["زيت الزيتون البكر الممتاز", "75", "9"],
]
# The same with a column of notes that wrap beside the product names.
EXPORTS_NOTES = [
    ["المنتج", "الكمية", "السعر", "ملاحظات"],
    ["تمور مجدول من واحات الجنوب", "480", "12", "يشحن مبردا إلى موانئ الخليج"],
    ["زيت الزيتون البكر الممتاز", "75", "9", "عبوات زجاجية من لتر واحد"],
]

# A quotation in guillemets that runs over four to six lines.
QUOTE = ("قال رئيس البلدية في حفل افتتاح الحديقة الجديدة: «لقد عملنا طوال السنوات الماضية على أن تكون لكل حي "
         "حديقة قريبة من بيوت الناس، يلعب فيها الأطفال ويجلس فيها الكبار في المساء، ونحن اليوم نفتتح الحديقة "
         "الخامسة، وسنواصل العمل حتى تصل الحدائق إلى كل أطراف المدينة، لأن المدينة الخضراء حق لكل من يسكنها». "
         "ثم قص الشريط مع أطفال المدرسة القريبة.")

# Sorani and Persian with Latin code runs, each between ⟦ and ⟧ (set
# left to right in the source, written as they are in the text).
SORANI_CODE = ("بۆ دەستپێکردنی پەرەگرافێکی نوێ فەرمانی ⟦\\par⟧ بەکاربھێنە، و بۆ گۆڕینی فۆنت فەرمانی "
               "⟦\\setmainfont⟧ لە سەرەتای بەڵگەنامەکەدا بنووسە. ئەگەر پاکێجێک نەدۆزرایەوە، پەیامی "
               "⟦(Package)⟧ لە پەنجەرەی ⟦log⟧ دەردەکەوێت و دەبێت بە ⟦tlmgr⟧ دایبمەزرێنیت.")
PERSIAN_CODE = ("برای شروع بند تازه از فرمان ⟦\\par⟧ استفاده کنید و برای تغییر قلم فرمان ⟦\\settextfont⟧ را در "
                "آغاز سند بنویسید. اگر بسته پیدا نشود، پیام ⟦(Package)⟧ در پرونده ⟦log⟧ دیده می شود و باید آن "
                "را با ⟦tlmgr⟧ نصب کنید.")
CODE_MARK = re.compile("⟦(.*?)⟧")


def plain(text):
    return CODE_MARK.sub(r"\1", text)


def shown(text, f):
    """TEXT without the characters the fixture's face has no glyph for,
    which the producer leaves off the page."""
    return text.translate({ord(c): None for c in f.get("missing", "")})


# --- Checks -----------------------------------------------------------------

# Letters that do not join the letter after them, at a word's end.
NON_JOINING_END = set("اأإآدذرزوؤة")


def last_letter(word):
    return word.rstrip("،.:»)%")[-1:]


def prose_checks(paragraphs):
    """Each paragraph's words four at a time, as written."""
    return [(p, "") for text in paragraphs for p in hb2.phrases(text)]


def glued_checks(gaps):
    """The pairs a page draws apart with no space between them, which must
    not read as one word: GAPS holds each pair's two words."""
    return [("", a + b) for a, b in gaps]


SIGNED = re.compile("[-+−][0-9]")


def sign_checks(rows):
    """Each signed number as written, and with its sign behind it."""
    return [(cell, cell[1:] + cell[0]) for row in rows for cell in row if SIGNED.match(cell)]


def code_checks(text):
    """Each Latin run as written, and the forms seen when it is read the wrong
    way round: the backslash behind, the brackets mirrored."""
    out = []
    for run in CODE_MARK.findall(text):
        wrong = run
        if run.startswith("\\"):
            wrong = run[1:] + "\\"
        elif run.startswith("("):
            wrong = ")" + run[1:-1] + "("
        out.append((run, wrong if wrong != run else ""))
    return out


def quote_checks(text):
    opening = re.search("«(\\S+)", text).group(1)
    closing = re.search("(\\S+)»", text).group(1)
    return [("«" + opening, "»" + opening), (closing + "».", closing + "«.")]


def table_checks(rows, drawn_left_to_right=False):
    """Each header cell and each cell of several words as written, and each
    row's cells in the order the page draws them."""
    order = (lambda row: list(reversed(row))) if drawn_left_to_right else list
    return ([(c, "") for c in rows[0]] + [(c, "") for row in rows for c in row if " " in c]
            + [(" ".join(order(row)), "") for row in rows])


# --- The fixtures ------------------------------------------------------------

FIXTURES = {}


def fixture(name, **kw):
    kw.setdefault("lang", "ar")
    FIXTURES[name] = kw


def load_fixtures():
    FIXTURES.clear()
    # Inkscape: lines of separate text objects, some words apart by a drawn
    # space, others only by the pen (the next object placed a little further
    # on), as when a line is put together from pasted words or words are dragged apart.
    for name, font, weight, size, text, gap, lang in [
        ("news-inkscape-nazlibold", "Nazli", "bold", 12, NEWS_RAIL, 0.17, "fa"),
        ("news-inkscape-shado", "Shado", "normal", 13, NEWS_CLUB, 0.19, "ar"),
        ("story-inkscape-ostorah", "Ostorah", "normal", 14, STORY, 0.18, "ar"),
    ]:
        fixture(name, producer="inkscape", font=font + (" Bold" if weight == "bold" else ""), weight=weight,
                family=font, size=size, paragraphs=text, gap=gap, item=1, lang=lang,
                description=f"{'the vowelled story' if text is STORY else 'news'}, some word spaces drawn and "
                            f"others left by the pen ({gap} em) after letters that join and do not join the next")
    # Scribus, run headless from a script: the news, one text frame.
    fixture("news-scribus-ostorah", producer="scribus", font="Ostorah", size=13, paragraphs=NEWS_CLUB, item=1,
            description="the news of the Shado page in one right-to-left text frame, every word space drawn")
    # ConTeXt MkIV through pandoc: the vowelled story, Arabic features on.
    for name, font, size in [("story-context-ostorah", "Ostorah", 14), ("story-context-ouhod", "Ouhod", 17)]:
        fixture(name, producer="context", font=font, size=size, paragraphs=STORY, foot=["1"], item=2,
                description="a fully vowelled story through pandoc and ConTeXt MkIV")
    # KacstTitle has no full stop, colon or digit: ConTeXt draws nothing for
    # them (and no page number), so the page holds the story without them.
    fixture("story-context-kacsttitle", producer="context", font="KacstTitle", size=17, paragraphs=STORY,
            missing=".:", item=2,
            description="a fully vowelled story through pandoc and ConTeXt MkIV in a display face without "
                        "full stop, colon or digits")
    # Tables of signed numbers.
    fixture("results-gnumeric-tholoth", producer="gnumeric", font="Tholoth", size=14, table=RESULTS,
            head=[SHEET_NAME], foot=["Page 1"], item=3,
            description="a right-to-left sheet of results: +3.5, −0.7 (U+2212) and -0.7 as text cells")
    fixture("results-abiword-ouhod", producer="abiword", font="Ouhod", size=14, table=RESULTS, head=[TITLE],
            item=3,
            description="a right-to-left table of results: +3.5, −0.7 (U+2212) and -0.7")
    # A Word file in a face without digits, opened and printed by Writer.
    for name, font, table, wrapping in [("news-docx-kacstpen", "KacstPen", EXPORTS, "long cells wrap"),
                                        ("news-docx-kacstscreen", "KacstScreen", EXPORTS_NOTES,
                                         "long cells of two columns wrap side by side")]:
        fixture(name, producer="docx-writer", font=font, size=14, paragraphs=NEWS_DATES, table=table, item=4,
                description=f"a Word file in a face without digits (drawn from a fallback font); a table whose "
                            f"{wrapping}")
    # A quotation over several lines.
    fixture("quote-xelatex-tholoth", producer="xelatex", font="Tholoth", size=14, paragraphs=[QUOTE], width=9,
            item=5, description="a quotation in guillemets over four to six lines, polyglossia")
    fixture("quote-lualatex-ostorah", producer="lualatex", font="Ostorah", size=14, paragraphs=[QUOTE], width=11,
            item=5, description="a quotation in guillemets over four to six lines, babel")
    # Latin code runs inside right-to-left lines.
    fixture("code-ckb-xelatex-unikurd", producer="xelatex", font="Unikurd Web", size=12, lang="ckb",
            paragraphs=[SORANI_CODE], width=12, item=6,
            description="Sorani with Latin code runs (\\par, (Package)) set left to right, polyglossia")
    fixture("code-fa-xelatex-unikurd", producer="xepersian", font="Unikurd Web", size=12, lang="fa",
            paragraphs=[PERSIAN_CODE], width=12, item=6,
            description="Persian with Latin code runs (\\par, (Package)) set left to right, xepersian")

    for name, f in FIXTURES.items():
        checks = []
        if "paragraphs" in f:
            checks += prose_checks([shown(plain(p), f) for p in f["paragraphs"]])
        if f["producer"] == "inkscape":
            checks += glued_checks(inkscape_gaps(f))
        if "table" in f:
            checks += table_checks(f["table"], f["producer"] == "abiword")
            checks += sign_checks(f["table"])
        if f["item"] == 5:
            checks += quote_checks(QUOTE)
        if f["item"] == 6:
            checks += code_checks(f["paragraphs"][0])
        f["checks"] = list(dict.fromkeys(checks))


def expected_lines(f):
    """The text as the page shows it, in reading order: with the title,
    header and footer the producer adds, and a table's cells in the order
    the page draws them (AbiWord lays a right-to-left table out left to
    right, so its rows read from the last cell)."""
    lines = list(f.get("head", [])) + [shown(plain(p), f) for p in f.get("paragraphs", [])]
    for row in f.get("table", []):
        lines.extend(reversed(row) if f["producer"] == "abiword" else row)
    return lines + list(f.get("foot", []))


# --- Inkscape ----------------------------------------------------------------

PX_PER_PT = 96 / 72
LINE_WORDS = 9


def inkscape_lines(f):
    """The lines of the page, each a list of its words."""
    out = []
    for text in f["paragraphs"]:
        words = text.split()
        out += [words[i:i + LINE_WORDS] for i in range(0, len(words), LINE_WORDS)]
    return out


def pen_gap_after(words, i):
    """Whether the gap after words[i] is left by the pen, not drawn: after a
    word that ends in a letter that does not join the next, and after every
    third other word; never before a number, which as a text object of its
    own would be laid out apart from the Arabic before it (a score `3-1`
    drawn the other way round from the same line set as one)."""
    if i + 1 < len(words) and words[i + 1][:1].isdigit():
        return False
    return last_letter(words[i]) in NON_JOINING_END or i % 3 == 1


def pen_rule(f, n):
    """Whether the gap after words[i] of line N is left by the pen: the
    fixture's own rule (`pen`, given the line's number too) or the one above."""
    rule = f.get("pen")
    return (lambda words, i: rule(words, i, n)) if rule else pen_gap_after


def line_gap(f, n):
    """The pen's gap on line N, in em: one for the page or one per line, cycled."""
    gap = f["gap"]
    return gap[n % len(gap)] if isinstance(gap, (list, tuple)) else gap


def pen_gaps(words, gap_after=pen_gap_after):
    return [(words[i], words[i + 1]) for i in range(len(words) - 1) if gap_after(words, i)]


def inkscape_gaps(f):
    """Every pair of words the page draws apart by the pen alone."""
    return [g for n, line in enumerate(inkscape_lines(f)) for g in pen_gaps(line, pen_rule(f, n))]


def segments(words, gap_after=pen_gap_after):
    out, run = [], []
    for i, w in enumerate(words):
        run.append(w)
        if i == len(words) - 1 or gap_after(words, i):
            out.append(" ".join(run))
            run = []
    return out


def svg_page(f, placed):
    """PLACED: (x of the right end, y, text) of each text object."""
    style = (f"font-family:'{f['family']}';font-weight:{f['weight']};font-size:{f['size'] * PX_PER_PT:.2f}px;"
             "direction:rtl;text-anchor:start;fill:#000000")
    texts = "\n".join(f'<text xml:space="preserve" id="t{i}" x="{x:.2f}" y="{y:.2f}" style="{style}">'
                      f'{html.escape(t, quote=False)}</text>' for i, (x, y, t) in enumerate(placed))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="210mm" height="297mm" viewBox="0 0 793.7 1122.5">\n'
            f"{texts}\n</svg>\n")


def placed_objects(f, work):
    """The text objects of the page, each (x of its right end, y, text), each
    line's set right to left, f["gap"] em apart."""
    size_px = f["size"] * PX_PER_PT
    right, top, leading = 718.0, 110.0, size_px * 1.9
    lines = [segments(words, pen_rule(f, n)) for n, words in enumerate(inkscape_lines(f))]
    # First the objects' widths, measured by Inkscape itself.
    probe = [(right, top, s) for line in lines for s in line]
    (work / "probe.svg").write_text(svg_page(f, probe))
    query = subprocess.run(["inkscape", "--query-all", str(work / "probe.svg")], capture_output=True, text=True,
                           check=True).stdout
    widths = {row.split(",")[0]: float(row.split(",")[3]) for row in query.splitlines() if row.startswith("t")}
    placed, k, y = [], 0, top
    for n, line in enumerate(lines):
        x = right
        for s in line:
            placed.append((x, y, s))
            x -= widths[f"t{k}"] + line_gap(f, n) * size_px
            k += 1
        y += leading
    return placed


def make_inkscape(name, f, work):
    source = OUT / "sources" / f"{name}.svg"
    source.write_text(svg_page(f, placed_objects(f, work)))
    hb.run(["inkscape", "--export-type=pdf", f"--export-filename={OUT / (name + '.pdf')}", str(source)], work)


# --- Scribus ---------------------------------------------------------------------


def scribus_script(f):
    """A script for Scribus's own Python: an A4 page, one text frame of the
    paragraphs, set right to left and right aligned, exported to the PDF
    named on the command line."""
    text = "\n".join(f["paragraphs"])
    return f'''import sys
import scribus

scribus.newDocument(scribus.PAPER_A4, (20, 20, 20, 20), scribus.PORTRAIT, 1, scribus.UNIT_MILLIMETERS,
                    scribus.NOFACINGPAGES, scribus.FIRSTPAGERIGHT, 1)
frame = scribus.createText(20, 20, 160, 150)
scribus.setText({text!r}, frame)
scribus.setFont("{f["font"]} Regular", frame)
scribus.setFontSize({f["size"]}, frame)
scribus.setLineSpacing({f["size"] * 1.4}, frame)
scribus.setTextDirection(1, frame)
scribus.setTextAlignment(scribus.ALIGN_RIGHT, frame)
pdf = scribus.PDFfile()
pdf.file = sys.argv[1]
pdf.save()
scribus.closeDoc()
'''


def make_scribus(name, f, work):
    source = OUT / "sources" / f"{name}.py"
    source.write_text(scribus_script(f))
    # Qt's offscreen platform: no display needed.
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    subprocess.run(["scribus", "-g", "-ns", "-py", str(source), str(OUT / f"{name}.pdf")], cwd=work, env=env,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# --- ConTeXt through pandoc -----------------------------------------------------

ARABIC_FEATURES = ("script=arab,language=dflt,mode=node,ccmp=yes,init=yes,medi=yes,fina=yes,isol=yes,rlig=yes,"
                   "liga=yes,calt=yes,mark=yes,mkmk=yes,kern=yes,onum=no,pnum=no")


def markdown(f):
    body = "\n\n".join(f["paragraphs"])
    return (f"---\nlang: ar\ndir: rtl\nmainfont: {f['font']}\nfontsize: {f['size']}pt\nheader-includes:\n"
            f"  - \\definefontfeature[default][default][{ARABIC_FEATURES}]\n"
            f"  - \\setupbodyfont[mainface,{f['size']}pt]\n---\n\n{body}\n")


def make_context(name, f, work):
    source = OUT / "sources" / f"{name}.md"
    source.write_text(markdown(f))
    hb.run(["pandoc", "-s", "-t", "context", str(source), "-o", str(work / f"{name}.tex")], work)
    hb.run(["context", "--batchmode", f"{name}.tex"], work)
    shutil.move(work / f"{name}.pdf", OUT / f"{name}.pdf")


# --- Gnumeric ------------------------------------------------------------------


def gnumeric_sheet(f):
    rows = f["table"]
    border = "".join(f'<gnm:{side} Style="1" Color="0:0:0"/>' for side in ["Top", "Bottom", "Left", "Right"])
    cells = "\n".join(f'<gnm:Cell Row="{r}" Col="{c}" ValueType="{40 if v.isdigit() else 60}">'
                      f'{html.escape(v, quote=False)}</gnm:Cell>'
                      for r, row in enumerate(rows) for c, v in enumerate(row))
    last_row, last_col = len(rows) - 1, len(rows[0]) - 1
    return f'''<?xml version="1.0" encoding="UTF-8"?>
<gnm:Workbook xmlns:gnm="http://www.gnumeric.org/v10.dtd">
<gnm:SheetNameIndex><gnm:SheetName>{SHEET_NAME}</gnm:SheetName></gnm:SheetNameIndex>
<gnm:Sheets>
<gnm:Sheet RTL_Layout="1" DisplayFormulas="0" HideZero="0" HideGrid="0" HideColHeader="0" HideRowHeader="0" DisplayOutlines="1" OutlineSymbolsBelow="1" OutlineSymbolsRight="1" Visibility="GNM_SHEET_VISIBILITY_VISIBLE" GridColor="0:0:0">
<gnm:Name>{SHEET_NAME}</gnm:Name>
<gnm:MaxCol>{last_col}</gnm:MaxCol>
<gnm:MaxRow>{last_row}</gnm:MaxRow>
<gnm:Styles>
<gnm:StyleRegion startCol="0" startRow="0" endCol="{last_col}" endRow="{last_row}">
<gnm:Style HAlign="GNM_HALIGN_GENERAL" VAlign="GNM_VALIGN_BOTTOM" WrapText="0" ShrinkToFit="0" Rotation="0" Shade="0" Indent="0" Locked="1" Hidden="0" Fore="0:0:0" Back="FFFF:FFFF:FFFF" PatternColor="0:0:0" Format="General">
<gnm:Font Unit="{f['size']}" Bold="0" Italic="0" Underline="0" StrikeThrough="0" Script="0">{f['font']}</gnm:Font>
<gnm:StyleBorder>{border}</gnm:StyleBorder>
</gnm:Style>
</gnm:StyleRegion>
</gnm:Styles>
<gnm:Cols DefaultSizePts="72"/>
<gnm:Rows DefaultSizePts="24"/>
<gnm:Cells>
{cells}
</gnm:Cells>
</gnm:Sheet>
</gnm:Sheets>
</gnm:Workbook>
'''


def make_gnumeric(name, f, work):
    source = OUT / "sources" / f"{name}.gnumeric"
    source.write_text(gnumeric_sheet(f))
    hb.run(["ssconvert", str(source), str(OUT / f"{name}.pdf")], work)


# --- AbiWord -------------------------------------------------------------------


def abiword_doc(f):
    rows = f["table"]
    run = f"font-family:{f['font']}; font-size:{f['size']}pt; lang:ar-SA"
    cells = "\n".join(
        f'<cell props="left-attach:{c}; right-attach:{c + 1}; top-attach:{r}; bot-attach:{r + 1}">'
        f'<p props="dom-dir:rtl; text-align:right"><c props="{run}">{html.escape(v, quote=False)}</c></p></cell>'
        for r, row in enumerate(rows) for c, v in enumerate(row))
    columns = "3cm/" * len(rows[0])
    return f'''<?xml version="1.0" encoding="UTF-8"?>
<abiword template="false" xmlns="http://www.abisource.com/awml.dtd" version="3.0.5" fileformat="1.1" props="dom-dir:rtl; lang:ar-SA; font-family:{f['font']}; font-size:{f['size']}pt">
<section props="dom-dir:rtl">
<p props="dom-dir:rtl; text-align:right"><c props="{run}">{TITLE}</c></p>
<table props="table-column-props:{columns}; table-column-leftpos:0cm; dom-dir:rtl">
{cells}
</table>
<p props="dom-dir:rtl"></p>
</section>
</abiword>
'''


def make_abiword(name, f, work):
    source = OUT / "sources" / f"{name}.abw"
    source.write_text(abiword_doc(f))
    hb.run(["abiword", "--to=pdf", "-o", str(OUT / f"{name}.pdf"), str(source)], work)


# --- A Word file through Writer ------------------------------------------------------

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def docx_run(text, f):
    size = f["size"] * 2
    return (f'<w:r><w:rPr><w:rFonts w:ascii="{f["font"]}" w:hAnsi="{f["font"]}" w:cs="{f["font"]}"/><w:rtl/>'
            f'<w:sz w:val="{size}"/><w:szCs w:val="{size}"/><w:lang w:bidi="ar-SA"/></w:rPr>'
            f'<w:t xml:space="preserve">{html.escape(text, quote=False)}</w:t></w:r>')


def docx_paragraph(text, f):
    return f'<w:p><w:pPr><w:bidi/><w:jc w:val="both"/></w:pPr>{docx_run(text, f)}</w:p>'


def docx_document(f):
    widths = [1500, 1400, 1400, 1500][:len(f["table"][0])]
    grid = "".join(f'<w:gridCol w:w="{w}"/>' for w in widths)
    border = "".join(f'<w:{side} w:val="single" w:sz="4" w:space="0" w:color="000000"/>'
                     for side in ["top", "left", "bottom", "right", "insideH", "insideV"])
    rows = "".join("<w:tr>" + "".join(
        f'<w:tc><w:tcPr><w:tcW w:w="{w}" w:type="dxa"/></w:tcPr>{docx_paragraph(c, f).replace("both", "right")}</w:tc>'
        for c, w in zip(row, widths)) + "</w:tr>" for row in f["table"])
    table = (f'<w:tbl><w:tblPr><w:bidiVisual/><w:tblW w:w="{sum(widths)}" w:type="dxa"/><w:tblBorders>{border}'
             f'</w:tblBorders><w:tblLayout w:type="fixed"/></w:tblPr><w:tblGrid>{grid}</w:tblGrid>{rows}</w:tbl>')
    body = "".join(docx_paragraph(p, f) for p in f["paragraphs"])
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document {W}><w:body>{body}{table}'
            '<w:p/><w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" '
            'w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr></w:body></w:document>')


def write_docx(path, f):
    _pages.write_docx_package(path, docx_document(f))


def make_docx(name, f, work):
    source = OUT / "sources" / f"{name}.docx"
    write_docx(source, f)
    hb.run(["soffice", f"-env:UserInstallation=file://{work}/lo-profile", "--headless", "--convert-to",
            "pdf:writer_pdf_Export", "--outdir", str(work), str(source)], work)
    shutil.move(work / f"{name}.pdf", OUT / f"{name}.pdf")


# --- XeLaTeX and LuaLaTeX ---------------------------------------------------------


def tex_text(text, latin):
    text = text.replace("%", r"\%")
    return CODE_MARK.sub(lambda m: latin(m.group(1).replace("\\", r"\textbackslash ")), text)


def tex_page(f):
    size = f["size"]
    fontsize = rf"\fontsize{{{size}}}{{{round(size * 1.5)}}}\selectfont" + "\n"
    geometry = rf"\usepackage[a4paper,top=2cm,right=2cm,textwidth={f['width']}cm]{{geometry}}"
    producer = f["producer"]
    if producer == "lualatex":
        preamble = (r"\usepackage[bidi=basic]{babel}" + "\n" + r"\babelprovide[import,main]{arabic}" + "\n"
                    rf"\babelfont{{rm}}[Renderer=HarfBuzz]{{{f['font']}}}")
        latin = lambda s: rf"\foreignlanguage{{english}}{{\texttt{{{s}}}}}"
    elif producer == "xepersian":
        preamble = r"\usepackage{xepersian}" + "\n" + rf"\settextfont{{{f['font']}}}"
        latin = lambda s: rf"\lr{{\texttt{{{s}}}}}"
    else:
        lang = hb.TEX_LANG[f["lang"]]
        option = "[variant=sorani]" if f["lang"] == "ckb" else ""
        preamble = (r"\usepackage{polyglossia}" + "\n" + rf"\setdefaultlanguage{option}{{{lang}}}" + "\n"
                    r"\setotherlanguage{english}" + "\n" + rf"\newfontfamily\{lang}font[Script=Arabic]{{{f['font']}}}")
        latin = lambda s: rf"\textenglish{{\texttt{{{s}}}}}"
    body = "\n\n".join(tex_text(p, latin) for p in f["paragraphs"])
    return (rf"\documentclass[12pt]{{article}}" + "\n" + geometry + "\n" + preamble + "\n"
            r"\pagestyle{empty}" + "\n" + r"\begin{document}" + "\n" + fontsize + body + "\n" + r"\end{document}" + "\n")


def make_tex(name, f, work):
    source = OUT / "sources" / f"{name}.tex"
    source.write_text(tex_page(f))
    shutil.copy(source, work / source.name)
    engine = "lualatex" if f["producer"] == "lualatex" else "xelatex"
    hb.run([engine, "-interaction=nonstopmode", "-halt-on-error", source.name], work)
    shutil.move(work / f"{name}.pdf", OUT / f"{name}.pdf")


MAKERS = {"inkscape": make_inkscape, "scribus": make_scribus, "context": make_context, "gnumeric": make_gnumeric, "abiword": make_abiword,
          "docx-writer": make_docx, "xelatex": make_tex, "xepersian": make_tex, "lualatex": make_tex}


def make(name, f, work):
    (OUT / "sources").mkdir(parents=True, exist_ok=True)
    (OUT / "expected").mkdir(exist_ok=True)
    (OUT / "expected" / f"{name}.txt").write_text("\n".join(expected_lines(f)) + "\n")
    MAKERS[f["producer"]](name, f, work)


def main(load=load_fixtures):
    # HOME and the ConTeXt font names in the temporary folder; ConTeXt finds
    # the system's fonts through OSFONTDIR.
    os.environ.update(SOURCE_DATE_EPOCH="1577836800", TZ="UTC", LC_ALL="C.UTF-8", OSFONTDIR="/usr/share/fonts")
    load()
    names = sys.argv[1:] or list(FIXTURES)
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["HOME"] = tmp
        if any(FIXTURES[n]["producer"] == "context" for n in names):
            hb.run(["mtxrun", "--script", "fonts", "--reload"], tmp)
        for name in names:
            print(name, flush=True)
            make(name, FIXTURES[name], Path(tmp))
    hb.OUT = OUT
    hb.FIXTURES.clear()
    hb.FIXTURES.update(FIXTURES)
    hb.write_tables()


if __name__ == "__main__":
    main()
