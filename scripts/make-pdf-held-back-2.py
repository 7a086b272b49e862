#!/usr/bin/env python3
"""Writes the second held-back set in tests/fixtures/arabic-pdf/held-back-2.

Laid out as held-back-faults (and written by that script's helpers, imported
from scripts/make-pdf-held-back-faults.py): short documents written here,
printed by LibreOffice Writer, Chromium or XeLaTeX in fonts no other fixture
uses, and pages cut from Arabic-script PDFs that Debian ships. They hold
three ways of misreading a page: words of Persian, Urdu and Sorani text cut
one letter early around letters that do not join the next and around the
zero-width non-joiner; ruled table header cells a few points apart read as
one word; a hyphenated number or a percentage that opens a wrapped line of
a right-to-left paragraph read backwards. For each the script writes:

  sources/<name>.fodt|.html|.tex   what the producer was given
  expected/<name>.txt              the text in logical order (documents
                                   written here without a zero-width
                                   non-joiner)
  <name>.pdf                       the PDF
and manifest.tsv and checks.tsv for all of them.

Usage: scripts/make-pdf-held-back-2.py [NAME...]   (all by default)
       scripts/make-pdf-held-back-2.py --fit NAME [FROM TO]  (the left
           indents, 0 to 5 cm by default, that put each number at a line start)

Needs what the older script needs (soffice, chromium, xelatex with
polyglossia, qpdf, pdftotext) and the fonts named below: fonts-freefont-ttf,
fonts-paktype, fonts-farsiweb, fonts-nafees, fonts-sil-alkalami, fonts-arabeyes,
fonts-hosny-thabit, and texlive-lang-arabic for the real pages.
"""
import importlib.util
import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "tests/fixtures/arabic-pdf/held-back-2"

_spec = importlib.util.spec_from_file_location("held_back_faults", ROOT / "scripts/make-pdf-held-back-faults.py")
hb = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hb)

ZWNJ = "\u200c"
# Letters that do not join the letter after them: a word breaks into pieces
# after each.
NON_JOINING = set("اأإآٱدذرزژوؤۆەڕڈڑۇۈۋ")

# --- The texts -------------------------------------------------------------

# Persian as it is written, with zero-width non-joiners (می‌, ‌ها, ‌ای, ‌اند).
PERSIAN_SCHOOL = ("دانش‌آموزان مدرسه ما هر روز صبح زود به کلاس می‌آیند و پیش از زنگ اول درس‌های روز گذشته را "
                  "مرور می‌کنند. روزهای شنبه و دوشنبه کلاس‌های زبان در ساختمان تازه برگزار می‌شود و دبیران "
                  "تمرین‌های تازه‌ای به دانش‌آموزان می‌دهند. پدر و مادرها می‌توانند دفترچه‌های گزارش را از "
                  "دفتر مدرسه بگیرند.")
PERSIAN_RAIN = ("در روزهای گذشته باران زیادی در شهرهای شمالی باریده است و رودخانه‌ها پر از آب شده‌اند. "
                "کشاورزان از این باران‌ها خوشحال‌اند، زیرا زمین‌های خشک دوباره سبز می‌شوند. رانندگان باید "
                "در جاده‌های کوهستانی آرام‌تر برانند و از سفرهای شبانه دوری کنند. اداره هواشناسی می‌گوید "
                "که هوای روزهای آینده آرام خواهد بود.")
PERSIAN_MARKET = ("بازار روز شهر ما هر هفته روز جمعه از ساعت هفت صبح باز می‌شود. کشاورزان میوه‌ها و سبزی‌های "
                  "تازه را از روستاهای دور و نزدیک می‌آورند و در غرفه‌های رنگارنگ می‌فروشند. خریداران زود "
                  "می‌آیند تا انارهای درشت و زردآلوهای شیرین را پیش از دیگران بخرند.")
URDU_FAIR = ("ہمارے گاؤں میں ہر سال بہار کے موسم میں ایک بڑا میلہ لگتا ہے۔ دور دراز سے لوگ آتے ہیں اور "
             "بازار میں رنگ برنگی چیزیں خریدتے ہیں۔ بچے جھولوں پر بیٹھتے ہیں اور بڑے درختوں کے سائے میں "
             "بیٹھ کر چائے پیتے ہیں۔ شام کو اسکول کے طلبہ ڈرامہ پیش کرتے ہیں۔")
SORANI_BOOKS = ("ڕۆژی هەینی بازاڕی کتێب لە ناوەندی شار دەکرێتەوە. خوێندکاران و مامۆستایان لە هەموو "
                "گوندەکانەوە دێن و کتێبی نوێ و ڕۆژنامە و گۆڤار دەکڕن. لە ئێوارەدا شاعیرێکی ناسراو "
                "شیعرەکانی خۆی بۆ ئامادەبووان دەخوێنێتەوە و منداڵانیش گۆرانی دەڵێن.")

# Hyphenated numbers and a percentage, each to open a wrapped line: the
# paragraph's left indent (found by --fit) moves where its lines wrap.
NUMBERS = [
    "أقيمت مساء الجمعة مباراة الدور نصف النهائي في كأس الأحياء بين فريق الشروق وفريق الأمل أمام جمهور كبير "
    "ملأ المدرجات، وانتهت بفوز الشروق 3-2 بعد مباراة مثيرة حتى الدقيقة الأخيرة.",
    "تفتح المكتبة العامة أبوابها للزوار في أيام الأسبوع كلها ما عدا الجمعة، ويستطيع الطلاب استعارة الكتب "
    "لمدة 5-7 أيام حسب نوع الكتاب وعدد النسخ الموجودة منه.",
    "شارك فريق المدرسة في البطولة الإقليمية للمرة الأولى في تاريخه خلال الموسم الدراسي 2019-2020 وحصل فيها "
    "على المركز الثالث بين ستة عشر فريقا.",
    "ارتفعت نسبة النجاح في امتحانات الشهادة الثانوية هذا العام في مدارس المحافظة كلها لتصل إلى 87% بعد أن "
    "كانت أقل من ذلك بكثير في الأعوام الماضية.",
]
NUMBER_PHRASES = [("3-2 بعد", "2-3 بعد"), ("5-7 أيام", "7-5 أيام"), ("2019-2020 وحصل", "2020-2019"),
                  ("87% بعد", "%87 بعد")]
NUMBER_FORMS = [["3-2", "2-3"], ["5-7", "7-5"], ["2019-2020", "2020-2019"], ["87%", "%87"]]

# Ruled tables with short header cells set tight; the long cells wrap onto
# two lines. Rows in reading order, the right cell first.
TABLE_AR = [
    ["اليوم", "المادة", "القاعة", "من", "إلى", "عدد", "المشرف"],
    ["السبت", "الرياضيات التطبيقية", "12", "8", "10", "30", "سعيد"],
    ["الأحد", "قواعد اللغة", "7", "10", "12", "25", "زينب"],
    ["الاثنين", "الفيزياء", "3", "9", "11", "28", "رامي"],
]
TABLE_FA = [
    ["ردیف", "نام تیم", "بازی", "برد", "باخت", "مساوی", "امتیاز"],
    ["1", "ستارگان شمال", "6", "4", "1", "1", "13"],
    ["2", "آزادگان", "6", "3", "2", "1", "10"],
    ["3", "رود زرد", "6", "1", "3", "2", "5"],
]

# --- The fixtures ------------------------------------------------------------


def phrases(text, size=4):
    """The words of TEXT outside those with a zero-width non-joiner, in runs
    of at most SIZE: what must read exactly as written."""
    out, run = [], []
    for word in text.split() + [ZWNJ]:
        if ZWNJ in word or len(run) == size:
            if run:
                out.append(" ".join(run))
            run = [] if ZWNJ in word else [word]
        else:
            run.append(word)
    return out


def cut_forms(word):
    """The misreadings of WORD seen on such pages. Before a zero-width
    non-joiner: the word space put one letter early, before the last letter
    of the piece before it (م یکند). At a letter that does not join the next:
    the space put before that letter, one letter early (چی زهایی), or at the
    gap after it, inside the word (چیز یں)."""
    if ZWNJ in word:
        a, b = word.split(ZWNJ, 1)
        return [a[:-1] + " " + a[-1] + b.replace(ZWNJ, "")]
    out = []
    for k in range(1, len(word) - 1):
        if word[k] in NON_JOINING and word[k - 1] not in NON_JOINING:
            out.append(word[:k] + " " + word[k:])
        if word[k] in NON_JOINING and word[k + 1].isalpha() and word[k + 1] not in NON_JOINING:
            out.append(word[:k + 1] + " " + word[k + 1:])
    return out


def script_checks(text, cut_words):
    checks = [(p, "") for p in phrases(text)]
    # As written, with the stop or comma after them, as the reader gives them.
    zwnj_words = [w for w in text.split() if ZWNJ in w]
    for w in dict.fromkeys(zwnj_words + cut_words):
        checks += [("", m) for m in cut_forms(w)]
    return checks


def table_checks(rows):
    header = rows[0]
    checks = [(w, "") for w in header]
    checks += [(c, "") for row in rows[1:] for c in row if " " in c]
    checks += [("", a + b) for a, b in zip(header, header[1:])]
    return checks


def load_fixtures():
    hb.FIXTURES.clear()
    fixture = hb.fixture

    # Item 8: Persian, Urdu and Sorani words around non-joining letters and
    # the zero-width non-joiner.
    for name, producer, font, size, lang, text, cut in [
        ("nonjoin-fa-xelatex-thabit", "xelatex", "Thabit", 11, "fa", PERSIAN_SCHOOL,
         ["روزهای", "دوشنبه", "برگزار"]),
        ("nonjoin-fa-xelatex-freeserif", "xelatex", "FreeSerif", 14, "fa", PERSIAN_RAIN,
         ["روزهای", "زیادی", "دوباره", "کشاورزان"]),
        ("nonjoin-fa-writer-homa", "writer", "Homa", 13, "fa", PERSIAN_RAIN,
         ["روزهای", "زیادی", "دوباره", "کشاورزان"]),
        ("nonjoin-fa-chromium-alkalami", "chromium", "Alkalami", 14, "fa", PERSIAN_MARKET,
         ["بازار", "روستاهای", "زردآلوهای", "درشت"]),
        ("nonjoin-ur-xelatex-freeserif", "xelatex", "FreeSerif", 10, "ur", URDU_FAIR,
         ["بازار", "درختوں", "برنگی", "چیزیں", "خریدتے"]),
        ("nonjoin-ur-writer-nafees", "writer", "Nafees Web Naskh", 13, "ur", URDU_FAIR,
         ["بازار", "درختوں", "برنگی", "چیزیں", "خریدتے"]),
        ("nonjoin-ckb-writer-tehreer", "writer", "PakType Tehreer", 14, "ckb", SORANI_BOOKS,
         ["ڕۆژی", "بازاڕی", "گوندەکانەوە", "ئامادەبووان"]),
        ("nonjoin-ckb-chromium-paktype", "chromium", "PakType Naskh Basic", 13, "ckb", SORANI_BOOKS,
         ["ڕۆژی", "بازاڕی", "گوندەکانەوە", "ئامادەبووان"]),
    ]:
        fixture(name, producer=producer, font=font, size=size, lang=lang, written=ZWNJ not in text,
                blocks=[("p", text, 0)], item=8,
                description=f"{'an' if lang == 'ur' else 'a'} {hb.LANG_NAME[lang]} paragraph: words that break at non-joining letters"
                            + (" and zero-width non-joiners" if ZWNJ in text else ""),
                checks=script_checks(text, cut))

    # Pages of real documents Debian ships (texlive-lang-arabic
    # 2022.20230122-1). Their phrases were read off the page as drawn
    # (pdftoppm), where the text layer maps the letters right.
    for name, font, size, path, page, description, checks in REAL_PAGES:
        fixture(name, producer="real", font=font, size=size, lang="fa", source=(path, page), blocks=[], item=8,
                description=description, checks=checks)

    # Item 5: ruled tables with short header cells set tight.
    fixture("table-tight-writer-khalid", producer="writer", font="Khalid", size=12, blocks=[("table", TABLE_AR, 0)],
            widths=[1.3, 1.6, 1.2, 0.6, 0.7, 0.8, 1.4], padding="0cm", line_height=0.85, item=5,
            description="ruled header cells a few points apart (cell padding 0); two-line cells set tight",
            checks=table_checks(TABLE_AR))
    fixture("table-tight-writer-freeserif", producer="writer", font="FreeSerif", size=11, lang="fa",
            blocks=[("table", TABLE_FA, 0)], widths=[0.9, 1.5, 0.9, 0.8, 1.0, 1.1, 1.2], padding="0.05cm",
            line_height=0.9, item=5,
            description="ruled header cells a few points apart (cell padding 0.05 cm); two-line cells set tight",
            checks=table_checks(TABLE_FA))
    fixture("table-tight-chromium-homa", producer="chromium", font="Homa", size=12, lang="fa",
            blocks=[("table", TABLE_FA, 0)], padding="0 1px", line_height=0.9, item=5,
            description="border-collapse table, cell padding 1 px: header cells a few points apart",
            checks=table_checks(TABLE_FA))
    fixture("table-tight-xelatex-salem", producer="xelatex", font="Salem", size=12,
            blocks=[("table", TABLE_AR, 0)], tabcolsep=1, wrap_columns={1: 1.5}, item=5,
            description="tabular with | rules, \\tabcolsep 1 pt: header cells a few points apart",
            checks=table_checks(TABLE_AR))

    # Item 2: hyphenated numbers and a percentage opening wrapped lines.
    for name, producer, font, size in [("number-wrap-chromium-freeserif", "chromium", "FreeSerif", 12),
                                       ("number-wrap-chromium-alkalami", "chromium", "Alkalami", 15),
                                       ("number-wrap-writer-hani", "writer", "Hani", 13),
                                       ("number-wrap-writer-tarablus", "writer", "Tarablus", 14)]:
        fixture(name, producer=producer, font=font, size=size, width=15,
                blocks=hb.paragraphs(NUMBERS, None, INDENTS[name]), item=2,
                description="hyphenated numbers and a percentage opening wrapped lines of right-to-left paragraphs",
                checks=NUMBER_PHRASES)


def real_checks(phrases_read, zwnj_words, cut_words=(), seen=()):
    """A real page's checks: phrases read off the page as drawn, and the
    misreadings of its words with a zero-width non-joiner or a non-joining
    letter in the form the fault takes, and any others seen."""
    checks = [(p, "") for p in phrases_read]
    for w in list(zwnj_words) + list(cut_words):
        checks += [("", m) for m in cut_forms(w)]
    return checks + [("", m) for m in seen]


LSHORT = "/usr/share/doc/texlive-doc/latex/lshort-persian/lshort.pdf"
ALPHA_PERSIAN = "/usr/share/doc/texlive-doc/bibtex/alpha-persian/alpha-persian-p.userguide.pdf"
REAL_PAGES = [
    # xdvipdfmx 0.7.9, the Lotus face the document embeds: the preface, with
    # words written with a zero-width non-joiner after می and before ها.
    ("real-lshort-persian-p5", "ALotus (embedded)", 11, LSHORT, 5,
     "page 5 of the Persian LaTeX introduction (lshort-persian), texlive-lang-arabic",
     real_checks(["است که برای تولید نوشتار با کیفیت عالی علمی و ریاضی بسیار مناسب است.",
                  "چگونه چیزهایی را تغییر دهید", "الصاق تصویرهای", "ذخیره و الصاق آنها،",
                  "ساختار ابتدایی نوشتارهای لاتک", "در این زمینه ارائه شده است."],
                 ["می‌کند.", "می‌شود:", "می‌سازد.", "می‌آموزید.", "می‌دهد.", "می‌شود", "می‌شود.", "می‌گیرید",
                  "می‌دهد", "می‌پردازد"],
                 ["چیزهایی", "تصویرهای"])),
    # XeTeX 0.99999 (xdvipdfmx), the Yas face the document embeds: a
    # numbered list and running text of a Persian user guide.
    ("real-alpha-persian-p5", "Yas (embedded)", 12, ALPHA_PERSIAN, 5,
     "page 5 of the Persian user guide of alpha-persian, texlive-lang-arabic",
     real_checks(["لاتک ثبات دارد.", "رسم جداول و نوشتن مراجع و فراخوانی تصاویر", "قابل اجرا بر روی بیشتر",
                  "لاتک بسیار مناسب و استاندارد برای", "لاتک رایگان است.", "ایجاد مراجع در لاتک",
                  "این روش، یک روش قدرتمند و"],
                 ["نمی‌ریزد)", "می‌باشد.", "می‌شوند.", "دستگاه‌های", "نوشته‌ها", "ارجاع‌ها", "سبک‌های"])),
    # xdvipdfmx 20210318, the IRXLotus face the document embeds: verse set as
    # justified paragraphs, a page of a package's right-to-left test.
    ("real-bidi-atbegshi-rtl", "IRXLotus (embedded)", 10,
     "/usr/share/doc/texlive-doc/xelatex/bidi-atbegshi/test-RTL.pdf", 1,
     "the right-to-left test page of bidi-atbegshi (Persian verse as paragraphs), texlive-lang-arabic",
     real_checks(["کنون ای خردمند وصف خرد بدین جایگه گفتن اندرخورد", "که گوش نیوشنده زو برخورد خرد بهتر",
                  "ازو شادمانی وزویت غمیست وزویت فزونی وزویت کمیست", "هشیوار دیوانه خواند ورا",
                  "خرد را شناس نگهبان جانست", "نخستین که آتش به جنبش دمید"],
                 ["بی‌چشم", "بی‌گمان"], ["اندرخورد", "خردمند", "دیوانه", "شادمانی"])),
]

# Each number fixture's left indents (cm), one per paragraph: those that make
# its producer wrap just before the number (found by --fit).
INDENTS = {
    "number-wrap-chromium-freeserif": [4.6, 7.3, 2.2, 1.0],
    "number-wrap-chromium-alkalami": [2.9, 0, 0.3, 6.8],
    "number-wrap-writer-hani": [2.8, 5.5, 0.3, 6.5],
    "number-wrap-writer-tarablus": [2.2, 7.9, 7.0, 6.1],
}

# --- Sources beyond the older script's -----------------------------------------


def tex_table(f, rows):
    """A right-to-left tabular ruled with | and \\hline, \\tabcolsep as the
    fixture sets it; the columns of wrap_columns are set as paragraphs of
    that width (cm) so their long cells wrap."""
    wrap = f.get("wrap_columns", {})
    spec = "|" + "|".join(f"p{{{wrap[i]}cm}}" if i in wrap else "c" for i in range(len(rows[0]))) + "|"
    body = "".join(" & ".join(row) + r" \\\hline" + "\n" for row in rows)
    return (rf"{{\setlength{{\tabcolsep}}{{{f['tabcolsep']}pt}}\renewcommand{{\arraystretch}}{{0.9}}"
            f"\n\\begin{{tabular}}{{{spec}}}\\hline\n{body}\\end{{tabular}}}}")


def tex(f):
    """The older script's page, with tables and with body sizes above the
    article class's 12 pt."""
    blocks = [(k, tex_table(f, c) if k == "table" else c, i) for k, c, i in f["blocks"]]
    size = f["size"]
    page = hb_tex(dict(f, blocks=blocks, size=min(size, 12)))
    if size > 12:
        page = page.replace(r"\begin{document}", rf"\begin{{document}}\fontsize{{{size}}}{{{round(size * 1.25)}}}\selectfont")
    return page


# The older script's make() writes a TeX page through its module's tex():
# it is given this one, which falls back on the older one.
hb_tex = hb.tex
hb.tex = tex


def fit(name, work, start=0.0, stop=5.0):
    """Prints, for each left indent from START to STOP cm, which paragraphs
    of NAME open a line with their number."""
    hb.OUT = work / "out"
    for i in range(round(start * 10), round(stop * 10) + 1):
        INDENTS[name] = [i / 10] * len(NUMBERS)
        load_fixtures()
        hb.make(name, hb.FIXTURES[name], work)
        lines = hb.lines_of(hb.OUT / f"{name}.pdf")
        print(i / 10, [opens_line(lines, forms) for forms in NUMBER_FORMS], flush=True)


def opens_line(lines, forms):
    """Whether one of FORMS (a number either way round) opens a line; the
    witness may write the word after it without a space."""
    return any(line.split()[0].startswith(tuple(forms)) for line in lines if line.split())


def main():
    os.environ.update(SOURCE_DATE_EPOCH="1577836800", TZ="UTC", LC_ALL="C.UTF-8")
    if sys.argv[1:2] == ["--fit"]:
        with tempfile.TemporaryDirectory() as tmp:
            fit(sys.argv[2], Path(tmp), *map(float, sys.argv[3:5]))
        return
    hb.OUT = OUT
    load_fixtures()
    names = sys.argv[1:] or list(hb.FIXTURES)
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            hb.make(name, hb.FIXTURES[name], Path(tmp))
    hb.write_tables()


if __name__ == "__main__":
    main()
