#!/usr/bin/env bash
# Regenerates the Arabic PDF fixtures in tests/fixtures/arabic-pdf from their
# sources, one PDF per document and producer:
#   libreoffice  Writer lays out sources/<doc>.fodt, or else sources/<doc>.html
#                through its HTML import
#   chromium     headless print-to-PDF of sources/<doc>.html
#   mupdf        mutool convert of sources/<doc>.html (the documents in MUPDF_DOCS)
#   cairo        make-test-pdf draws sources/<doc>.txt, or else expected/<doc>.txt,
#                as plain text, one page per form-feed line (the documents in
#                CAIRO_DOCS)
#
# Usage: scripts/make-pdf-fixtures.sh [--make-test-pdf PATH] [producer...]
# With no producer named, all four run. make-test-pdf defaults to the one in
# build/default (cmake --build --preset default --target make-test-pdf).
#
# LibreOffice (libreoffice-writer-nogui), Chromium (chromium), MuPDF
# (mupdf-tools) and the fonts (fonts-noto-core, fonts-hosny-amiri) are needed
# here only; neither the build nor the tests run them.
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
while (($#)); do
  case "$1" in
    --make-test-pdf) make_test_pdf=$2; shift 2 ;;
    libreoffice | chromium | mupdf | cairo) producers+=("$1"); shift ;;
    *) echo "make-pdf-fixtures: unknown argument: $1" >&2; exit 2 ;;
  esac
done
((${#producers[@]})) || producers=(libreoffice chromium mupdf cairo)

die() { echo "make-pdf-fixtures: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || die "$1 not found; install $2"; }
for p in "${producers[@]}"; do
  case "$p" in
    libreoffice) need soffice libreoffice-writer-nogui ;;
    chromium) need chromium chromium ;;
    mupdf) need mutool mupdf-tools ;;
    cairo) [[ -x "$make_test_pdf" ]] || die "make-test-pdf not found at $make_test_pdf; build it or pass --make-test-pdf" ;;
  esac
done
[[ -n $(fc-list "Noto Naskh Arabic") ]] || die "the Noto Naskh Arabic font is missing; install fonts-noto-core"
[[ -n $(fc-list "Amiri") ]] || die "the Amiri font is missing; install fonts-hosny-amiri"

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

for p in "${producers[@]}"; do
  echo "make-pdf-fixtures: $p" >&2
  "make_$p"
done
