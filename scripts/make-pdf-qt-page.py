#!/usr/bin/python3
"""Prints a document of the fixtures' markup as Qt does: a QTextDocument laid
out right to left and printed by QPrinter to PDF.

Usage: make-pdf-qt-page.py FAMILY SIZE SOURCE.txt OUT.pdf

The markup: a line starting "# " is a heading (bold, three points larger), a
line "| a | b |" a table row (cells in reading order), any other line a
paragraph. A4, margins 2 cm. A face without a bold of its own is made bold by
Qt itself. Needs python3-pyqt5; runs without a display
(QT_QPA_PLATFORM=offscreen).
"""
import html
import os
import sys

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PyQt5.QtCore import QMarginsF  # noqa: E402
from PyQt5.QtGui import QFont, QPageLayout, QPageSize, QTextDocument  # noqa: E402
from PyQt5.QtPrintSupport import QPrinter  # noqa: E402
from PyQt5.QtWidgets import QApplication  # noqa: E402


def markup_html(lines, size):
    out, row_open = [], False
    for line in lines:
        line = line.rstrip("\n")
        if line.startswith("| "):
            if not row_open:
                out.append('<table dir="rtl" border="1" cellpadding="3" cellspacing="0">')
                row_open = True
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            out.append("<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in cells) + "</tr>")
            continue
        if row_open:
            out.append("</table>")
            row_open = False
        if line.startswith("# "):
            out.append(f'<p dir="rtl" style="font-size:{size + 3}pt; font-weight:bold">{html.escape(line[2:])}</p>')
        elif line.strip():
            out.append(f'<p dir="rtl">{html.escape(line)}</p>')
    if row_open:
        out.append("</table>")
    return "\n".join(out)


def main():
    family, size, source, out = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
    app = QApplication(sys.argv[:1])
    printer = QPrinter(QPrinter.HighResolution)
    printer.setOutputFormat(QPrinter.PdfFormat)
    printer.setOutputFileName(out)
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize.A4), QPageLayout.Portrait,
                                      QMarginsF(20, 20, 20, 20), QPageLayout.Millimeter))
    doc = QTextDocument()
    font = QFont(family)
    font.setPointSizeF(size)
    doc.setDefaultFont(font)
    with open(source, encoding="utf-8") as f:
        doc.setHtml(markup_html(f.readlines(), size))
    doc.print_(printer)
    del app


if __name__ == "__main__":
    main()
