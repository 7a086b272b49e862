#!/usr/bin/env bash
# Regenerates the Arabic PDF fixtures in tests/fixtures/arabic-pdf from their
# sources, one PDF per document and producer:
#   libreoffice  Writer lays out sources/<doc>.fodt, or else sources/<doc>.html
#                through its HTML import; in the matrix, a flat ODT the script
#                writes with right-to-left paragraphs
#   chromium     headless print-to-PDF of sources/<doc>.html
#   mupdf        mutool convert of sources/<doc>.html (the documents in MUPDF_DOCS)
#   cairo        make-test-pdf draws sources/<doc>.txt, or else expected/<doc>.txt,
#                as plain text, one page per form-feed line (the documents in
#                CAIRO_DOCS)
#   impress      LibreOffice Impress: a presentation the script writes, text
#                boxes of right-to-left paragraphs (font sets only)
#   chromium-columns  Chromium, the page set in two columns by CSS (font sets only)
#   xelatex      XeLaTeX with polyglossia (font sets only)
#   lualatex     LuaLaTeX with babel and its bidi support (font sets only)
#   ghostscript  Ghostscript's pdfwrite rewrite of Writer's PDF (wrong-text/ only)
#   wkhtmltopdf  wkhtmltopdf of the HTML page (wrong-text/ only)
#   libreoffice-justified  Writer with its paragraphs justified (faults/ only)
#   chromium-html  Chromium printing faults/sources/<source>.html as written
#                (faults/ only)
#   libreoffice-fodt  Writer printing faults/sources/<source>.fodt as written
#                (faults/ only)
#   xelatex-tex  XeLaTeX running faults/sources/<source>.tex as written
#                (faults/ only)
#   inkscape-svg  Inkscape exporting faults/sources/<source>.svg as written
#                (faults/ only)
#   gnumeric     Gnumeric (ssconvert) printing faults/sources/<source>.gnumeric
#                as written (faults/ only)
#   context-pandoc  pandoc turning faults/sources/<source>.md into ConTeXt,
#                which sets it (MkIV), as written (faults/ only)
#   libreoffice-docx  Writer opening the Word file faults/sources/<source>.docx
#                and printing it (faults/ only)
#   qt, abiword, calc, draw, docx, inkscape, scribus, gnumeric, context, ocr
#                through scripts/print-matrix-pages.py (Qt's QTextDocument
#                printed by QPrinter, AbiWord, LibreOffice Calc and Draw, a
#                Word file opened by Writer, Inkscape's SVG text, Scribus,
#                Gnumeric, ConTeXt through pandoc, an OCR layer over Writer's
#                page as an image): the matrix's fonts matrix/producers.tsv
#                names, and faults/ rows; a faults/ row of qt is a program's
#                own HTML handed to QTextDocument.print_ (its page numbered,
#                its headings bold: a face without a bold has each such line
#                drawn twice)
#   qt-justified  a plain Qt page, every paragraph justified, through
#                scripts/print-matrix-pages.py too (faults/ only)
#   qt-cairo     the faults/ Qt page rewritten by pdftocairo -pdf (faults/ only)
#   ocrmypdf     a scan: Writer's page of the source rasterised grey at
#                300 dpi, losslessly, given a text layer by ocrmypdf with
#                Tesseract's Arabic, through scripts/print-matrix-pages.py as
#                ocr is (faults/ only)
#   qpdf, mutool-clean, pdftocairo  rewrites of the matrix's Writer pages
#                (qpdf --object-streams=generate, mutool clean -gggz,
#                pdftocairo -pdf)
# A producer of matrix/producers.tsv whose fonts column lists fonts prints
# those fonts of the matrix only; "*" stands for every font of every set.
# faults/ rows of producer hand-made come from scripts/make-pdf-fault-pages.py.
#
# The font sets: each document of <set>/sources, a small markup ("# " a
# heading, "| a | b |" a table row, any other line a paragraph), set in each
# font of the set by each producer, to <set>/<producer>/<font>/<doc>.pdf.
#   matrix/     the fonts of matrix/fonts.tsv
#   held-back/  its own documents, in the matrix's fonts and those of
#               held-back/fonts.tsv
#   faults/     one small document per row of faults/manifest.tsv, in the
#               producer, font and size the row names, to faults/<name>.pdf
#   wrong-text/ likewise, for producers and fonts whose text layer is wrong
#
# Usage: scripts/make-pdf-fixtures.sh [--make-test-pdf PATH] [--matrix-only]
#          [--sets LIST] [--fonts LIST] [producer...]
# With no producer named, all of them run; --matrix-only leaves the files
# outside the font sets as they are. --sets (comma-separated: matrix,
# held-back, faults, wrong-text; all by default) and --fonts (font folder
# names) narrow the font sets. make-test-pdf defaults to the one in
# build/default (cmake --build --preset default --target make-test-pdf).
#
# LibreOffice (libreoffice-writer-nogui, libreoffice-impress-nogui), Chromium
# (chromium), MuPDF (mupdf-tools), XeLaTeX (texlive-xetex, with polyglossia and
# the bidi package of texlive-lang-arabic), LuaLaTeX (texlive-luatex, with
# babel), Ghostscript (ghostscript), wkhtmltopdf (wkhtmltopdf) and the fonts
# (the packages named in the fonts.tsv files) are needed here only; neither
# the build nor the tests run them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/tests/fixtures/arabic-pdf"
make_test_pdf="$root/build/default/make-test-pdf"

# MuPDF embeds whole fonts (100 to 160 KB a file), so only a few documents. Its
# HTML layout has no columns, floats or transforms and sets a right-to-left
# table left to right with overlapping cells: the hard shapes are left out.
MUPDF_DOCS=(hamza-lamalef harakat mixed-terms)
# make-test-pdf draws plain text pages: the documents without a layout shape.
CAIRO_DOCS=(water-resources hamza-lamalef digits-dates mixed-terms english-only recipe-list harakat headings
  annual-summary mixed-headings)

producers=()
matrix_only=0
sets=matrix,held-back,faults,wrong-text
only_fonts=
while (($#)); do
  case "$1" in
    --make-test-pdf) make_test_pdf=$2; shift 2 ;;
    --matrix-only) matrix_only=1; shift ;;
    --sets) sets=$2; shift 2 ;;
    --fonts) only_fonts=$2; shift 2 ;;
    libreoffice | libreoffice-justified | libreoffice-fodt | impress | chromium | chromium-columns | chromium-html | \
      mupdf | cairo | xelatex | xelatex-tex | lualatex | ghostscript | wkhtmltopdf | inkscape-svg | gnumeric | context-pandoc | \
      libreoffice-docx | qt | qt-justified | qt-cairo | abiword | calc | draw | docx | inkscape | scribus | gnumeric | \
      context | ocr | ocrmypdf | qpdf | mutool-clean | pdftocairo)
      producers+=("$1"); shift ;;
    *) echo "make-pdf-fixtures: unknown argument: $1" >&2; exit 2 ;;
  esac
done
((${#producers[@]})) ||
  producers=(libreoffice libreoffice-justified libreoffice-fodt impress chromium chromium-columns chromium-html mupdf cairo
    xelatex xelatex-tex lualatex ghostscript wkhtmltopdf inkscape-svg gnumeric context-pandoc libreoffice-docx qt abiword
    qt-justified qt-cairo calc draw docx inkscape scribus context ocr ocrmypdf qpdf mutool-clean pdftocairo)

die() { echo "make-pdf-fixtures: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || die "$1 not found; install $2"; }
# need_soffice_module MODULE NAME: LibreOffice with its MODULE (impress, draw).
need_soffice_module() {
  need soffice "libreoffice-$1-nogui"
  [[ -e "$(dirname "$(readlink -f "$(command -v soffice)")")/../share/registry/$1.xcd" ]] ||
    die "LibreOffice $2 not found; install libreoffice-$1-nogui"
}
for p in "${producers[@]}"; do
  case "$p" in
    libreoffice | libreoffice-justified | libreoffice-fodt | libreoffice-docx) need soffice libreoffice-writer-nogui ;;
    impress) need_soffice_module impress Impress ;;
    chromium | chromium-columns | chromium-html) need chromium chromium ;;
    ghostscript) need soffice libreoffice-writer-nogui; need gs ghostscript ;;
    wkhtmltopdf) need wkhtmltopdf wkhtmltopdf ;;
    mupdf) need mutool mupdf-tools ;;
    inkscape-svg | inkscape) need inkscape inkscape; need qpdf qpdf ;;
    qt | qt-justified | qt-cairo)
      /usr/bin/python3 -c 'import PyQt5.QtPrintSupport' 2>/dev/null || die "PyQt5 not found; install python3-pyqt5"
      [[ $p != qt-cairo ]] || need pdftocairo poppler-utils
      ;;
    abiword) need abiword abiword ;;
    calc) need soffice libreoffice-calc-nogui ;;
    draw) need_soffice_module draw Draw ;;
    docx) need soffice libreoffice-writer-nogui ;;
    scribus) need scribus scribus ;;
    context) need pandoc pandoc; need context context ;;
    ocr | ocrmypdf)
      need ocrmypdf ocrmypdf; need pdftoppm poppler-utils
      /usr/bin/python3 -c 'import img2pdf' 2>/dev/null || die "img2pdf not found; install python3-img2pdf"
      tesseract --list-langs 2>/dev/null | grep -qx ara || die "Tesseract's Arabic not found; install tesseract-ocr-ara"
      [[ $p != ocrmypdf ]] || need soffice libreoffice-writer-nogui
      ;;
    qpdf) need qpdf qpdf ;;
    mutool-clean) need mutool mupdf-tools ;;
    pdftocairo) need pdftocairo poppler-utils ;;
    gnumeric) need ssconvert gnumeric ;;
    context-pandoc) need pandoc pandoc; need context context ;;
    cairo) [[ -x "$make_test_pdf" ]] || die "make-test-pdf not found at $make_test_pdf; build it or pass --make-test-pdf" ;;
    xelatex | xelatex-tex)
      need xelatex texlive-xetex
      kpsewhich polyglossia.sty >/dev/null || die "polyglossia not found; install texlive-latex-recommended"
      kpsewhich bidi.sty >/dev/null || die "the bidi package not found; install texlive-lang-arabic"
      ;;
    lualatex)
      need lualatex texlive-luatex
      kpsewhich babel-ar.ini >/dev/null || die "babel's Arabic not found; install texlive-latex-base"
      ;;
  esac
done
# Every font of the font sets to be made, by its fontconfig family, with its
# package.
font_lists=()
for s in matrix held-back faults wrong-text; do [[ ,$sets, != *,$s,* ]] || font_lists+=("$dir/$s/fonts.tsv"); done
while IFS=$'\t' read -r _ family package; do
  [[ -n $(fc-list "$family") ]] || die "the $family font is missing; install $package"
done < <(tail -q -n +2 "$dir/matrix/fonts.tsv" "${font_lists[@]}")

# The documents: the first column of manifest.tsv, header left out.
mapfile -t docs < <(tail -n +2 "$dir/manifest.tsv" | cut -f1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Fixed dates where a producer reads them; the rest stamp the current time.
export SOURCE_DATE_EPOCH=1577836800 TZ=UTC LC_ALL=C.UTF-8

make_libreoffice() {
  mkdir -p "$dir/libreoffice" "$work/lo"
  local html=() fodt=() d
  for d in "${docs[@]}"; do
    if [[ -f "$dir/sources/$d.fodt" ]]; then fodt+=("$dir/sources/$d.fodt"); else html+=("$dir/sources/$d.html"); fi
  done
  # A profile of its own, so the user's LibreOffice settings play no part.
  local profile="-env:UserInstallation=file://$work/lo-profile"
  if ((${#html[@]})); then
    soffice "$profile" --headless --infilter="HTML (StarWriter)" --convert-to pdf:writer_pdf_Export \
      --outdir "$work/lo" "${html[@]}" >/dev/null
  fi
  if ((${#fodt[@]})); then
    soffice "$profile" --headless --convert-to pdf:writer_pdf_Export --outdir "$work/lo" "${fodt[@]}" >/dev/null
  fi
  for d in "${docs[@]}"; do
    [[ -s "$work/lo/$d.pdf" ]] || die "LibreOffice wrote no PDF for $d"
    mv "$work/lo/$d.pdf" "$dir/libreoffice/$d.pdf"
  done
}

make_chromium() {
  mkdir -p "$dir/chromium"
  local d
  for d in "${docs[@]}"; do
    chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/chromium-profile" \
      --no-pdf-header-footer --print-to-pdf="$dir/chromium/$d.pdf" "file://$dir/sources/$d.html" 2>/dev/null
    [[ -s "$dir/chromium/$d.pdf" ]] || die "Chromium wrote no PDF for $d"
  done
}

make_mupdf() {
  mkdir -p "$dir/mupdf"
  # MuPDF embeds every font it uses whole. Headings in the regular weight spare
  # a bold face; an Arabic document takes Noto Naskh Arabic for every glyph,
  # spaces included, while a mixed one keeps MuPDF's own serif for its Latin
  # words, far smaller than the fallback MuPDF would embed beside Naskh.
  local css="$work/mupdf.css" d language
  for d in "${MUPDF_DOCS[@]}"; do
    language=$(awk -F'\t' -v d="$d" '$1 == d { print $2 }' "$dir/manifest.tsv")
    echo 'h1, h2 { font-weight: normal; }' >"$css"
    if [[ "$language" == arabic ]]; then
      echo "@font-face { font-family: \"Noto Naskh Arabic\"; src: url($(fc-list -f '%{file}' 'Noto Naskh Arabic:style=Regular')); }" >>"$css"
    fi
    # An A4 page in points; MuPDF's HTML layout ignores the @page rule.
    mutool convert -W 595 -H 842 -S 13 -U "$css" -O compress,garbage=deduplicate,regenerate-id=no \
      -o "$dir/mupdf/$d.pdf" "$dir/sources/$d.html"
  done
}

make_cairo() {
  mkdir -p "$dir/cairo"
  local d text pages
  for d in "${CAIRO_DOCS[@]}"; do
    # A text of its own where plain text needs more than the expected text
    # shows (list bullets).
    text="$dir/sources/$d.txt"
    [[ -f "$text" ]] || text="$dir/expected/$d.txt"
    # One argument per page: the text cut at its form-feed lines.
    mapfile -d '' -t pages < <(awk 'BEGIN { RS = "\n\f\n" } { sub(/\n$/, ""); printf "%s%c", $0, 0 }' "$text")
    "$make_test_pdf" --font "Noto Naskh Arabic 13" "$dir/cairo/$d.pdf" "${pages[@]}"
  done
}

# --- The font sets -----------------------------------------------------------
# A document of a set is printed from <set>/sources/<doc>.txt in the type
# sizes of its producer (body 13 pt and headings 16 pt, 12 pt in TeX, 18 and
# 24 pt on slides) or those a fault fixture names: set here, those stand.
body_pt=
heading_pt=

# markup_xml TAGS SOURCE: the markup's body in an XML vocabulary. TAGS holds,
# split by "|", the text before and after a heading, a paragraph, a table, a
# row and a cell; "{columns}" in a table's opening stands for its columns.
markup_xml() {
  awk -v tags="$1" '
    BEGIN { split(tags, t, "|") }
    function end_table() { if (table) print t[6]; table = 0 }
    { gsub(/&/, "\\&amp;"); gsub(/</, "\\&lt;"); gsub(/>/, "\\&gt;") }
    /^# / { end_table(); print t[1] substr($0, 3) t[2]; next }
    /^\| / {
      n = split($0, cells, / *\| */)
      if (!table) { open = t[5]; sub(/\{columns\}/, n - 2, open); print open }
      table = 1
      row = t[7]
      for (i = 2; i < n; i++) row = row t[9] cells[i] t[10]
      print row t[8]
      next
    }
    { end_table(); print t[3] $0 t[4] }
    END { end_table() }
  ' "$2"
}

# markup_html FAMILY SOURCE [COLUMNS]: the document as a right-to-left HTML
# page in FAMILY, its body set in COLUMNS columns by CSS (1 by default).
markup_html() {
  local columns=
  [[ ${3:-1} == 1 ]] || columns="body { columns: $3; column-gap: 1cm; }"
  cat <<EOF
<!DOCTYPE html>
<html dir="rtl" lang="ar">
<head>
<meta charset="utf-8">
<style>
@page { size: 21cm 29.7cm; margin: 2cm; }
body, h2, p, td { font-family: "$1"; }
body, p, td { font-size: ${body_pt}pt; }
h2 { font-size: ${heading_pt}pt; }
table { border-collapse: collapse; }
td { border: 1px solid black; padding: 2pt 8pt; }
$columns
</style>
</head>
<body dir="rtl">
EOF
  markup_xml '<h2>|</h2>|<p>|</p>|<table>|</table>|<tr>|</tr>|<td>|</td>' "$2"
  printf '</body>\n</html>\n'
}

# The text properties of an OpenDocument style in FAMILY at SIZE points, the
# font given as both the Western and the complex-script font.
odf_text_properties() {
  echo "<style:text-properties style:font-name=\"F\" style:font-name-complex=\"F\" fo:font-size=\"$1pt\"
 style:font-size-complex=\"$1pt\" fo:language=\"ar\" fo:country=\"SA\" style:language-complex=\"ar\" style:country-complex=\"SA\"/>"
}

# odf_opening KIND FAMILY STYLE-FAMILY [PARAGRAPH-PROPERTIES]: the opening of
# a flat OpenDocument file of KIND (text, presentation) up to the default
# style of STYLE-FAMILY: right to left, in FAMILY at the body size.
odf_opening() {
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<office:document $(odf_namespaces)
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.$1">
<office:font-face-decls><style:font-face style:name="F" svg:font-family="&apos;$2&apos;"/></office:font-face-decls>
<office:styles>
<style:default-style style:family="$3">
<style:paragraph-properties style:writing-mode="rl-tb" ${4:-}/>
$(odf_text_properties "$body_pt")
</style:default-style>
EOF
}

odf_namespaces() {
  echo 'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"'
}

# markup_fodt FAMILY SOURCE: the document as a flat OpenDocument text in
# FAMILY, its paragraphs and table right to left as Writer sets Arabic text
# (its HTML import, used above, leaves paragraphs left to right). Writer reads
# a paragraph's "end" alignment as the right edge here, as it writes its own
# right-to-left paragraphs; "start" would set them at the left.
markup_fodt() {
  odf_opening text "$1" paragraph 'fo:margin-bottom="0.2cm"'
  cat <<EOF
<style:style style:name="Text" style:family="paragraph">
<style:paragraph-properties style:writing-mode="rl-tb" fo:text-align="${text_align:-end}"/>
</style:style>
<style:style style:name="Heading" style:family="paragraph" style:parent-style-name="Text">
<style:paragraph-properties fo:margin-top="0.4cm"/>
<style:text-properties fo:font-size="${heading_pt}pt" style:font-size-complex="${heading_pt}pt" fo:font-weight="bold" style:font-weight-complex="bold"/>
</style:style>
</office:styles>
<office:automatic-styles>
<style:page-layout style:name="A4"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"
 fo:margin-top="2cm" fo:margin-bottom="2cm" fo:margin-left="2cm" fo:margin-right="2cm" style:writing-mode="rl-tb"/></style:page-layout>
<style:style style:name="Table" style:family="table"><style:table-properties style:width="9cm" table:align="right"
 style:writing-mode="rl-tb"/></style:style>
<style:style style:name="Cell" style:family="table-cell"><style:table-cell-properties fo:border="0.5pt solid #000000"
 fo:padding="0.1cm"/></style:style>
</office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="A4"/></office:master-styles>
<office:body><office:text>
EOF
  local cell='<table:table-cell table:style-name="Cell" office:value-type="string"><text:p text:style-name="Text">'
  markup_xml '<text:h text:style-name="Heading" text:outline-level="2">|</text:h>|<text:p text:style-name="Text">|</text:p>|<table:table table:style-name="Table"><table:table-column table:number-columns-repeated="{columns}"/>|</table:table>|<table:table-row>|</table:table-row>|'"$cell"'|</text:p></table:table-cell>' "$2"
  printf '</office:text></office:body></office:document>\n'
}

# markup_fodp FAMILY SOURCE: the document as a flat OpenDocument
# presentation in FAMILY, 16:9 slides as people make them: a heading opens a
# slide and stands in a title box at its top, the paragraphs that follow go in
# a text box below it, right-to-left paragraphs set at the right, and a table
# is a table of its own below them. A slide that would overflow goes on to the
# next, and a table too tall for what is left of a slide starts one. Impress
# sets a table's first column at the left whatever the paragraphs' direction,
# so the cells are written in the reverse order: the first one stands at the
# right, as in the other producers.
markup_fodp() {
  odf_opening presentation "$1" graphic
  cat <<EOF
</office:styles>
<office:automatic-styles>
<style:page-layout style:name="Slide"><style:page-layout-properties fo:margin-top="0cm" fo:margin-bottom="0cm"
 fo:margin-left="0cm" fo:margin-right="0cm" fo:page-width="28cm" fo:page-height="15.75cm" style:print-orientation="landscape"/></style:page-layout>
<style:style style:name="Page" style:family="drawing-page"/>
<style:style style:name="Box" style:family="graphic"><style:graphic-properties draw:stroke="none" draw:fill="none"
 draw:auto-grow-height="true" draw:textarea-vertical-align="top" fo:padding-top="0.1cm" fo:padding-bottom="0.1cm"
 fo:padding-left="0.2cm" fo:padding-right="0.2cm"/></style:style>
<style:style style:name="Text" style:family="paragraph"><style:paragraph-properties style:writing-mode="rl-tb"
 fo:text-align="end" fo:margin-bottom="0.2cm"/>
<style:text-properties fo:font-family="&apos;$1&apos;" style:font-family-complex="&apos;$1&apos;" fo:font-size="${body_pt}pt"
 style:font-size-complex="${body_pt}pt" fo:language="ar" fo:country="SA" style:language-complex="ar" style:country-complex="SA"/></style:style>
<style:style style:name="Heading" style:family="paragraph"><style:paragraph-properties style:writing-mode="rl-tb"
 fo:text-align="end"/>
<style:text-properties fo:font-family="&apos;$1&apos;" style:font-family-complex="&apos;$1&apos;" fo:font-size="${heading_pt}pt"
 style:font-size-complex="${heading_pt}pt" fo:language="ar" fo:country="SA" style:language-complex="ar" style:country-complex="SA"/></style:style>
<style:style style:name="Column" style:family="table-column"><style:table-column-properties style:column-width="5cm"/></style:style>
<style:style style:name="Cell" style:family="table-cell"><style:graphic-properties draw:fill="none"/>
<style:paragraph-properties fo:border="0.5pt solid #000000"/></style:style>
</office:automatic-styles>
<office:master-styles><style:master-page style:name="Plain" style:page-layout-name="Slide" draw:style-name="Page"/></office:master-styles>
<office:body><office:presentation>
EOF
  # Heights in cm: a line of 18 pt body text 1.3 (the tallest line spacing
  # among the fonts, Noto Sans Arabic's) for each 100 bytes of UTF-8 or part
  # of them (about 55 Arabic letters, what a 25 cm line holds), 0.2 after each
  # paragraph; a table row 1.1; a slide's text area from 3 to 15 cm
  # below the title box.
  awk -v body_pt="$body_pt" '
    function esc(s) { gsub(/&/, "\\&amp;", s); gsub(/</, "\\&lt;", s); gsub(/>/, "\\&gt;", s); return s }
    function frame(y, h) {
      printf "<draw:frame draw:style-name=\"Box\" svg:x=\"1.5cm\" svg:y=\"%.2fcm\" svg:width=\"25cm\" svg:height=\"%.2fcm\">", y, h
    }
    function end_box() { if (box != "") { frame(box_y, y - box_y); print "<draw:text-box>" box "</draw:text-box></draw:frame>" } box = "" }
    function end_table() {
      if (rows == 0) return
      printf "<draw:frame svg:x=\"%.2fcm\" svg:y=\"%.2fcm\" svg:width=\"%dcm\" svg:height=\"%.2fcm\"><table:table>", \
        26.5 - 5 * columns, table_y, 5 * columns, rows * 1.1
      print "<table:table-column table:style-name=\"Column\" table:number-columns-repeated=\"" columns "\"/>" table "</table:table></draw:frame>"
      y = table_y + rows * 1.1 + 0.4
      rows = 0; table = ""
    }
    function end_slide() { end_box(); end_table(); if (slide) print "</draw:page>"; slide = 0 }
    function new_slide() {
      end_slide()
      printf "<draw:page draw:name=\"s%d\" draw:master-page-name=\"Plain\">\n", ++slides
      slide = 1; y = 3
    }
    function lines(s) { return int((length(s) + 99) / 100) }
    /^# / { new_slide(); frame(0.8, 1.8); print "<draw:text-box><text:p text:style-name=\"Heading\">" esc(substr($0, 3)) "</text:p></draw:text-box></draw:frame>"; next }
    /^\| / {
      n = split($0, cells, / *\| */)
      if (rows == 0) {
        end_box()
        if (!slide || y + 4 * 1.1 > 15) new_slide()
        table_y = y; columns = n - 2
      }
      row = "<table:table-row>"
      for (i = n - 1; i >= 2; i--) row = row "<table:table-cell table:style-name=\"Cell\"><text:p text:style-name=\"Text\">" esc(cells[i]) "</text:p></table:table-cell>"
      table = table row "</table:table-row>"
      rows++
      next
    }
    {
      end_table()
      h = lines($0) * 1.3 * body_pt / 18 + 0.2
      if (!slide || y + h > 15) { new_slide() }
      if (box == "") box_y = y
      box = box "<text:p text:style-name=\"Text\">" esc($0) "</text:p>"
      y += h
    }
    END { end_slide() }
  ' "$2"
  printf '</office:presentation></office:body></office:document>\n'
}

# markup_tex ENGINE FAMILY SOURCE: the document as a LaTeX file for xelatex
# (polyglossia; Latin runs marked as English, as its users write them) or
# lualatex (babel, which picks the Latin font by itself; without its tabular
# layout, bidi=basic sets a table's columns left to right, the first at the
# left).
markup_tex() {
  awk -v engine="$1" -v family="$2" '
    BEGIN {
      print "\\documentclass[12pt]{article}\n\\usepackage[a4paper,margin=2cm]{geometry}"
      if (engine == "xelatex") {
        print "\\usepackage{polyglossia}\n\\setdefaultlanguage{arabic}\n\\setotherlanguage{english}"
        print "\\newfontfamily\\arabicfont[Script=Arabic]{" family "}"
      } else {
        print "\\usepackage[bidi=basic, layout=tabular]{babel}\n\\babelprovide[import, main]{arabic}"
        print "\\babelprovide[import, onchar=ids fonts]{english}"
        print "\\babelfont{rm}{Latin Modern Roman}\n\\babelfont[arabic]{rm}[Renderer=HarfBuzz]{" family "}"
      }
      print "\\pagestyle{empty}\n\\begin{document}"
    }
    function english(s,    out) {
      if (engine != "xelatex") return s
      out = ""
      while (match(s, /[A-Za-z][A-Za-z0-9.:\/ -]*[A-Za-z0-9]/)) {
        out = out substr(s, 1, RSTART - 1) "\\textenglish{" substr(s, RSTART, RLENGTH) "}"
        s = substr(s, RSTART + RLENGTH)
      }
      return out s
    }
    function end_table() { if (table) print "\\hline\n\\end{tabular}\n"; table = 0 }
    { gsub(/%/, "\\%"); $0 = english($0) }
    /^# / { end_table(); print "\\section*{" substr($0, 3) "}\n"; next }
    /^\| / {
      n = split($0, cells, / *\| */)
      if (!table) {
        spec = "|"
        for (i = 2; i < n; i++) spec = spec "c|"
        print "\\begin{tabular}{" spec "}"
      }
      table = 1
      row = "\\hline "
      for (i = 2; i < n; i++) row = row (i > 2 ? " & " : "") cells[i]
      print row " \\\\"
      next
    }
    { end_table(); print $0 "\n" }
    END { end_table(); print "\\end{document}" }
  ' "$3"
}

# markup_text SOURCE: the document as plain text lines, a table cell a line,
# cut into pages of 16 lines, a NUL after each page.
markup_text() {
  awk '
    /^# / { line[++n] = substr($0, 3); next }
    /^\| / { k = split($0, cells, / *\| */); for (i = 2; i < k; i++) line[++n] = cells[i]; next }
    { line[++n] = $0 }
    END {
      for (i = 1; i <= n; i++) printf "%s%s", line[i], (i % 16 == 0 || i == n) ? sprintf("%c", 0) : "\n"
    }
  ' "$1"
}

# print_PRODUCER FAMILY SOURCES OUT DOC...: prints each DOC from
# SOURCES/DOC.txt in FAMILY to OUT/DOC.pdf (with no FAMILY, the document
# SOURCES/DOC.fodt or .tex as written).
print_writer_like() {
  local filter=$1 ext=$2 family=$3 sources=$4 out=$5 d
  shift 5
  local tmp
  tmp=$(mktemp -d "$work/lo.XXXX")
  for d in "$@"; do
    if [[ -n $family ]]; then "markup_$ext" "$family" "$sources/$d.txt" >"$tmp/$d.$ext"; else cp "$sources/$d.$ext" "$tmp/"; fi
  done
  (cd "$tmp" && soffice "-env:UserInstallation=file://$work/lo-profile" --headless --convert-to "pdf:$filter" \
    --outdir "$tmp" "${@/%/.$ext}" >/dev/null 2>&1)
  for d in "$@"; do
    [[ -s "$tmp/$d.pdf" ]] || die "LibreOffice wrote no PDF for $d in $family"
    mv "$tmp/$d.pdf" "$out/$d.pdf"
  done
}
print_libreoffice() {
  local body_pt=${body_pt:-13} heading_pt=${heading_pt:-16}
  print_writer_like writer_pdf_Export fodt "$@"
}
# Writer with its paragraphs justified, as office documents often are.
print_libreoffice_justified() { text_align=justify print_libreoffice "$@"; }
print_impress() {
  local body_pt=${body_pt:-18} heading_pt=${heading_pt:-24}
  print_writer_like impress_pdf_Export fodp "$@"
}

print_chromium_in() {
  local columns=$1 family=$2 sources=$3 out=$4 d html body_pt=${body_pt:-13} heading_pt=${heading_pt:-16}
  shift 4
  for d in "$@"; do
    html="$work/chromium-$d.html"
    markup_html "$family" "$sources/$d.txt" "$columns" >"$html"
    chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/chromium-profile" \
      --no-pdf-header-footer --print-to-pdf="$out/$d.pdf" "file://$html" 2>/dev/null
    [[ -s "$out/$d.pdf" ]] || die "Chromium wrote no PDF for $d in $family"
  done
}
print_chromium() { print_chromium_in 1 "$@"; }
# Chromium printing SOURCES/DOC.html as written (its own page and table
# styles), for fault fixtures whose shape the markup cannot give; the
# family is left to the page.
print_chromium_html() {
  local sources=$2 out=$3 d
  shift 3
  for d in "$@"; do
    chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/chromium-profile" \
      --no-pdf-header-footer --print-to-pdf="$out/$d.pdf" "file://$sources/$d.html" 2>/dev/null
    [[ -s "$out/$d.pdf" ]] || die "Chromium wrote no PDF for $d"
  done
}
print_chromium_columns() { print_chromium_in 2 "$@"; }

print_latex() {
  local engine=$1 family=$2 sources=$3 out=$4 d tmp
  shift 4
  tmp=$(mktemp -d "$work/tex.XXXX")
  for d in "$@"; do
    if [[ -n $family ]]; then markup_tex "$engine" "$family" "$sources/$d.txt" >"$tmp/$d.tex"; else cp "$sources/$d.tex" "$tmp/"; fi
    (cd "$tmp" && "$engine" -interaction=nonstopmode -halt-on-error "$d.tex" >"$d.out" 2>&1) ||
      die "$engine failed on $d in $family: see the end of its log: $(tail -n 20 "$tmp/$d.out")"
    mv "$tmp/$d.pdf" "$out/$d.pdf"
  done
}
print_xelatex() { print_latex xelatex "$@"; }

# Writer and XeLaTeX printing SOURCES/DOC.fodt or .tex as written (its own
# page, table and font settings), for fault fixtures whose shape the markup
# cannot give; the family is left to the source.
print_libreoffice_fodt() { print_writer_like writer_pdf_Export fodt "" "${@:2}"; }
print_xelatex_tex() { print_latex xelatex "" "${@:2}"; }
print_libreoffice_docx() { print_writer_like writer_pdf_Export docx "" "${@:2}"; }
# Inkscape exports a drawing as written (its font and word spacing named in
# it) to PDF through cairo.
print_inkscape_svg() {
  local sources=$2 out=$3 d
  shift 3
  for d in "$@"; do inkscape "$sources/$d.svg" --export-type=pdf --export-filename="$out/$d.pdf" 2>/dev/null; done
}
# Gnumeric prints a fault fixture's workbook as written (its fonts and sheet
# direction in it), or else a font set's document from its markup.
print_gnumeric() {
  local sources=$2 out=$3 d
  [[ -f "$sources/$4.gnumeric" ]] || { print_by_script gnumeric "$@"; return; }
  shift 3
  for d in "$@"; do ssconvert "$sources/$d.gnumeric" "$out/$d.pdf" 2>/dev/null; done
}
# pandoc writes a ConTeXt document from Markdown (language, direction, font
# and size in its header), which ConTeXt MkIV sets.
print_context_pandoc() {
  local sources=$2 out=$3 d tmp
  shift 3
  for d in "$@"; do
    tmp=$(mktemp -d "$work/context.XXXX")
    pandoc "$sources/$d.md" -s -t context -o "$tmp/$d.tex"
    (cd "$tmp" && context --batchmode "$d.tex" >/dev/null)
    mv "$tmp/$d.pdf" "$out/$d.pdf"
  done
}
print_lualatex() { print_latex lualatex "$@"; }

# The producers scripts/print-matrix-pages.py drives, with its arguments.
print_by_script() {
  BODY_PT=${body_pt:-13} HEADING_PT=${heading_pt:-16} "$root/scripts/print-matrix-pages.py" "$@" ||
    die "print-matrix-pages.py failed: $1 in $2"
}
# Qt: an editor's pages in the font sets, a program's own numbered page in the
# small fixtures.
print_qt() { if [[ -n ${fixture:-} ]]; then print_by_script qt-numbered "$@"; else print_by_script qt "$@"; fi; }
# Qt's page rewritten by pdftocairo, as people "repair" or shrink PDFs: the
# glyphs of lines drawn twice are kept, Qt's ActualText spans are not.
print_qt_cairo() {
  local tmp
  tmp=$(mktemp -d "$work/qt.XXXX")
  print_qt "$1" "$2" "$tmp" "${@:4}"
  rewrite_pages pdftocairo "$tmp" "$3" "${@:4}"
}
print_qt_justified() { print_by_script qt-justified "$@"; }
print_abiword() { print_by_script abiword "$@"; }
print_calc() { print_by_script calc "$@"; }
print_draw() { print_by_script draw "$@"; }
print_docx() { print_by_script docx "$@"; }
print_inkscape() { print_by_script inkscape "$@"; }
print_scribus() { print_by_script scribus "$@"; }
print_context() { print_by_script context "$@"; }
# OCR reads Writer's pages of the same font (matrix/libreoffice/<font>).
print_ocr() { WRITER_PDF_DIR="$(writer_pages "$3")" print_by_script ocr "$@"; }
# A small fixture's scan reads Writer's page of its source, printed first.
print_ocrmypdf() {
  local tmp
  tmp=$(mktemp -d "$work/writer.XXXX")
  print_libreoffice "$1" "$2" "$tmp" "${@:4}"
  WRITER_PDF_DIR=$tmp print_by_script ocrmypdf "$@"
}

# The Writer pages of the font whose folder OUT is (<set>/<producer>/<font>).
writer_pages() {
  local pages
  pages="$(dirname "$(dirname "$1")")/libreoffice/$(basename "$1")"
  [[ -d $pages ]] || die "no Writer pages at $pages: run the libreoffice producer first"
  echo "$pages"
}
# rewrite_pages HOW PAGES OUT DOC...: PAGES/DOC.pdf rewritten by HOW to
# OUT/DOC.pdf, as people shrink, clean or "repair" PDFs.
rewrite_pages() {
  local how=$1 pages=$2 out=$3 d
  shift 3
  for d in "$@"; do
    case "$how" in
      qpdf) qpdf --object-streams=generate "$pages/$d.pdf" "$out/$d.pdf" ;;
      mutool-clean) mutool clean -gggz "$pages/$d.pdf" "$out/$d.pdf" ;;
      pdftocairo) pdftocairo -pdf "$pages/$d.pdf" "$out/$d.pdf" ;;
    esac
    [[ -s "$out/$d.pdf" ]] || die "$how wrote no PDF for $d"
  done
}
# Rewrites of Writer's pages.
print_rewrite() { rewrite_pages "$1" "$(writer_pages "$4")" "$4" "${@:5}"; }
print_qpdf() { print_rewrite qpdf "$@"; }
print_mutool_clean() { print_rewrite mutool-clean "$@"; }
print_pdftocairo() { print_rewrite pdftocairo "$@"; }

print_cairo() {
  local family=$1 sources=$2 out=$3 d pages body_pt=${body_pt:-13}
  shift 3
  for d in "$@"; do
    mapfile -d '' -t pages < <(markup_text "$sources/$d.txt")
    "$make_test_pdf" --font "$family $body_pt" "$out/$d.pdf" "${pages[@]}"
  done
}

# The rows of a font list: folder and family, tab-separated, those of
# --fonts alone when it is given.
font_rows() {
  tail -q -n +2 "$@" | cut -f1,2 | while IFS=$'\t' read -r folder family; do
    [[ -z $only_fonts || ",$only_fonts," == *",$folder,"* ]] && printf '%s\t%s\n' "$folder" "$family"
  done
  return 0
}

# The fonts column of a producer's row in matrix/producers.tsv: "*" (every
# font of every set) or the font folders it prints, comma-separated.
producer_fonts() {
  awk -F'\t' -v p="$1" 'NR > 1 && $1 == p { print ($3 == "" ? "*" : $3) }' "$dir/matrix/producers.tsv"
}

# set_each PRODUCER SET FONTLIST...: every document of SET in every font of
# the lists that the producer prints, by PRODUCER, to
# SET/PRODUCER/<font>/<doc>.pdf.
set_each() {
  local producer=$1 set=$2 folder family docs fonts
  shift 2
  fonts=$(producer_fonts "$producer")
  mapfile -t docs < <(tail -n +2 "$set/manifest.tsv" | cut -f1)
  while IFS=$'\t' read -r folder family; do
    [[ $fonts == "*" || ",$fonts," == *",$folder,"* ]] || continue
    mkdir -p "$set/$producer/$folder"
    "print_${producer//-/_}" "$family" "$set/sources" "$set/$producer/$folder" "${docs[@]}" </dev/null
  done < <(font_rows "$@")
}

# Ghostscript's rewrite (pdfwrite) of what Writer prints, as people shrink or
# "repair" PDFs.
print_ghostscript() {
  local family=$1 sources=$2 out=$3 d tmp
  shift 3
  tmp=$(mktemp -d "$work/gs.XXXX")
  print_libreoffice "$family" "$sources" "$tmp" "$@"
  for d in "$@"; do
    gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$out/$d.pdf" "$tmp/$d.pdf"
  done
}

print_wkhtmltopdf() {
  local family=$1 sources=$2 out=$3 d html body_pt=${body_pt:-13} heading_pt=${heading_pt:-16}
  shift 3
  for d in "$@"; do
    html="$work/wkhtmltopdf-$d.html"
    markup_html "$family" "$sources/$d.txt" >"$html"
    wkhtmltopdf --quiet -s A4 "$html" "$out/$d.pdf"
  done
}

# The small fixtures of faults/ and wrong-text/: each row of the folder's
# manifest.tsv (name, source, producer, font folder, body size in points)
# printed from <folder>/sources/<source>.txt to <folder>/<name>.pdf. A font
# is one of matrix/fonts.tsv or of <folder>/fonts.tsv.
fixtures_each() {
  local producer=$1 folder=$2 name source p font size family tmp fonts=("$dir/matrix/fonts.tsv")
  [[ -f $folder/fonts.tsv ]] && fonts+=("$folder/fonts.tsv")
  while IFS=$'\t' read -r name source p font size _; do
    [[ $p == "$producer" ]] || continue
    family=$(awk -F'\t' -v f="$font" 'FNR > 1 && $1 == f { print $2 }' "${fonts[@]}")
    [[ -n $family ]] || die "$folder/manifest.tsv: no font $font"
    tmp=$(mktemp -d "$work/fixture.XXXX")
    (body_pt=$size heading_pt=$((size + 3)) fixture=1 "print_${producer//-/_}" "$family" "$folder/sources" "$tmp" \
      "$source" </dev/null)
    mv "$tmp/$source.pdf" "$folder/$name.pdf"
  done < <(tail -n +2 "$folder/manifest.tsv")
}

make_fonts() {
  local p=$1
  [[ $p != mupdf ]] || return 0
  if [[ $p == ghostscript || $p == wkhtmltopdf ]]; then
    # Producers whose text layer is wrong print only those fixtures.
    [[ ,$sets, != *,wrong-text,* ]] || fixtures_each "$p" "$dir/wrong-text"
    return 0
  fi
  if [[ $p == libreoffice-justified || $p == libreoffice-fodt || $p == chromium-html || $p == xelatex-tex ||
    $p == inkscape-svg || $p == context-pandoc || $p == libreoffice-docx || $p == qt-justified || $p == qt-cairo ||
    $p == ocrmypdf ]]; then
    # Justified Writer and Qt pages, pages of their own HTML, the rewritten Qt
    # page and the scan are only fault fixtures.
    [[ ,$sets, != *,faults,* ]] || fixtures_each "$p" "$dir/faults"
    return 0
  fi
  [[ ,$sets, != *,matrix,* ]] || set_each "$p" "$dir/matrix" "$dir/matrix/fonts.tsv"
  # A producer of a few fonts prints no other font set.
  [[ ,$sets, != *,held-back,* || $(producer_fonts "$p") != "*" ]] ||
    set_each "$p" "$dir/held-back" "$dir/matrix/fonts.tsv" "$dir/held-back/fonts.tsv"
  [[ ,$sets, != *,faults,* ]] || fixtures_each "$p" "$dir/faults"
  [[ ,$sets, != *,wrong-text,* ]] || fixtures_each "$p" "$dir/wrong-text"
}

# Impress, the two-column Chromium page and the TeX producers print only the
# font sets.
make_impress() { :; }
make_libreoffice_justified() { :; }
make_chromium_html() { :; }
make_libreoffice_fodt() { :; }
make_xelatex_tex() { :; }
make_inkscape_svg() { :; }
make_gnumeric() { :; }
make_context_pandoc() { :; }
make_libreoffice_docx() { :; }
make_ghostscript() { :; }
make_wkhtmltopdf() { :; }
make_chromium_columns() { :; }
make_xelatex() { :; }
make_lualatex() { :; }
make_qt() { :; }
make_qt_justified() { :; }
make_qt_cairo() { :; }
make_abiword() { :; }
make_calc() { :; }
make_draw() { :; }
make_docx() { :; }
make_inkscape() { :; }
make_scribus() { :; }
make_context() { :; }
make_ocr() { :; }
make_ocrmypdf() { :; }
make_qpdf() { :; }
make_mutool_clean() { :; }
make_pdftocairo() { :; }

for p in "${producers[@]}"; do
  echo "make-pdf-fixtures: $p" >&2
  ((matrix_only)) || "make_${p//-/_}"
  make_fonts "$p"
done
