#!/usr/bin/python3
"""Writes a right-to-left document from a source in the fixtures' small markup
(a line starting "# " is a heading, any other line a paragraph) for the
producers make-pdf-fixtures.sh has no markup of their own for:

  qt FAMILY SIZE SOURCE OUT.pdf            a QTextDocument printed by QPrinter
  qt-justified FAMILY SIZE SOURCE OUT.pdf  the same, its paragraphs justified
  abw FAMILY SIZE SOURCE OUT.abw           an AbiWord document (abiword --to=pdf)
  fodg FAMILY SIZE SOURCE OUT.fodg         a LibreOffice Draw page, the text in one box

Pages A4, margins 2 cm, headings three points larger than the body. Qt needs
PyQt5 (Debian's python3-pyqt5) and runs with QT_QPA_PLATFORM=offscreen.
"""
import html
import os
import sys


def blocks(source):
    with open(source, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.strip():
                yield (True, line[2:]) if line.startswith("# ") else (False, line)


def print_qt(family, size, source, out, justified):
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    from PyQt5.QtCore import QMarginsF
    from PyQt5.QtGui import QFont, QPageLayout, QPageSize, QTextDocument
    from PyQt5.QtPrintSupport import QPrinter
    from PyQt5.QtWidgets import QApplication

    app = QApplication(sys.argv[:1])
    align = "justify" if justified else "right"
    body = []
    for heading, text in blocks(source):
        pt = size + 3 if heading else size
        body.append(f'<p dir="rtl" align="{align}" style="font-size:{pt}pt">{html.escape(text)}</p>')
    doc = QTextDocument()
    font = QFont(family)
    font.setPointSizeF(size)
    doc.setDefaultFont(font)
    doc.setHtml("<html><body>" + "".join(body) + "</body></html>")
    printer = QPrinter(QPrinter.HighResolution)
    printer.setOutputFormat(QPrinter.PdfFormat)
    printer.setOutputFileName(out)
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize.A4), QPageLayout.Portrait,
                                      QMarginsF(20, 20, 20, 20), QPageLayout.Millimeter))
    # A document paginated to the page prints no page numbers of Qt's own.
    doc.setPageSize(printer.pageRect(QPrinter.Point).size())
    doc.print_(printer)
    del app


def write_abw(family, size, source, out):
    paragraphs = []
    for heading, text in blocks(source):
        pt = size + 3 if heading else size
        paragraphs.append(
            f'<p props="dom-dir:rtl; text-align:right"><c props="font-family:{family}; font-size:{pt}pt; '
            f'lang:ar-SA">{html.escape(text)}</c></p>')
    with open(out, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<abiword template="false" xmlns="http://www.abisource.com/awml.dtd" version="3.0.5" '
                f'fileformat="1.1" props="dom-dir:rtl; lang:ar-SA; font-family:{family}; font-size:{size}pt">\n'
                '<pagesize pagetype="A4" orientation="portrait" width="210.000000" '
                'height="297.000000" units="mm" page-scale="1.000000"/>\n'
                '<section props="dom-dir:rtl; page-margin-left:2cm; page-margin-right:2cm; page-margin-top:2cm; '
                'page-margin-bottom:2cm">\n' + "\n".join(paragraphs) + "\n</section>\n</abiword>\n")


def write_fodg(family, size, source, out):
    paragraphs = []
    for heading, text in blocks(source):
        style = "H" if heading else "P"
        paragraphs.append(f'<text:p text:style-name="{style}">{html.escape(text)}</text:p>')
    text_props = (f'style:font-name="{family}" style:font-name-complex="{family}" '
                  f'style:font-name-asian="{family}" style:language-complex="ar" style:country-complex="SA"')
    with open(out, "w", encoding="utf-8") as f:
        f.write(f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.graphics">
<office:font-face-decls>
 <style:font-face style:name="{family}" svg:font-family="&apos;{family}&apos;"/>
</office:font-face-decls>
<office:automatic-styles>
 <style:page-layout style:name="PM1"><style:page-layout-properties fo:margin-top="2cm" fo:margin-bottom="2cm"
  fo:margin-left="2cm" fo:margin-right="2cm" fo:page-width="21cm" fo:page-height="29.7cm"
  style:print-orientation="portrait"/></style:page-layout>
 <style:style style:name="dp1" style:family="drawing-page"/>
 <style:style style:name="gr1" style:family="graphic"><style:graphic-properties draw:stroke="none" draw:fill="none"
  draw:auto-grow-height="false"
  draw:auto-grow-width="false" draw:textarea-vertical-align="top"/></style:style>
 <style:style style:name="P" style:family="paragraph"><style:paragraph-properties fo:text-align="end"
  style:writing-mode="rl-tb" fo:margin-bottom="0.2cm"/><style:text-properties fo:font-size="{size}pt"
  style:font-size-complex="{size}pt" {text_props}/></style:style>
 <style:style style:name="H" style:family="paragraph"><style:paragraph-properties fo:text-align="end"
  style:writing-mode="rl-tb" fo:margin-bottom="0.2cm"/><style:text-properties fo:font-size="{size + 3}pt"
  style:font-size-complex="{size + 3}pt" {text_props}/></style:style>
</office:automatic-styles>
<office:master-styles>
 <style:master-page style:name="Default" style:page-layout-name="PM1" draw:style-name="dp1"/>
</office:master-styles>
<office:body><office:drawing><draw:page draw:name="page1" draw:master-page-name="Default">
 <draw:rect draw:style-name="gr1" svg:width="17cm" svg:height="25.7cm" svg:x="2cm" svg:y="2cm">{"".join(paragraphs)}</draw:rect>
</draw:page></office:drawing></office:body>
</office:document>
''')


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    kind, family, size, source, out = sys.argv[1:]
    size = int(size)
    if kind in ("qt", "qt-justified"):
        print_qt(family, size, source, out, kind == "qt-justified")
    elif kind == "abw":
        write_abw(family, size, source, out)
    elif kind == "fodg":
        write_fodg(family, size, source, out)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
