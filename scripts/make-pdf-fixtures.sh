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
#   xelatex      XeLaTeX with polyglossia (matrix only)
#   lualatex     LuaLaTeX with babel and its bidi support (matrix only)
#
# The font matrix (matrix/): each document of matrix/sources, a small markup
# ("# " a heading, "| a | b |" a table row, any other line a paragraph), set in
# each of MATRIX_FONTS by each producer, to matrix/<producer>/<font>/<doc>.pdf.
#
# Usage: scripts/make-pdf-fixtures.sh [--make-test-pdf PATH] [--matrix-only] [producer...]
# With no producer named, all of them run; --matrix-only leaves the files
# outside matrix/ as they are. make-test-pdf defaults to the one in
# build/default (cmake --build --preset default --target make-test-pdf).
#
# LibreOffice (libreoffice-writer-nogui), Chromium (chromium), MuPDF
# (mupdf-tools), XeLaTeX (texlive-xetex, with polyglossia and the bidi package
# of texlive-lang-arabic), LuaLaTeX (texlive-luatex, with babel) and the fonts
# (fonts-noto-core, fonts-hosny-amiri, fonts-dejavu-core) are needed here only;
# neither the build nor the tests run them.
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

# The matrix's fonts: folder name and fontconfig family.
MATRIX_FONTS=("noto-naskh-arabic:Noto Naskh Arabic" "amiri:Amiri" "dejavu-sans:DejaVu Sans"
  "noto-sans-arabic:Noto Sans Arabic")

producers=()
matrix_only=0
while (($#)); do
  case "$1" in
    --make-test-pdf) make_test_pdf=$2; shift 2 ;;
    --matrix-only) matrix_only=1; shift ;;
    libreoffice | chromium | mupdf | cairo | xelatex | lualatex) producers+=("$1"); shift ;;
    *) echo "make-pdf-fixtures: unknown argument: $1" >&2; exit 2 ;;
  esac
done
((${#producers[@]})) || producers=(libreoffice chromium mupdf cairo xelatex lualatex)

die() { echo "make-pdf-fixtures: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || die "$1 not found; install $2"; }
for p in "${producers[@]}"; do
  case "$p" in
    libreoffice) need soffice libreoffice-writer-nogui ;;
    chromium) need chromium chromium ;;
    mupdf) need mutool mupdf-tools ;;
    cairo) [[ -x "$make_test_pdf" ]] || die "make-test-pdf not found at $make_test_pdf; build it or pass --make-test-pdf" ;;
    xelatex)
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
[[ -n $(fc-list "Noto Naskh Arabic") ]] || die "the Noto Naskh Arabic font is missing; install fonts-noto-core"
[[ -n $(fc-list "Noto Sans Arabic") ]] || die "the Noto Sans Arabic font is missing; install fonts-noto-core"
[[ -n $(fc-list "Amiri") ]] || die "the Amiri font is missing; install fonts-hosny-amiri"
[[ -n $(fc-list "DejaVu Sans") ]] || die "the DejaVu Sans font is missing; install fonts-dejavu-core"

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

# --- The font matrix -------------------------------------------------------
matrix="$dir/matrix"
mapfile -t matrix_docs < <(tail -n +2 "$matrix/manifest.tsv" | cut -f1)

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

# matrix_html FAMILY SOURCE: the document as a right-to-left HTML page in FAMILY.
matrix_html() {
  cat <<EOF
<!DOCTYPE html>
<html dir="rtl" lang="ar">
<head>
<meta charset="utf-8">
<style>
@page { size: 21cm 29.7cm; margin: 2cm; }
body, h2, p, td { font-family: "$1"; }
body, p, td { font-size: 13pt; }
h2 { font-size: 16pt; }
table { border-collapse: collapse; }
td { border: 1px solid black; padding: 2pt 8pt; }
</style>
</head>
<body dir="rtl">
EOF
  markup_xml '<h2>|</h2>|<p>|</p>|<table>|</table>|<tr>|</tr>|<td>|</td>' "$2"
  printf '</body>\n</html>\n'
}

# matrix_fodt FAMILY SOURCE: the document as a flat OpenDocument text in
# FAMILY, its paragraphs and table right to left as Writer sets Arabic text
# (its HTML import, used above, leaves paragraphs left to right). Writer reads
# a paragraph's "end" alignment as the right edge here, as it writes its own
# right-to-left paragraphs; "start" would set them at the left.
matrix_fodt() {
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls><style:font-face style:name="F" svg:font-family="&apos;$1&apos;"/></office:font-face-decls>
<office:styles>
<style:default-style style:family="paragraph">
<style:paragraph-properties style:writing-mode="rl-tb" fo:margin-bottom="0.2cm"/>
<style:text-properties style:font-name="F" style:font-name-complex="F" fo:font-size="13pt"
 style:font-size-complex="13pt" fo:language="ar" fo:country="SA" style:language-complex="ar" style:country-complex="SA"/>
</style:default-style>
<style:style style:name="Text" style:family="paragraph">
<style:paragraph-properties style:writing-mode="rl-tb" fo:text-align="end"/>
</style:style>
<style:style style:name="Heading" style:family="paragraph" style:parent-style-name="Text">
<style:paragraph-properties fo:margin-top="0.4cm"/>
<style:text-properties fo:font-size="16pt" style:font-size-complex="16pt" fo:font-weight="bold" style:font-weight-complex="bold"/>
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

# matrix_tex ENGINE FAMILY SOURCE: the document as a LaTeX file for xelatex
# (polyglossia; Latin runs marked as English, as its users write them) or
# lualatex (babel, which picks the Latin font by itself; without its tabular
# layout, bidi=basic sets a table's columns left to right, the first at the
# left).
matrix_tex() {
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

# matrix_text SOURCE: the document as plain text lines, a table cell a line,
# cut into pages of 16 lines, a NUL after each page.
matrix_text() {
  awk '
    /^# / { line[++n] = substr($0, 3); next }
    /^\| / { k = split($0, cells, / *\| */); for (i = 2; i < k; i++) line[++n] = cells[i]; next }
    { line[++n] = $0 }
    END {
      for (i = 1; i <= n; i++) printf "%s%s", line[i], (i % 16 == 0 || i == n) ? sprintf("%c", 0) : "\n"
    }
  ' "$1"
}

# matrix_each PRODUCER: runs matrix_PRODUCER SLUG FAMILY for each font.
matrix_each() {
  local f
  for f in "${MATRIX_FONTS[@]}"; do
    mkdir -p "$matrix/$1/${f%%:*}"
    "matrix_$1" "${f%%:*}" "${f#*:}"
  done
}

matrix_libreoffice() {
  local out="$work/lo-matrix/$1" d
  mkdir -p "$out"
  for d in "${matrix_docs[@]}"; do matrix_fodt "$2" "$matrix/sources/$d.txt" >"$out/$d.fodt"; done
  soffice "-env:UserInstallation=file://$work/lo-profile" --headless --convert-to pdf:writer_pdf_Export \
    --outdir "$out" "$out"/*.fodt >/dev/null
  for d in "${matrix_docs[@]}"; do
    [[ -s "$out/$d.pdf" ]] || die "LibreOffice wrote no PDF for $1/$d"
    mv "$out/$d.pdf" "$matrix/libreoffice/$1/$d.pdf"
  done
}

matrix_chromium() {
  local d html
  for d in "${matrix_docs[@]}"; do
    html="$work/chromium-$1-$d.html"
    matrix_html "$2" "$matrix/sources/$d.txt" >"$html"
    chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/chromium-profile" \
      --no-pdf-header-footer --print-to-pdf="$matrix/chromium/$1/$d.pdf" "file://$html" 2>/dev/null
    [[ -s "$matrix/chromium/$1/$d.pdf" ]] || die "Chromium wrote no PDF for $1/$d"
  done
}

matrix_latex() {
  local engine=$1 slug=$2 family=$3 d out="$work/$1-$2"
  mkdir -p "$out"
  for d in "${matrix_docs[@]}"; do
    matrix_tex "$engine" "$family" "$matrix/sources/$d.txt" >"$out/$d.tex"
    (cd "$out" && "$engine" -interaction=nonstopmode -halt-on-error "$d.tex" >"$d.out" 2>&1) ||
      die "$engine failed on $slug/$d: see the end of its log: $(tail -n 20 "$out/$d.out")"
    mv "$out/$d.pdf" "$matrix/$engine/$slug/$d.pdf"
  done
}
matrix_xelatex() { matrix_latex xelatex "$@"; }
matrix_lualatex() { matrix_latex lualatex "$@"; }

matrix_cairo() {
  local d pages
  for d in "${matrix_docs[@]}"; do
    mapfile -d '' -t pages < <(matrix_text "$matrix/sources/$d.txt")
    "$make_test_pdf" --font "$2 13" "$matrix/cairo/$1/$d.pdf" "${pages[@]}"
  done
}

# The TeX producers print only the matrix.
make_xelatex() { :; }
make_lualatex() { :; }

for p in "${producers[@]}"; do
  echo "make-pdf-fixtures: $p" >&2
  ((matrix_only)) || "make_$p"
  [[ $p == mupdf ]] || matrix_each "$p"
done
