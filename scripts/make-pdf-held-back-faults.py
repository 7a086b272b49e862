#!/usr/bin/env python3
"""Writes the held-back fault fixtures in tests/fixtures/arabic-pdf/held-back-faults.

Each fixture is one short document, written here, printed by one producer
(LibreOffice Writer from a flat OpenDocument text, Chromium's print-to-PDF of
an HTML page, XeLaTeX with polyglossia) in one font, or a few pages cut from
an Arabic-script PDF that Debian ships. For each the script writes:

  sources/<name>.fodt|.html|.tex   what the producer was given
  expected/<name>.txt              the text in logical order, one line per
                                   paragraph or table cell (a table row by
                                   row, its right cell first)
  <name>.pdf                       the PDF
and, for all of them, manifest.tsv and checks.tsv (the phrases that must be
read as written, and the misreadings that must not appear).

Usage: scripts/make-pdf-held-back-faults.py [NAME...]   (all by default)
       scripts/make-pdf-held-back-faults.py --fit|--fit-pads NAME

Needs (only here, neither the build nor the tests run them): soffice
(libreoffice-writer-nogui), chromium, xelatex (texlive-xetex with polyglossia
and the bidi package of texlive-lang-arabic), qpdf, pdftotext (poppler-utils,
for --fit) and the fonts named below (fonts-noto-ui-core, fonts-sil-harmattan,
fonts-lemonada, fonts-freefarsi, fonts-unikurdweb).
"""
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "tests/fixtures/arabic-pdf/held-back-faults"

# --- The texts -------------------------------------------------------------

KERNING = [
    "أعلنت وزارة التربية الجزائرية أن العام الدراسي الجديد يبدأ في الأسبوع الرابع من شهر سبتمبر.",
    "وقالت الوزارة إن الزيارات الميدانية للمدارس ستزداد، وإن الإدارة ستوزع الكتب قبل بدء الدوام بيومين.",
    "تحدث المهندس عن سرعة المحرك بالدوران الكامل، وعن زاوية الشفرات في المراوح الكبيرة.",
    "تعلم الطلاب في درس التربية المدنية معنى الديمقراطية والحوار واحترام الرأي الآخر.",
]
KERNING_WORDS = ["وزارة", "الجزائرية", "الدراسي", "الرابع", "الوزارة", "الزيارات", "الإدارة", "الدوام",
                 "بالدوران", "زاوية", "المراوح", "الديمقراطية", "والحوار", "واحترام"]

# A hyphenated number that opens a wrapped line: the words before it are
# padded until the producer wraps just before the number.
NUMBERS = [
    "يستقبل النادي الرياضي في حينا طلبات الانضمام من الأطفال والشباب طوال العام، وتقام التمارين في الصالة "
    "المغلقة أيام السبت والاثنين والأربعاء{pad} 10-12 صباحا، ويشرف عليها مدربون متطوعون من أبناء الحي.",
    "انتهت المباراة النهائية لبطولة المدارس على ملعب البلدية مساء أمس بعد شوط ثان مثير، وفاز فيها فريق "
    "مدرستنا{pad} 2-1 على فريق المدرسة المجاورة، واحتفل اللاعبون مع أهاليهم حتى المساء.",
    "وضعت البلدية خطة لتجديد الحدائق العامة وزراعة الأشجار على جانبي الطرق الرئيسية وإصلاح الإنارة في "
    "الأزقة القديمة{pad} 2024-2025 بميزانية تزيد على ما صرف في الأعوام الماضية.",
]
NUMBER_PHRASES = [("10-12 صباحا،", "12-10"), ("2-1 على", "1-2 على"), ("2024-2025 بميزانية", "2025-2024")]

LATIN = [
    "يدعم الحاسوب المحمول الجديد شبكات Wi-Fi 6E السريعة في البيت والمكتب، ويأتي مع نظام Windows 11 "
    "جاهزا للعمل، وفيه منفذان من نوع USB 3.2 لنقل الصور والملفات الكبيرة في ثوان قليلة.",
    "ينصح الفني بتحديث Windows 11 قبل نقل الملفات، وبشراء موجه يدعم Wi-Fi 6E إن كانت البيوت كبيرة، "
    "وبقرص خارجي من نوع USB 3.2 لحفظ نسخة احتياطية كل شهر.",
]
LATIN_PHRASES = [("Wi-Fi 6E", "6E Wi-Fi"), ("Windows 11", "11 Windows"), ("USB 3.2", "3.2 USB")]

BRACKETS = [
    "ارتفعت أسعار الخضار في السوق المركزي هذا الشهر بنسبة 12%{pad} (انظر الجدول الثاني في آخر هذا "
    "التقرير) بسبب قلة الأمطار في فصل الربيع.",
    "وقال حارس المرمى للصحفيين بعد المباراة{pad}: «لعبنا بقلب واحد أمام جمهورنا الوفي، وسنعود أقوى في "
    "الموسم القادم». ثم غادر الملعب مع زملائه.",
]

TABLE = [
    ["المركز", "المدرسة", "الطلاب", "ذهب", "فضة", "برونز", "المجموع"],
    ["1", "الياسمين الشرقية", "40", "5", "3", "2", "10"],
    ["2", "النخيل الذهبي", "35", "4", "4", "1", "9"],
    ["3", "الرواد", "28", "2", "3", "3", "8"],
]

PERSIAN = ("کتابخانه عمومی شهر از ماه آینده ساعت کار خود را تغییر خواهد داد. کودکان روزهای پنجشنبه با پدر و "
           "مادر خود برای شنیدن داستان به سالن کوچک طبقه دوم بیایند. پارکینگ کنار ساختمان رایگان است، چای "
           "گرم در کافه کتابخانه آماده است و ژاکت و چتر را می توان به نگهبان سپرد.")
URDU = ("ہمارے محلے کی لائبریری اب ہفتے میں چھ دن کھلی رہے گی۔ بچوں کے لیے کہانیوں کی نئی کتابیں آئی ہیں "
        "اور بڑوں کے لیے اخبار بھی موجود ہیں۔ گھر لے جا کر پڑھنے کے لیے رکنیت کا کارڈ مفت ہے۔")
SORANI = ("کتێبخانەی گشتیی شار لە مانگی داهاتوودا کاتەکانی کارکردنی دەگۆڕێت. منداڵان دەتوانن ڕۆژانی "
          "پێنجشەممە لەگەڵ دایک و باوکیان بێن بۆ گوێگرتن لە چیرۆک. پارکی ئۆتۆمبێل بەخۆڕاییە و چای گەرم "
          "ئامادەیە.")
# Persian as it is written, with a zero-width non-joiner after می and before
# ها: the page draws no glyph for it, so the text holds no written form to
# compare with; the checks hold the words around it and the misreadings.
PERSIAN_ZWNJ = ("کتابخانه‌ها در تابستان تا ساعت هشت شب باز می‌مانند و کودکان می‌توانند "
                "کتاب‌های تازه را امانت بگیرند. کارمندان به پرسش‌های مردم پاسخ می‌دهند و "
                "فهرست کتاب‌ها را هر هفته به روز می‌کنند.")
PERSIAN_ZWNJ_CHECKS = [("در تابستان تا ساعت هشت شب باز", "م یمانند"), ("", "م یتوانند"),
                       ("امانت بگیرند.", "م یدهند"), ("کارمندان به", "م یکنند."), ("", "پرس شهای")]
SCRIPT_WORDS = {
    "fa": ["کتابخانه", "پنجشنبه", "پارکینگ", "چای", "ژاکت", "کوچک", "گرم"],
    "ur": ["ہمارے", "لائبریری", "چھ", "کہانیوں", "گھر", "پڑھنے", "رکنیت", "کارڈ"],
    "ckb": ["کتێبخانەی", "دەگۆڕێت.", "منداڵان", "ڕۆژانی", "پێنجشەممە", "لەگەڵ", "گوێگرتن", "چیرۆک.",
            "ئۆتۆمبێل", "بەخۆڕاییە"],
}

# --- The fixtures ------------------------------------------------------------
# name: producer, font family, body size, text width (cm), alignment, blocks
# (("p", text, left indent in cm) or ("table", rows, 0)), item, description,
# checks (phrase, misreading; either may be "").

def paragraphs(texts, pads=None, indents=None):
    pads = pads or [""] * len(texts)
    indents = indents or [0] * len(texts)
    return [("p", t.replace("{pad}", p), i) for t, p, i in zip(texts, pads, indents)]


FIXTURES = {}


def fixture(name, **kw):
    kw.setdefault("align", "right")
    kw.setdefault("width", 17)
    kw.setdefault("lang", "ar")
    kw.setdefault("line_height", None)
    FIXTURES[name] = kw


def load_fixtures():
    # Of the Arabic fonts Debian 12 ships outside the matrix, only Noto Sans
    # Arabic UI kerns ر/ز/و + ا (the alef after them drawn 0.025 em closer).
    for producer in ["writer", "chromium"]:
        fixture(f"kerning-{producer}", producer=producer, font="Noto Sans Arabic UI", size=14,
                blocks=paragraphs(KERNING), item=1,
                description="ر/ز/و + ا pairs kerned with TJ offsets",
                checks=[(w, "") for w in KERNING_WORDS])

    number_checks = [(a, b) for a, b in NUMBER_PHRASES]
    fixture("number-wrap-writer", producer="writer", font="Lemonada", size=12, width=12,
            blocks=paragraphs(NUMBERS, *PADS["number-wrap-writer"]), item=2,
            description="hyphenated numbers opening wrapped lines of right-to-left paragraphs",
            checks=number_checks)
    fixture("number-wrap-chromium", producer="chromium", font="Noto Naskh Arabic UI", size=13, width=12,
            blocks=paragraphs(NUMBERS, *PADS["number-wrap-chromium"]), item=2,
            description="hyphenated numbers opening wrapped lines of right-to-left paragraphs",
            checks=number_checks)
    fixture("number-wrap-xelatex", producer="xelatex", font="Harmattan", size=12, width=12,
            blocks=paragraphs(NUMBERS, *PADS["number-wrap-xelatex"]), item=2,
            description="hyphenated numbers opening wrapped lines of right-to-left paragraphs",
            checks=number_checks)

    latin_checks = [(a, b) for a, b in LATIN_PHRASES]
    fixture("latin-justified-writer", producer="writer", font="Lemonada", size=12, width=7, align="justify",
            blocks=paragraphs(LATIN), item=3,
            description="Latin pairs in justified right-to-left lines, set far apart",
            checks=latin_checks)
    fixture("latin-justified-chromium", producer="chromium", font="Lemonada", size=12, width=7, align="justify",
            blocks=paragraphs(LATIN), item=3,
            description="Latin pairs in justified right-to-left lines, set far apart",
            checks=latin_checks)

    bracket_checks = [("(انظر", ")انظر"), ("التقرير)", "التقرير("), ("«لعبنا", "»لعبنا"),
                      ("القادم».", "القادم«.")]
    for producer, font, size in [("xelatex", "Harmattan", 12), ("writer", "Noto Naskh Arabic UI", 13),
                                 ("chromium", "Harmattan", 14)]:
        name = f"brackets-wrap-{producer}"
        fixture(name, producer=producer, font=font, size=size, width=10,
                blocks=paragraphs(BRACKETS, *PADS[name]), item=4,
                description="a bracket pair and a guillemet pair each split by a line break",
                checks=bracket_checks)

    table_checks = [(w, "") for w in TABLE[0]] + [("الياسمين الشرقية", ""), ("النخيل الذهبي", "")]
    fixture("table-tight-chromium", producer="chromium", font="Noto Naskh Arabic UI", size=12,
            blocks=[("table", TABLE, 0)], line_height=0.9, item=5,
            description="ruled header cells a few points apart; two-line cells set tight",
            checks=table_checks)
    fixture("table-tight-writer", producer="writer", font="Harmattan", size=12,
            blocks=[("table", TABLE, 0)], line_height=0.8, item=5,
            description="ruled header cells a few points apart; two-line cells set tight",
            checks=table_checks)

    for lang, text, tex_font, other_font in [("fa", PERSIAN, "FreeFarsi", "Lemonada"),
                                             ("ur", URDU, "Lemonada", "Harmattan"),
                                             ("ckb", SORANI, "Noto Sans Arabic UI", "Unikurd Web")]:
        checks = [(w, "") for w in SCRIPT_WORDS[lang]]
        fixture(f"script-{lang}-xelatex", producer="xelatex", font=tex_font, size=12, lang=lang,
                blocks=[("p", text, 0)], item=8, description=f"a {LANG_NAME[lang]} paragraph", checks=checks)
        fixture(f"script-{lang}-writer", producer="writer", font=other_font, size=13, lang=lang,
                blocks=[("p", text, 0)], item=8, description=f"a {LANG_NAME[lang]} paragraph", checks=checks)


    for producer, font in [("xelatex", "FreeFarsi"), ("writer", "Lemonada")]:
        fixture(f"script-fa-zwnj-{producer}", producer=producer, font=font, size=13, lang="fa", written=False,
                blocks=[("p", PERSIAN_ZWNJ, 0)], item=8,
                description="a Persian paragraph with zero-width non-joiners after می and before ها",
                checks=PERSIAN_ZWNJ_CHECKS)
    # A page of a real Persian document Debian ships (texlive-lang-arabic
    # 2022.20230122-1): xdvipdfmx 0.7.9 in the Lotus face the document
    # embeds. Its text is not written out; the phrases below were read off
    # the page as drawn (pdftoppm).
    fixture("real-lshort-persian-p20", producer="real", font="ALotus (embedded)", size=11, lang="fa",
            source=("/usr/share/doc/texlive-doc/latex/lshort-persian/lshort.pdf", 20), blocks=[], item=8,
            description="page 20 of the Persian LaTeX introduction (lshort-persian), texlive-lang-arabic",
            checks=[("چیزهایی که باید بدانید", "چی زهایی"), ("", "م یکند"), ("", "نم یتوانید"), ("", "نم یشود"),
                    ("", "م یدهد")])

    # A sample page of the XB Kayhan face (xdvipdfmx 20200315): its text layer
    # writes a final ه and the ی joined to it as ه alone, and the word space
    # after them must stay.
    fixture("real-xepersian-xb-p2", producer="real", font="XB Kayhan (embedded)", size=48, lang="fa",
            source=("/usr/share/doc/texlive-doc/xelatex/xepersian-hm/xepersian-XB.pdf", 2), blocks=[], item=8,
            description="page 2 of the XB font samples of xepersian-hm, texlive-lang-arabic",
            checks=[("جایی تابی چاپی", "راهجایی"), ("", "چاههتلاشهایی"), ("", "راهتلاشهایی"),
                    ("که کتابهایی که", "")])
    # The same sample justified by kashida drawn as rules (texnegar's
    # leaders+hrule): the words' joins are stretched by red rules between
    # the glyphs, and a final ی joined to the letter before it is not in the
    # text layer (the page shows راهی جایی تابی چاپی).
    fixture("real-xepersian-xb-p3", producer="real", font="XB Kayhan (embedded)", size=48, lang="fa",
            source=("/usr/share/doc/texlive-doc/xelatex/xepersian-hm/xepersian-XB.pdf", 3), blocks=[], item=8,
            description="page 3 of the XB font samples of xepersian-hm, kashida by rules, texlive-lang-arabic",
            checks=[("", "راھجایتابچاپ"), ("", "شتابهایتابچاپ"), ("", "کتابهایکه"), ("که کتابهای", "")])


LANG_NAME = {"ar": "Arabic", "fa": "Persian", "ur": "Urdu", "ckb": "Sorani Kurdish"}
# The words that may stand for "{pad}" in each paragraph of a kind of
# fixture: put before the number or bracket, they move it along the line.
PAD_CHOICES = {
    "number-wrap": [
        ["", " من كل أسبوع", " من كل أسبوع بين الساعات", " من كل أسبوع في الصباح بين الساعات",
         " من كل أسبوع ما عدا أيام العطل بين الساعات", " من كل أسبوع ما عدا أيام العطل الرسمية بين الساعات",
         " من كل أسبوع طوال العام الدراسي ما عدا أيام العطل بين الساعات"],
        ["", " بنتيجة", " بجدارة بنتيجة", " بعد وقت إضافي بنتيجة", " بعد شوط ثان صعب بنتيجة",
         " بفضل هدف متأخر بنتيجة", " بفضل هدفين من رأس الحربة بنتيجة", " بفضل لاعبيه الشباب وحارس مرماه بنتيجة"],
        ["", " خلال العامين", " في الحي الغربي خلال العامين", " والشوارع الضيقة خلال العامين",
         " والشوارع الضيقة في الحي الغربي خلال العامين", " في الحي الغربي والحي الشرقي خلال العامين",
         " والشوارع الضيقة في الحي الغربي والحي الشرقي خلال العامين"],
    ],
    "brackets-wrap": [
        ["", " تقريبا", " عن الشهر الماضي", " مقارنة بالشهر الماضي", " مقارنة بالشهر نفسه من العام الماضي",
         " عن الشهر الماضي في أغلب الأحياء", " مقارنة بالشهر الماضي في أغلب أحياء المدينة"],
        ["", " الأخيرة", " النهائية", " النهائية أمس", " النهائية مساء أمس", " النهائية في ملعب المدينة",
         " النهائية مساء أمس في ملعب المدينة"],
    ],
}
# What must stand where: a number at the start of a line (either way round),
# or a pair split by a line break.
PAD_TARGETS = {
    "number-wrap": [("start", ["10-12", "12-10"]), ("start", ["2-1", "1-2"]), ("start", ["2024-2025", "2025-2024"])],
    "brackets-wrap": [("split", "()"), ("split", "«»")],
}
# Each padded fixture's words and left indents, one per paragraph: those that
# make its producer wrap where the fixture needs it (found by --fit, --fit-pads).
PADS = {
    "number-wrap-writer": (["", " بعد شوط ثان صعب بنتيجة", ""], [1.5, 1.5, 2.8]),
    "number-wrap-chromium": (["", "", ""], [0.1, 2.9, 2.1]),
    "number-wrap-xelatex": (["", " بنتيجة", " في الحي الغربي خلال العامين"], [2.5, 2.5, 2.5]),
    "brackets-wrap-xelatex": (["", ""], [0, 0]),
    "brackets-wrap-writer": ([" عن الشهر الماضي", " النهائية"], [0, 0]),
    "brackets-wrap-chromium": ([" مقارنة بالشهر نفسه من العام الماضي", " النهائية مساء أمس"], [0, 0]),
}

# --- Writing the sources -----------------------------------------------------

ODF_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
          'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"')
ODF_LANG = {"ar": ("ar", "SA"), "fa": ("fa", "IR"), "ur": ("ur", "PK"), "ckb": ("ckb", "IQ")}


def fodt(f):
    language, country = ODF_LANG[f["lang"]]
    align = "justify" if f["align"] == "justify" else "end"
    line = f' fo:line-height="{round(f["line_height"] * 100)}%"' if f["line_height"] else ""
    margin_left = 21 - 2 - f["width"]
    text = (f'<style:text-properties style:font-name="F" style:font-name-complex="F" fo:font-size="{f["size"]}pt" '
            f'style:font-size-complex="{f["size"]}pt" fo:language="{language}" fo:country="{country}" '
            f'style:language-complex="{language}" style:country-complex="{country}"/>')
    body = []
    for kind, content, indent in f["blocks"]:
        if kind == "p":
            style = f"I{round(indent * 10)}" if indent else "Text"
            body.append(f'<text:p text:style-name="{style}">{html.escape(content, quote=False)}</text:p>')
        else:
            body.append('<table:table table:style-name="Table">')
            for i in range(len(content[0])):
                body.append(f'<table:table-column table:style-name="C{i}"/>')
            for row in content:
                body.append("<table:table-row>" + "".join(
                    '<table:table-cell table:style-name="Cell" office:value-type="string">'
                    f'<text:p text:style-name="CellText">{html.escape(c, quote=False)}</text:p></table:table-cell>'
                    for c in row) + "</table:table-row>")
            body.append("</table:table>")
    columns = "".join(
        f'<style:style style:name="I{round(b[2] * 10)}" style:family="paragraph" style:parent-style-name="Text">'
        f'<style:paragraph-properties fo:margin-left="{b[2]}cm"/></style:style>' for b in f["blocks"] if b[2])
    if any(b[0] == "table" for b in f["blocks"]):
        # Columns as narrow as their widest word allows: the header cells
        # close together, the school names wrapped onto two lines.
        widths = f.get("widths", [1.5, 1.7, 1.3, 0.9, 0.9, 1.2, 1.6])
        columns = "".join(f'<style:style style:name="C{i}" style:family="table-column"><style:table-column-properties '
                          f'style:column-width="{w}cm"/></style:style>' for i, w in enumerate(widths))
        columns += (f'<style:style style:name="Table" style:family="table"><style:table-properties '
                    f'style:width="{sum(widths)}cm" table:align="right" style:writing-mode="rl-tb"/></style:style>'
                    '<style:style style:name="Cell" style:family="table-cell"><style:table-cell-properties '
                    f'fo:border="0.5pt solid #000000" fo:padding="{f.get("padding", "0.03cm")}"/></style:style>')
    return f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document {ODF_NS} office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls><style:font-face style:name="F" svg:font-family="&apos;{f["font"]}&apos;"/></office:font-face-decls>
<office:styles>
<style:default-style style:family="paragraph">
<style:paragraph-properties style:writing-mode="rl-tb" fo:margin-bottom="0.2cm"/>
{text}
</style:default-style>
<style:style style:name="Text" style:family="paragraph">
<style:paragraph-properties style:writing-mode="rl-tb" fo:text-align="{align}" style:justify-single-word="false"/>
</style:style>
<style:style style:name="CellText" style:family="paragraph">
<style:paragraph-properties style:writing-mode="rl-tb" fo:text-align="end" fo:margin-bottom="0cm"{line}/>
</style:style>
</office:styles>
<office:automatic-styles>
<style:page-layout style:name="A4"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"
 fo:margin-top="2cm" fo:margin-bottom="2cm" fo:margin-left="{margin_left}cm" fo:margin-right="2cm" style:writing-mode="rl-tb"/></style:page-layout>
{columns}
</office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="A4"/></office:master-styles>
<office:body><office:text>
{chr(10).join(body)}
</office:text></office:body></office:document>
'''


def html_page(f):
    line = f"td {{ line-height: {f['line_height']}; }}" if f["line_height"] else ""
    body = []
    for kind, content, indent in f["blocks"]:
        if kind == "p":
            style = f' style="margin-left: {indent}cm"' if indent else ""
            body.append(f"<p{style}>{html.escape(content, quote=False)}</p>")
        else:
            body.append("<table>")
            for row in content:
                body.append("<tr>" + "".join(f"<td>{html.escape(c, quote=False)}</td>" for c in row) + "</tr>")
            body.append("</table>")
    return f'''<!DOCTYPE html>
<html dir="rtl" lang="{f["lang"]}">
<head>
<meta charset="utf-8">
<style>
@page {{ size: 21cm 29.7cm; margin: 2cm; }}
body {{ font-family: "{f["font"]}"; font-size: {f["size"]}pt; width: {f["width"]}cm; }}
p {{ text-align: {f["align"]}; }}
table {{ border-collapse: collapse; font-size: {f["size"]}pt; }}
td {{ border: 0.75pt solid black; padding: {f.get("padding", "1pt 2.5pt")}; width: 1em; }}
{line}
</style>
</head>
<body>
{chr(10).join(body)}
</body>
</html>
'''


TEX_LANG = {"ar": "arabic", "fa": "persian", "ur": "urdu", "ckb": "kurdish"}


def tex(f):
    lang = TEX_LANG[f["lang"]]
    option = "[variant=sorani]" if f["lang"] == "ckb" else ""
    body = []
    for kind, content, indent in f["blocks"]:
        text = content.replace("%", r"\%")
        body.append(rf"{{\leftskip={indent}cm {text}\par}}" + "\n" if indent else text + "\n")
    return rf'''\documentclass[{f["size"]}pt]{{article}}
\usepackage[a4paper,top=2cm,right=2cm,textwidth={f["width"]}cm]{{geometry}}
\usepackage{{polyglossia}}
\setdefaultlanguage{option}{{{lang}}}
\setotherlanguage{{english}}
\newfontfamily\{lang}font[Script=Arabic]{{{f["font"]}}}
\pagestyle{{empty}}
\begin{{document}}
{chr(10).join(body)}
\end{{document}}
'''


def expected_lines(f):
    lines = []
    for kind, content, indent in f["blocks"]:
        if kind == "p":
            lines.append(content)
        else:
            for row in content:
                lines.extend(row)
    return lines


def run(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make(name, f, work):
    src = OUT / "sources"
    src.mkdir(parents=True, exist_ok=True)
    (OUT / "expected").mkdir(exist_ok=True)
    producer = f["producer"]
    if producer == "real":
        path, page = f["source"]
        run(["qpdf", "--empty", "--pages", path, str(page), "--", "--object-streams=generate", "--compression-level=9",
             str(OUT / f"{name}.pdf")], work)
        return
    if f.get("written", True):
        (OUT / "expected" / f"{name}.txt").write_text("\n".join(expected_lines(f)) + "\n")
    if producer == "writer":
        source = src / f"{name}.fodt"
        source.write_text(fodt(f))
        run(["soffice", f"-env:UserInstallation=file://{work}/lo-profile", "--headless", "--convert-to",
             "pdf:writer_pdf_Export", "--outdir", str(work), str(source)], work)
        shutil.move(work / f"{name}.pdf", OUT / f"{name}.pdf")
    elif producer == "chromium":
        source = src / f"{name}.html"
        source.write_text(html_page(f))
        run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={work}/chromium",
             "--no-pdf-header-footer", f"--print-to-pdf={OUT / (name + '.pdf')}", f"file://{source}"], work)
    elif producer == "xelatex":
        source = src / f"{name}.tex"
        source.write_text(tex(f))
        shutil.copy(source, work / source.name)
        run(["xelatex", "-interaction=nonstopmode", "-halt-on-error", source.name], work)
        shutil.move(work / f"{name}.pdf", OUT / f"{name}.pdf")


def write_tables():
    with open(OUT / "manifest.tsv", "w") as m:
        m.write("name\titem\tproducer\tfont\tsize\tdescription\n")
        for name, f in FIXTURES.items():
            m.write(f"{name}\t{f['item']}\t{f['producer']}\t{f['font']}\t{f['size']}\t{f['description']}\n")
    with open(OUT / "checks.tsv", "w") as c:
        c.write("name\tphrase\tmisreading\n")
        for name, f in FIXTURES.items():
            for phrase, wrong in f["checks"]:
                c.write(f"{name}\t{phrase}\t{wrong}\n")


def lines_of(pdf):
    text = subprocess.run(["pdftotext", "-layout", str(pdf), "-"], capture_output=True, text=True).stdout
    return [re.sub("[\u200e\u200f\u202a-\u202e]", " ", line).strip() for line in text.splitlines()]


def placed(lines, target):
    kind, what = target
    if kind == "start":
        return any(line.split()[:1] and line.split()[0].strip("\u060c.") in what for line in lines if line)
    return not any(what[0] in line and what[1] in line for line in lines) and any(what[0] in line for line in lines)


def fit(name, work, by_indent):
    """Prints, for each padded paragraph of NAME, the left indents (or the pad
    choices) that put its number at a line start or split its pair across a
    line break."""
    global OUT
    OUT = work / "out"
    kind = name.rsplit("-", 1)[0]
    pads, indents = PADS[name]
    choices = PAD_CHOICES[kind]
    for i in range(31 if by_indent else max(len(c) for c in choices)):
        if by_indent:
            PADS[name] = (pads, [i / 10] * len(pads))
        else:
            PADS[name] = ([c[min(i, len(c) - 1)] for c in choices], indents)
        load_fixtures()
        make(name, FIXTURES[name], work)
        lines = lines_of(OUT / f"{name}.pdf")
        print(i / 10, [placed(lines, t) for t in PAD_TARGETS[kind]], flush=True)


def main():
    os.environ.update(SOURCE_DATE_EPOCH="1577836800", TZ="UTC", LC_ALL="C.UTF-8")
    if sys.argv[1:2] in (["--fit"], ["--fit-pads"]):
        with tempfile.TemporaryDirectory() as tmp:
            fit(sys.argv[2], Path(tmp), sys.argv[1] == "--fit")
        return
    load_fixtures()
    names = sys.argv[1:] or list(FIXTURES)
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            make(name, FIXTURES[name], Path(tmp))
    write_tables()


if __name__ == "__main__":
    main()
