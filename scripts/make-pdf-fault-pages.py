#!/usr/bin/env python3
"""Writes the hand-made pages among the Arabic PDF fault fixtures.

Some ways of drawing a page are common in real documents but hard to get
from the producers installed here on demand, so these pages are written
directly, each drawing its glyphs the way the producer named beside it does:

  faults/kerned-pairs-tj.pdf   a line drawn as office suites draw kerned
                               Arabic: glyphs left to right, a TJ offset
                               before each ر or ز that follows an alef
                               pulling it back under the alef, so the
                               alef's origin lies inside the ر's advance
  limits/many-glyphs.pdf       a page of a few kilobytes whose one word
                               draws 5,000,000 glyphs

The fonts are named, not embedded: a text reader needs only the widths and
the text map. Usage: scripts/make-pdf-fault-pages.py (from anywhere).
"""
import pathlib
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "arabic-pdf"

# Advances of a Naskh face in thousandths of the size: alef narrow, ر and
# ز with long tails.
WIDTHS = {"ا": 230, "أ": 230, "ر": 480, "ز": 520, " ": 250}
DEFAULT_WIDTH = 420
# How far past the alef's origin the ر or ز is pulled back: its origin
# lands this many thousandths left of the alef's.
KERN_PAST_ORIGIN = 12


def pdf(objects):
    """A PDF file of the given object bodies (the first is the catalog)."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(data, compress=False):
    if compress:
        data = zlib.compress(data, 9)
        return b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream"
    return b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def to_unicode(codes):
    """A ToUnicode map of two-byte codes."""
    lines = [
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap",
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def",
        "/CMapName /Adobe-Identity-UCS def /CMapType 2 def",
        "1 begincodespacerange <0000> <FFFF> endcodespacerange",
        "%d beginbfchar" % len(codes),
    ]
    for char, code in codes.items():
        lines.append("<%04X> <%04X>" % (code, ord(char)))
    lines += ["endbfchar", "endcmap CMapName currentdict /CMap defineresource pop end end"]
    return "\n".join(lines).encode()


def kerned_tj(display, codes):
    """The TJ array of a line's glyphs in display order, left to right, each
    ر or ز that follows an alef (stands right of it) pulled back under it."""
    parts = []
    for i, char in enumerate(display):
        if char in "رز" and i > 0 and display[i - 1] in "اأ":
            parts.append(b"%d" % (WIDTHS[display[i - 1]] + KERN_PAST_ORIGIN))
        parts.append(b"<%04X>" % codes[char])
    return b"[" + b" ".join(parts) + b"] TJ"


def kerned_pairs():
    lines = ["أعلنت وزارة التربية الجزائرية نتائج الامتحان الرابع",
             "في الدورة الديمقراطية للمجلس بالدوران والزيارة"]
    codes = {}
    for char in "".join(lines):
        codes.setdefault(char, len(codes) + 1)
    content = b"BT\n/F1 14 Tf\n"
    for n, line in enumerate(lines):
        display = line[::-1]
        width = sum(WIDTHS.get(c, DEFAULT_WIDTH) for c in display) * 14 / 1000
        content += b"1 0 0 1 %.2f %d Tm\n" % (540 - width, 760 - 24 * n)
        content += kerned_tj(display, codes) + b"\n"
    content += b"ET\n"
    widths = b" ".join(b"%d [%d]" % (code, WIDTHS.get(char, DEFAULT_WIDTH)) for char, code in codes.items())
    return pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> "
        b"/Contents 4 0 R >>",
        stream(content),
        b"<< /Type /Font /Subtype /Type0 /BaseFont /NotoNaskhArabic /Encoding /Identity-H "
        b"/DescendantFonts [6 0 R] /ToUnicode 7 0 R >>",
        b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /NotoNaskhArabic /CIDToGIDMap /Identity "
        b"/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 420 /W [" + widths + b"] >>",
        stream(to_unicode(codes)),
    ])


def many_glyphs():
    content = b"BT /F1 1 Tf 10 400 Td (" + b"a" * 5_000_000 + b") Tj ET\n"
    return pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> "
        b"/Contents 4 0 R >>",
        stream(content, compress=True),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    ])


def main():
    (ROOT / "faults" / "kerned-pairs-tj.pdf").write_bytes(kerned_pairs())
    (ROOT / "limits").mkdir(exist_ok=True)
    (ROOT / "limits" / "many-glyphs.pdf").write_bytes(many_glyphs())


if __name__ == "__main__":
    main()
