#!/usr/bin/python3
"""Prints documents of a font set (tests/fixtures/arabic-pdf/matrix and the
sets in its layout) and the small fixtures of faults/ by the producers that
scripts/make-pdf-fixtures.sh hands over to it, one table entry per producer
(PRODUCERS below):

  qt           Qt 5: a QTextDocument of right-to-left HTML printed by QPrinter
               to PDF (long paragraphs justified, as Qt's rich-text editors
               leave them)
  qt-justified Qt 5: a plain QTextDocument, headings as larger paragraphs,
               every paragraph justified (the small fixtures)
  qt-numbered  Qt 5: a program's HTML at the right, headings as larger bold
               paragraphs, handed to QTextDocument.print_, which adds its own
               margins and page numbers; a face without a bold is made bold by
               Qt drawing each such line twice (the small fixtures)
  abiword      AbiWord: abiword --to=pdf of an AbiWord document
  calc         LibreOffice Calc: a right-to-left sheet, a cell per heading,
               paragraph and table cell
  draw         LibreOffice Draw: text boxes on A4 pages, a box per heading,
               paragraph and table cell
  docx         LibreOffice Writer opening a Word file and printing it
  inkscape     Inkscape: SVG text, wrapped by inline-size, a page per A4
  scribus      Scribus: a script for its own Python, text frames on A4 pages
  gnumeric     Gnumeric's ssconvert: a right-to-left sheet
  context      ConTeXt MkIV: pandoc's ConTeXt of the document as Markdown
  ocr          ocrmypdf -l ara over grey page images of Writer's page
  ocrmypdf     the same over a lossless 300 dpi scan (the small fixtures)

Debian's python3 runs it, for PyQt5 (python3-pyqt5).

Usage: scripts/print-matrix-pages.py PRODUCER FAMILY SOURCES OUT DOC...
  prints SOURCES/DOC.txt in the fontconfig FAMILY to OUT/DOC.pdf. The body is
  13 pt and headings 16 pt (BODY_PT and HEADING_PT in the environment when
  set: a small fixture's row gives its own size); pages A4 with margins of
  2 cm.
The markup: "# " opens a heading, "| a | b |" is a table row (its cells in
reading order, the right one first), any other line a paragraph.
"""
import functools
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BODY = int(os.environ.get("BODY_PT", "13"))
HEADING = int(os.environ.get("HEADING_PT", "16"))


def blocks_of(source):
    """The markup as ("h", text), ("p", text) and ("t", rows) in order."""
    out = []
    for line in Path(source).read_text().splitlines():
        if not line.strip():
            continue
        if line.startswith("# "):
            out.append(("h", line[2:]))
        elif line.startswith("| "):
            row = [c.strip() for c in line.strip().strip("|").split("|")]
            if out and out[-1][0] == "t":
                out[-1][1].append(row)
            else:
                out.append(("t", [row]))
        else:
            out.append(("p", line))
    return out


def run(cmd, cwd, env=None):
    result = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"print-matrix-pages: {cmd[0]} failed ({result.returncode}): {result.stderr[-2000:]}")
    return result.stdout


def esc(text):
    return html.escape(text, quote=False)


def face(family):
    """The family's regular face as fontconfig names it ("DejaVu Sans Book")."""
    styles = run(["fc-list", f"{family}:style=Regular", "style"], ".") or run(["fc-list", f"{family}", "style"], ".")
    names = [s for line in styles.splitlines() for s in line.split("=", 1)[-1].split(",")]
    style = next((s for s in names if s in ("Regular", "Book", "Medium")), names[0] if names else "Regular")
    return f"{family} {style}"


# One LibreOffice profile for the run, so the user's settings play no part.
PROFILE = Path(tempfile.gettempdir())


def soffice(sources, filt, work):
    """LibreOffice prints SOURCES (one start for all) to WORK/<stem>.pdf."""
    run(["soffice", f"-env:UserInstallation=file://{PROFILE}/lo-profile", "--headless", "--convert-to",
         f"pdf:{filt}", "--outdir", str(work), *map(str, sources)], work)


def short_lines(text, per_line):
    """How many lines a paragraph takes at about PER_LINE characters a line."""
    return max(1, -(-len(text) // per_line))


class Pages:
    """Items laid from a page's top down (TOP and BOTTOM in the page's unit):
    a new page when the next item, of the height asked for, would pass BOTTOM."""

    def __init__(self, top, bottom):
        self.top, self.bottom, self.y = top, bottom, top
        self.items, self.full = [], []

    def room(self, height):
        """The top of the next item, on a new page if it does not fit."""
        if self.y + height > self.bottom and self.items:
            self.full.append(self.items)
            self.items, self.y = [], self.top
        return self.y

    def all(self):
        return self.full + [self.items]


# --- Qt ----------------------------------------------------------------------

QT_APP = None


def qt_html(blocks, align, plain, bold):
    """Right-to-left HTML of the blocks: each paragraph aligned as ALIGN says
    ("justify" or "right"; with none, justified when longer than 90
    characters, as Qt's rich-text editors leave long paragraphs). PLAIN sets
    headings as larger paragraphs in place of bold h2 headings, BOLD as larger
    bold paragraphs (a face without a bold of its own is made bold by Qt,
    which draws each such line twice)."""
    parts = []
    for kind, value in blocks:
        if kind == "h" and (plain or bold):
            weight = "; font-weight:bold" if bold else ""
            parts.append(f'<p dir="rtl" align="{align or "right"}" style="font-size:{HEADING}pt{weight}">'
                         f'{esc(value)}</p>')
        elif kind == "h":
            parts.append(f'<h2 dir="rtl" align="right" style="font-size:{HEADING}pt">{esc(value)}</h2>')
        elif kind == "p":
            parts.append(f'<p dir="rtl" align="{align or ("justify" if len(value) > 90 else "right")}">'
                         f'{esc(value)}</p>')
        else:
            rows = "".join("<tr>" + "".join(f'<td dir="rtl" align="right">{esc(c)}</td>' for c in row) + "</tr>"
                           for row in value)
            parts.append(f'<table dir="rtl" border="1" cellspacing="0" cellpadding="4">{rows}</table>')
    return f'<html dir="rtl"><body dir="rtl">{"".join(parts)}</body></html>'


def print_qt(family, source, out, work, align=None, plain=False, bold=False, numbered=False):
    """A QTextDocument of the source (qt_html with ALIGN, PLAIN and BOLD)
    printed by QPrinter to A4 with margins of 2 cm, page by page through a
    painter, as an editor's print does it: QTextDocument.print_ would add page
    numbers. The editor's page is laid out in pixels of 1/96 inch; a PLAIN
    document is laid out on the page in points, as a program gets it when it
    hands QTextDocument the printer's page size in points, so its type comes
    out in as many points as Qt gives it pixels (18 pt for 13).
    A NUMBERED document is handed to QTextDocument.print_ as it is, as a
    program prints its own HTML without a page size: Qt lays it out on the
    printer in points, inside margins of its own 2 cm within the printer's,
    and numbers the pages at their foot."""
    global QT_APP
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    from PyQt5.QtCore import QMarginsF, QSizeF, Qt
    from PyQt5.QtCore import QRectF
    from PyQt5.QtGui import QFont, QPageLayout, QPageSize, QPainter, QTextDocument, QTextOption
    from PyQt5.QtPrintSupport import QPrinter
    from PyQt5.QtWidgets import QApplication
    QT_APP = QT_APP or QApplication(["print-matrix-pages"])
    printer = QPrinter(QPrinter.HighResolution)
    printer.setOutputFormat(QPrinter.PdfFormat)
    printer.setOutputFileName(str(out))
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize.A4), QPageLayout.Portrait, QMarginsF(20, 20, 20, 20),
                                      QPageLayout.Millimeter))
    document = QTextDocument()
    document.setDefaultFont(QFont(family, BODY))
    option = QTextOption()
    option.setTextDirection(Qt.RightToLeft)
    document.setDefaultTextOption(option)
    document.setHtml(qt_html(blocks_of(source), align, plain, bold))
    if numbered:
        document.print_(printer)
        return
    painter = QPainter(printer)
    page = printer.pageRect(QPrinter.DevicePixel)
    scale = printer.resolution() / (72 if plain else 96)
    document.setPageSize(QSizeF(page.width() / scale, page.height() / scale))
    height = document.pageSize().height()
    for n in range(document.pageCount()):
        if n:
            printer.newPage()
        painter.save()
        painter.scale(scale, scale)
        painter.translate(0, -n * height)
        document.drawContents(painter, QRectF(0, n * height, document.pageSize().width(), height))
        painter.restore()
    painter.end()


# --- AbiWord -----------------------------------------------------------------


def abiword_doc(family, blocks):
    run_props = f"font-family:{family}; font-size:{BODY}pt; lang:ar-SA"
    parts = []
    for kind, value in blocks:
        if kind == "h":
            parts.append(f'<p props="dom-dir:rtl; text-align:right; margin-top:0.3cm"><c props="font-family:{family}; '
                         f'font-size:{HEADING}pt; font-weight:bold; lang:ar-SA">{esc(value)}</c></p>')
        elif kind == "p":
            parts.append(f'<p props="dom-dir:rtl; text-align:right; margin-bottom:0.2cm"><c props="{run_props}">'
                         f'{esc(value)}</c></p>')
        else:
            # A right-to-left table: AbiWord sets its first column at the right.
            n = len(value[0])
            cells = "".join(
                f'<cell props="left-attach:{c}; right-attach:{c + 1}; top-attach:{r}; bot-attach:{r + 1}">'
                f'<p props="dom-dir:rtl; text-align:right"><c props="{run_props}">{esc(cell)}</c></p></cell>'
                for r, row in enumerate(value) for c, cell in enumerate(row))
            parts.append(f'<table props="table-column-props:{"4cm/" * n}; table-column-leftpos:0cm; dom-dir:rtl">'
                         f'{cells}</table><p props="dom-dir:rtl"></p>')
    body = "\n".join(parts)
    return f'''<?xml version="1.0" encoding="UTF-8"?>
<abiword template="false" xmlns="http://www.abisource.com/awml.dtd" version="3.0.5" fileformat="1.1" props="dom-dir:rtl; lang:ar-SA; font-family:{family}; font-size:{BODY}pt">
<pagesize pagetype="A4" orientation="portrait" width="210.000000" height="297.000000" units="mm" page-scale="1.000000"/>
<section props="dom-dir:rtl; page-margin-top:2cm; page-margin-bottom:2cm; page-margin-left:2cm; page-margin-right:2cm">
{body}
</section>
</abiword>
'''


def print_abiword(family, source, out, work):
    src = work / f"{out.stem}.abw"
    src.write_text(abiword_doc(family, blocks_of(source)))
    run(["abiword", "--to=pdf", "-o", str(out), str(src)], work)


# --- Calc and Gnumeric: a right-to-left sheet ----------------------------------

ODF_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
          'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
          'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"')


def text_properties(family, size, bold=False):
    weight = ' fo:font-weight="bold" style:font-weight-complex="bold"' if bold else ""
    return (f'<style:text-properties style:font-name="F" style:font-name-complex="F" fo:font-size="{size}pt" '
            f'style:font-size-complex="{size}pt" fo:language="ar" fo:country="SA" style:language-complex="ar" '
            f'style:country-complex="SA"{weight}/>')


# The sheet's columns: the text's column (A, at the right of a right-to-left
# sheet) and two more for the tables' other cells.
SHEET_COLUMNS_CM = [8.0, 4.0, 4.0]


def calc_doc(family, blocks):
    rows = []
    for kind, value in blocks:
        if kind == "t":
            for row in value:
                cells = "".join(f'<table:table-cell table:style-name="Cell" office:value-type="string">'
                                f'<text:p>{esc(c)}</text:p></table:table-cell>' for c in row)
                rows.append(f'<table:table-row>{cells}</table:table-row>')
        else:
            style = "Heading" if kind == "h" else "Text"
            # A paragraph spans the three columns, wrapped in them.
            rows.append(f'<table:table-row><table:table-cell table:style-name="{style}" office:value-type="string" '
                        f'table:number-columns-spanned="3"><text:p>{esc(value)}</text:p></table:table-cell>'
                        '<table:covered-table-cell table:number-columns-repeated="2"/></table:table-row>')
    columns = "".join(f'<table:table-column table:style-name="co{i}"/>' for i in range(len(SHEET_COLUMNS_CM)))
    column_styles = "".join(f'<style:style style:name="co{i}" style:family="table-column"><style:table-column-properties '
                            f'style:column-width="{w}cm"/></style:style>' for i, w in enumerate(SHEET_COLUMNS_CM))
    cell = ('<style:table-cell-properties fo:wrap-option="wrap" style:vertical-align="top"{border}/>'
            '<style:paragraph-properties fo:text-align="end" style:writing-mode="rl-tb"/>')
    return f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document {ODF_NS} office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:font-face-decls><style:font-face style:name="F" svg:font-family="&apos;{family}&apos;"/></office:font-face-decls>
<office:styles>
<style:default-style style:family="table-cell">{text_properties(family, BODY)}</style:default-style>
</office:styles>
<office:automatic-styles>
<style:page-layout style:name="A4"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"
 fo:margin-top="2cm" fo:margin-bottom="2cm" fo:margin-left="2cm" fo:margin-right="2cm" style:print="objects charts drawings"/>
<style:header-style/><style:footer-style/></style:page-layout>
<style:style style:name="ta1" style:family="table" style:master-page-name="Plain"><style:table-properties table:display="true" style:writing-mode="rl-tb"/></style:style>
{column_styles}
<style:style style:name="Text" style:family="table-cell">{cell.format(border="")}{text_properties(family, BODY)}</style:style>
<style:style style:name="Heading" style:family="table-cell">{cell.format(border="")}{text_properties(family, HEADING, True)}</style:style>
<style:style style:name="Cell" style:family="table-cell">{cell.format(border=' fo:border="0.5pt solid #000000"')}{text_properties(family, BODY)}</style:style>
</office:automatic-styles>
<office:master-styles><style:master-page style:name="Plain" style:page-layout-name="A4">
<style:header style:display="false"/><style:footer style:display="false"/></style:master-page></office:master-styles>
<office:body><office:spreadsheet>
<table:table table:name="Sheet1" table:style-name="ta1">{columns}
{"".join(rows)}
</table:table>
</office:spreadsheet></office:body></office:document>
'''


def print_calc(family, source, out, work):
    src = work / f"{out.stem}.fods"
    src.write_text(calc_doc(family, blocks_of(source)))
    return src


def gnumeric_doc(family, blocks):
    cells, merges, styles, rows_sizes = [], [], [], []
    pt_per_cm = 72 / 2.54
    width_pt = sum(SHEET_COLUMNS_CM) * pt_per_cm

    def style(r, c0, c1, size, bold, border):
        edge = "".join(f'<gnm:{side} Style="1" Color="0:0:0"/>' for side in ["Top", "Bottom", "Left", "Right"])
        styles.append(
            f'<gnm:StyleRegion startCol="{c0}" startRow="{r}" endCol="{c1}" endRow="{r}">'
            f'<gnm:Style HAlign="GNM_HALIGN_RIGHT" VAlign="GNM_VALIGN_TOP" WrapText="1" ShrinkToFit="0" Rotation="0" '
            f'Shade="0" Indent="0" Locked="1" Hidden="0" Fore="0:0:0" Back="FFFF:FFFF:FFFF" PatternColor="0:0:0" '
            f'Format="@"><gnm:Font Unit="{size}" Bold="{int(bold)}" Italic="0" Underline="0" StrikeThrough="0" '
            f'Script="0">{esc(family)}</gnm:Font>{"<gnm:StyleBorder>" + edge + "</gnm:StyleBorder>" if border else ""}'
            '</gnm:Style></gnm:StyleRegion>')

    r = 0
    for kind, value in blocks:
        if kind == "t":
            for row in value:
                for c, text in enumerate(row):
                    cells.append(f'<gnm:Cell Row="{r}" Col="{c}" ValueType="60">{esc(text)}</gnm:Cell>')
                style(r, 0, len(row) - 1, BODY, False, True)
                rows_sizes.append(f'<gnm:RowInfo No="{r}" Unit="{BODY * 1.9:.1f}"/>')
                r += 1
        else:
            size = HEADING if kind == "h" else BODY
            cells.append(f'<gnm:Cell Row="{r}" Col="0" ValueType="60">{esc(value)}</gnm:Cell>')
            merges.append(f'<gnm:Merge>A{r + 1}:C{r + 1}</gnm:Merge>')
            style(r, 0, 2, size, kind == "h", False)
            # Gnumeric keeps the heights the file gives: about 2.1 points of
            # the sheet's width to an Arabic letter at the body size.
            lines = short_lines(value, int(width_pt / (size * 0.45)))
            rows_sizes.append(f'<gnm:RowInfo No="{r}" Unit="{lines * size * 1.9 + 4:.1f}"/>')
            r += 1
    columns = "".join(f'<gnm:ColInfo No="{i}" Unit="{w * pt_per_cm:.1f}"/>' for i, w in enumerate(SHEET_COLUMNS_CM))
    return f'''<?xml version="1.0" encoding="UTF-8"?>
<gnm:Workbook xmlns:gnm="http://www.gnumeric.org/v10.dtd">
<gnm:SheetNameIndex><gnm:SheetName>Sheet1</gnm:SheetName></gnm:SheetNameIndex>
<gnm:Sheets>
<gnm:Sheet RTL_Layout="1" DisplayFormulas="0" HideZero="0" HideGrid="0" HideColHeader="0" HideRowHeader="0" DisplayOutlines="1" OutlineSymbolsBelow="1" OutlineSymbolsRight="1" Visibility="GNM_SHEET_VISIBILITY_VISIBLE" GridColor="0:0:0">
<gnm:Name>Sheet1</gnm:Name>
<gnm:MaxCol>2</gnm:MaxCol>
<gnm:MaxRow>{r - 1}</gnm:MaxRow>
<gnm:PrintInformation><gnm:Margins><gnm:top Points="56.7" PrefUnit="cm"/><gnm:bottom Points="56.7" PrefUnit="cm"/>
<gnm:left Points="56.7" PrefUnit="cm"/><gnm:right Points="56.7" PrefUnit="cm"/><gnm:header Points="0" PrefUnit="cm"/>
<gnm:footer Points="0" PrefUnit="cm"/></gnm:Margins><gnm:Scale type="percentage" percentage="100"/>
<gnm:vcenter value="0"/><gnm:hcenter value="0"/><gnm:grid value="0"/><gnm:even_if_only_styles value="0"/>
<gnm:monochrome value="0"/><gnm:draft value="0"/><gnm:titles value="0"/><gnm:do_not_print value="0"/>
<gnm:print_range value="0"/><gnm:order>d_then_r</gnm:order><gnm:orientation>portrait</gnm:orientation>
<gnm:Header Left="" Middle="" Right=""/><gnm:Footer Left="" Middle="" Right=""/>
<gnm:paper>iso_a4</gnm:paper></gnm:PrintInformation>
<gnm:Styles>{"".join(styles)}</gnm:Styles>
<gnm:Cols DefaultSizePts="48">{columns}</gnm:Cols>
<gnm:Rows DefaultSizePts="20">{"".join(rows_sizes)}</gnm:Rows>
<gnm:MergedRegions>{"".join(merges)}</gnm:MergedRegions>
<gnm:Cells>{"".join(cells)}</gnm:Cells>
</gnm:Sheet>
</gnm:Sheets>
</gnm:Workbook>
'''


def print_gnumeric(family, source, out, work):
    src = work / f"{out.stem}.gnumeric"
    src.write_text(gnumeric_doc(family, blocks_of(source)))
    run(["ssconvert", str(src), str(out)], work)


# --- Draw: text boxes on A4 pages ------------------------------------------------


def draw_doc(family, blocks):
    """Boxes 17 cm wide from 2 cm down; a box's height from its lines at
    about 70 letters a line (the widest fonts), a new page when the next box
    would pass 27.7 cm; a table's cells as bordered boxes of 4 cm, the first
    at the right."""
    pages = Pages(2.0, 27.7)

    def box(x, top, w, h, style, para, text):
        return (f'<draw:frame draw:style-name="{style}" svg:x="{x:.2f}cm" svg:y="{top:.2f}cm" svg:width="{w:.2f}cm" '
                f'svg:height="{h:.2f}cm"><draw:text-box><text:p text:style-name="{para}">{esc(text)}</text:p>'
                '</draw:text-box></draw:frame>')

    for kind, value in blocks:
        if kind == "t":
            for row in value:
                top = pages.room(0.9)
                pages.y += 0.9
                for c, text in enumerate(row):
                    pages.items.append(box(19 - 4 * (c + 1), top, 4, 0.9, "Cell", "Text", text))
            pages.y += 0.3
        else:
            size = HEADING if kind == "h" else BODY
            h = short_lines(value, int(70 * 13 / size)) * size * 0.06 + 0.3
            top = pages.room(h)
            pages.y += h
            pages.items.append(box(2, top, 17, h, "Box", "Heading" if kind == "h" else "Text", value))
    body = "".join(f'<draw:page draw:name="p{i + 1}" draw:master-page-name="Plain">{"".join(b)}</draw:page>'
                   for i, b in enumerate(pages.all()))
    box_props = ('<style:graphic-properties draw:stroke="{stroke}" svg:stroke-color="#000000" draw:fill="none" '
                 'draw:textarea-vertical-align="top" draw:auto-grow-height="false" fo:padding="0.1cm" '
                 'fo:wrap-option="wrap"/>')
    para = '<style:paragraph-properties style:writing-mode="rl-tb" fo:text-align="end"/>'
    return f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document {ODF_NS} office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.graphics">
<office:font-face-decls><style:font-face style:name="F" svg:font-family="&apos;{family}&apos;"/></office:font-face-decls>
<office:styles>
<style:default-style style:family="graphic">{para}{text_properties(family, BODY)}</style:default-style>
</office:styles>
<office:automatic-styles>
<style:page-layout style:name="A4"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"
 fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" fo:margin-right="0cm"/></style:page-layout>
<style:style style:name="Box" style:family="graphic">{box_props.format(stroke="none")}</style:style>
<style:style style:name="Cell" style:family="graphic">{box_props.format(stroke="solid")}</style:style>
<style:style style:name="Text" style:family="paragraph">{para}{text_properties(family, BODY)}</style:style>
<style:style style:name="Heading" style:family="paragraph">{para}{text_properties(family, HEADING, True)}</style:style>
</office:automatic-styles>
<office:master-styles><style:master-page style:name="Plain" style:page-layout-name="A4"/></office:master-styles>
<office:body><office:drawing>{body}</office:drawing></office:body></office:document>
'''


def print_draw(family, source, out, work):
    src = work / f"{out.stem}.fodg"
    src.write_text(draw_doc(family, blocks_of(source)))
    return src


# --- A Word file through Writer ----------------------------------------------------

W_NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def docx_run(text, family, size, bold=False):
    b = "<w:b/><w:bCs/>" if bold else ""
    return (f'<w:r><w:rPr><w:rFonts w:ascii="{family}" w:hAnsi="{family}" w:cs="{family}"/>{b}<w:rtl/>'
            f'<w:sz w:val="{size * 2}"/><w:szCs w:val="{size * 2}"/><w:lang w:bidi="ar-SA"/></w:rPr>'
            f'<w:t xml:space="preserve">{esc(text)}</w:t></w:r>')


def docx_paragraph(text, family, size=None, bold=False, after=120):
    return (f'<w:p><w:pPr><w:bidi/><w:spacing w:after="{after}"/><w:jc w:val="right"/></w:pPr>'
            f'{docx_run(text, family, size or BODY, bold)}</w:p>')


def docx_document(family, blocks):
    parts = []
    border = "".join(f'<w:{side} w:val="single" w:sz="4" w:space="0" w:color="000000"/>'
                     for side in ["top", "left", "bottom", "right", "insideH", "insideV"])
    for kind, value in blocks:
        if kind == "h":
            parts.append(docx_paragraph(value, family, HEADING, True))
        elif kind == "p":
            parts.append(docx_paragraph(value, family))
        else:
            grid = "".join('<w:gridCol w:w="2400"/>' for _ in value[0])
            rows = "".join("<w:tr>" + "".join(
                f'<w:tc><w:tcPr><w:tcW w:w="2400" w:type="dxa"/></w:tcPr>{docx_paragraph(c, family, after=0)}</w:tc>'
                for c in row) + "</w:tr>" for row in value)
            parts.append(f'<w:tbl><w:tblPr><w:bidiVisual/><w:tblW w:w="{2400 * len(value[0])}" w:type="dxa"/>'
                         f'<w:tblBorders>{border}</w:tblBorders><w:tblLayout w:type="fixed"/></w:tblPr>'
                         f'<w:tblGrid>{grid}</w:tblGrid>{rows}</w:tbl><w:p/>')
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document {W_NS}><w:body>{"".join(parts)}'
            '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="1134" w:bottom="1134" '
            'w:left="1134" w:header="0" w:footer="0" w:gutter="0"/><w:bidi/></w:sectPr></w:body></w:document>')


def write_docx_package(path, document_xml):
    """A Word file of one document part, its entries dated 2020-01-01."""
    parts = {
        "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="http://schemas.'
        'openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.'
        'openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        'wordprocessingml.document.main+xml"/></Types>',
        "_rels/.rels": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.'
        'openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.'
        'org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
        "word/document.xml": document_xml,
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for part, text in parts.items():
            z.writestr(zipfile.ZipInfo(part, date_time=(2020, 1, 1, 0, 0, 0)), text, zipfile.ZIP_DEFLATED)


def print_docx(family, source, out, work):
    src = work / f"{out.stem}.docx"
    write_docx_package(src, docx_document(family, blocks_of(source)))
    return src


# --- Inkscape: SVG text ------------------------------------------------------------

MM = 72 / 25.4


def svg_page(family, items, height_mm=297):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="210mm" '
            f'height="{height_mm}mm" viewBox="0 0 210 {height_mm}">\n' + "\n".join(items) + "\n</svg>\n")


def svg_text(ident, x, y, text, size, bold=False, inline=None):
    pt = size / MM  # points in millimetres
    style = (f"font-family:'{family_of_run}';font-size:{pt:.3f}px;direction:rtl;text-anchor:start;"
             f"line-height:1.4;{'font-weight:bold;' if bold else ''}" + (f"inline-size:{inline}px;" if inline else ""))
    return f'<text id="{ident}" xml:space="preserve" x="{x:.2f}" y="{y:.2f}" style="{style}">{esc(text)}</text>'


family_of_run = ""


def inkscape_heights(items, work):
    """Each text's height in millimetres (user units), as Inkscape lays it
    out; --query-all gives pixels of 1/96 inch."""
    probe = work / "probe.svg"
    probe.write_text(svg_page("", items, 4000))
    heights = {}
    for line in run(["inkscape", "--query-all", str(probe)], work).splitlines():
        ident, _, _, _, h = line.split(",")
        heights[ident] = float(h) * 25.4 / 96
    return heights


def print_inkscape(family, source, out, work):
    global family_of_run
    family_of_run = family
    blocks = blocks_of(source)
    # The blocks measured one under another on a long page, then placed on
    # A4 pages: a text's x is its right edge (right to left, wrapped at
    # 170 mm by inline-size).
    texts = []
    for i, (kind, value) in enumerate(blocks):
        if kind == "t":
            for r, row in enumerate(value):
                for c, cell in enumerate(row):
                    texts.append((f"t{i}r{r}c{c}", cell, BODY, False, None))
        else:
            texts.append((f"b{i}", value, HEADING if kind == "h" else BODY, kind == "h", 170))
    heights = inkscape_heights([svg_text(t[0], 190, 20 + 30 * n, t[1], t[2], t[3], t[4])
                                for n, t in enumerate(texts)], work)
    pages = Pages(20.0, 277)
    for i, (kind, value) in enumerate(blocks):
        if kind == "t":
            for r, row in enumerate(value):
                y = pages.room(9)
                for c, cell in enumerate(row):
                    right = 190 - 40 * c
                    pages.items.append(f'<rect x="{right - 40}" y="{y:.2f}" width="40" height="9" '
                                       'style="fill:none;stroke:#000000;stroke-width:0.25"/>')
                    pages.items.append(svg_text(f"t{i}r{r}c{c}", right - 2, y + 6.2, cell, BODY))
                pages.y += 9
            pages.y += 4
        else:
            size = HEADING if kind == "h" else BODY
            h = heights[f"b{i}"]
            y = pages.room(h + 3)
            ascent = size / MM * 1.1
            pages.items.append(svg_text(f"b{i}", 190, y + ascent, value, size, kind == "h", 170))
            pages.y += h + size / MM * 0.9
    parts = []
    for n, page in enumerate(pages.all()):
        svg = work / f"{out.stem}-{n}.svg"
        svg.write_text(svg_page(family, page))
        pdf = work / f"{out.stem}-{n}.pdf"
        run(["inkscape", "--export-type=pdf", f"--export-filename={pdf}", str(svg)], work)
        parts.append(str(pdf))
    if len(parts) == 1:
        shutil.move(parts[0], out)
    else:
        # Inkscape exports a drawing a page: qpdf puts the pages together
        # without touching their content.
        run(["qpdf", "--empty", "--pages", *parts, "--", str(out)], work)


# --- Scribus: a script for its own Python --------------------------------------------


def scribus_script(family, blocks):
    """Text frames on A4 pages (millimetres), a frame per heading and
    paragraph grown until its text fits, a table's cells as bordered frames,
    the first at the right; all set right to left and right aligned."""
    return f'''import re
import sys
import scribus

FONT = {face(family)!r}
# Scribus draws a glyph its font lacks as nothing: Latin runs are set in a
# Latin face, as a Scribus user sets them.
LATIN_FONT = {face("DejaVu Sans")!r}
LATIN = re.compile(r"[A-Za-z][A-Za-z0-9.:/ -]*[A-Za-z0-9]")
BLOCKS = {blocks!r}
scribus.newDocument(scribus.PAPER_A4, (20, 20, 20, 20), scribus.PORTRAIT, 1, scribus.UNIT_MILLIMETERS,
                    scribus.NOFACINGPAGES, scribus.FIRSTPAGERIGHT, 1)
y = 20.0
page = 1


def frame(x, w, h, text, size, border=False):
    global y, page
    if y + h > 277:
        scribus.newPage(-1)
        page += 1
        scribus.gotoPage(page)
        y = 20.0
    f = scribus.createText(x, y, w, h)
    scribus.setText(text, f)
    scribus.setFont(FONT, f)
    scribus.setFontSize(size, f)
    scribus.setLineSpacing(size * 1.4, f)
    scribus.setTextDirection(1, f)
    scribus.setTextAlignment(scribus.ALIGN_RIGHT, f)
    scribus.setTextDistances(1, 1, 1, 1, f)
    for m in LATIN.finditer(text):
        scribus.selectText(m.start(), m.end() - m.start(), f)
        scribus.setFont(LATIN_FONT, f)
    if border:
        scribus.setLineColor("Black", f)
        scribus.setLineWidth(0.5, f)
    while scribus.textOverflows(f, 1):
        h += 2
        scribus.sizeObject(w, h, f)
    return f, h


for kind, value in BLOCKS:
    if kind == "t":
        for row in value:
            h = 9
            for c, cell in enumerate(row):
                f, got = frame(190 - 40 * (c + 1), 40, h, cell, {BODY}, True)
            y += h
        y += 4
    else:
        size = {HEADING} if kind == "h" else {BODY}
        f, h = frame(20, 170, size * 0.6, value, size)
        y += h + 2
pdf = scribus.PDFfile()
pdf.file = sys.argv[1]
# Subsets of the fonts, as its export dialog offers: whole fonts would take
# hundreds of kilobytes a file.
pdf.subsetList = pdf.fonts
pdf.save()
scribus.closeDoc()
'''


def print_scribus(family, source, out, work):
    src = work / f"{out.stem}.py"
    src.write_text(scribus_script(family, blocks_of(source)))
    # Qt's offscreen platform: no display needed.
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    run(["scribus", "-g", "-ns", "-py", str(src), str(out)], work, env)
    if not out.exists():
        sys.exit(f"print-matrix-pages: Scribus wrote no PDF for {out}")


# --- ConTeXt through pandoc -------------------------------------------------------------

ARABIC_FEATURES = ("script=arab,language=dflt,mode=node,ccmp=yes,init=yes,medi=yes,fina=yes,isol=yes,rlig=yes,"
                   "liga=yes,calt=yes,mark=yes,mkmk=yes,kern=yes,onum=no,pnum=no")


def markdown(family, blocks):
    parts = []
    for kind, value in blocks:
        value = value if kind == "t" else re.sub(r"([\\*_`#\[\]<>|])", r"\\\1", value)
        if kind == "h":
            parts.append(f"## {value}")
        elif kind == "p":
            parts.append(value)
        else:
            head, *rest = value
            lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
            lines += ["| " + " | ".join(r) + " |" for r in rest]
            parts.append("\n".join(lines))
    # A face without Latin letters draws nothing for them: ConTeXt has no
    # fallback unless one is set up, and pandoc sets up none.
    return (f"---\nlang: ar\ndir: rtl\nmainfont: {family}\nfontsize: 12pt\nmargin-left: 2cm\nmargin-right: 2cm\n"
            f"header-includes:\n  - \\definefontfeature[default][default][{ARABIC_FEATURES}]\n"
            f"  - \\setupbodyfont[mainface,12pt]\n  - \\setuppagenumbering[location=]\n---\n\n"
            + "\n\n".join(parts) + "\n")


def print_context(family, source, out, work):
    src = work / f"{out.stem}.md"
    src.write_text(markdown(family, blocks_of(source)))
    run(["pandoc", "-s", "-t", "context", str(src), "-o", str(work / f"{out.stem}.tex")], work)
    run(["context", "--batchmode", f"{out.stem}.tex"], work)
    shutil.move(work / f"{out.stem}.pdf", out)


# --- OCR of a page image ------------------------------------------------------------------

def print_ocr(family, source, out, work, dpi=150, lossless=False):
    """Writer's page (printed by make-pdf-fixtures.sh's Writer producer, handed
    in as WRITER_PDF_DIR/DOC.pdf) rasterised grey at DPI, as a scanner gives
    it, and read by Tesseract's Arabic through ocrmypdf, which lays the text
    layer it reads under each page's image. The scan is a JPEG of quality 60
    kept as it is, or, LOSSLESS, a grey image that ocrmypdf optimises as it
    does by default (losslessly)."""
    page = Path(os.environ["WRITER_PDF_DIR"]) / f"{out.stem}.pdf"
    images = work / f"{out.stem}-page"
    kind = ["-gray"] if lossless else ["-gray", "-jpeg", "-jpegopt", "quality=60"]
    run(["pdftoppm", "-r", str(dpi), *kind, str(page), str(images)], work)
    scans = sorted(work.glob(f"{out.stem}-page*.{'pgm' if lossless else 'jpg'}"))
    scanned = work / f"{out.stem}-scan.pdf"
    import img2pdf
    # A grey image carries no resolution of its own: the page size comes
    # from DPI.
    layout = img2pdf.get_fixed_dpi_layout_fun((dpi, dpi))
    scanned.write_bytes(img2pdf.convert([str(s) for s in scans], layout_fun=layout))
    run(["ocrmypdf", "-q", "-l", "ara", "--output-type", "pdf", "--optimize", "1" if lossless else "0", str(scanned),
         str(out)], work)


# The LibreOffice producers write their sources (the print_ functions return
# them) and LibreOffice prints them all at once, with the export filter here.
LIBREOFFICE_FILTERS = {"calc": "calc_pdf_Export", "draw": "draw_pdf_Export", "docx": "writer_pdf_Export"}

PRODUCERS = {
    "qt": print_qt,
    # The small fixtures' plain Qt pages: every paragraph justified, or a
    # program's own HTML at the right, its headings bold, through print_.
    "qt-justified": functools.partial(print_qt, align="justify", plain=True),
    "qt-numbered": functools.partial(print_qt, align="right", bold=True, numbered=True),
    "abiword": print_abiword,
    "calc": print_calc,
    "draw": print_draw,
    "docx": print_docx,
    "inkscape": print_inkscape,
    "scribus": print_scribus,
    "gnumeric": print_gnumeric,
    "context": print_context,
    "ocr": print_ocr,
    # A small fixture's scan: 300 dpi, lossless.
    "ocrmypdf": functools.partial(print_ocr, dpi=300, lossless=True),
}


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in PRODUCERS:
        sys.exit(__doc__)
    producer, family, sources, out = sys.argv[1], sys.argv[2], Path(sys.argv[3]), Path(sys.argv[4])
    os.environ.update(SOURCE_DATE_EPOCH="1577836800", TZ="UTC", LC_ALL="C.UTF-8", OSFONTDIR="/usr/share/fonts")
    global PROFILE
    with tempfile.TemporaryDirectory() as tmp:
        work = PROFILE = Path(tmp)
        # HOME in the temporary folder: ConTeXt's font names, Scribus's and
        # ocrmypdf's settings go there; ConTeXt finds the system's fonts
        # through OSFONTDIR.
        os.environ["HOME"] = tmp
        if producer == "context":
            run(["mtxrun", "--script", "fonts", "--reload"], work)
        written = []
        for doc in sys.argv[5:]:
            (work / doc).mkdir()
            written.append(PRODUCERS[producer](family, sources / f"{doc}.txt", (out / f"{doc}.pdf").resolve(), work / doc))
        if producer in LIBREOFFICE_FILTERS:
            soffice(written, LIBREOFFICE_FILTERS[producer], work)
            for src in written:
                if not (work / f"{src.stem}.pdf").exists():
                    sys.exit(f"print-matrix-pages: LibreOffice wrote no PDF for {src.stem} in {family}")
                shutil.move(work / f"{src.stem}.pdf", out / f"{src.stem}.pdf")


if __name__ == "__main__":
    main()
