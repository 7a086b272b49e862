#!/usr/bin/env python3
"""Reads every fixture PDF with two builds of the PDF text helper and lists the
words of each file's expected text that the first read whole and the second
does not (split, glued or lost), and the other way round.

A change to how pages are read is meant to change some words and no others:
this shows every word that changed, file by file, so each can be checked
against the page.

  scripts/pdf-reading-diff.py OLD_HELPER NEW_HELPER [FOLDER ...]

FOLDER (default: tests/fixtures/arabic-pdf) is searched for PDFs; each one's
expected text is expected/<name>.txt in its own folder or the nearest folder
above it that has one. Files without an expected text are compared line by
line only (--changed lists them). Exits 1 when the new helper loses a word the
old one kept, so it can guard a change.
"""

import argparse
import collections
import concurrent.futures
import os
import pathlib
import struct
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures" / "arabic-pdf"


def read_pages(helper: str, pdf: pathlib.Path) -> str:
    """The helper's text of every page, pages joined by a form feed line."""
    try:
        out = subprocess.run([helper, str(pdf)], capture_output=True, timeout=120).stdout
    except subprocess.TimeoutExpired:
        return "<timed out>"
    pages, pos = [], 0
    while pos < len(out):
        kind = out[pos:pos + 1]
        pos += 1
        if kind == b"E":
            pos += 1
        (length,) = struct.unpack("<Q", out[pos:pos + 8])
        pos += 8
        body = out[pos:pos + length].decode("utf-8", "replace")
        pos += length
        if kind == b"P":
            pages.append(body)
        elif kind == b"E":
            return "<error: " + body + ">"
        elif kind == b"D":
            break
    return "\n\f\n".join(pages)


def source_name(pdf: pathlib.Path) -> str:
    """The name of the PDF's expected text: a folder whose manifest.tsv has a
    source column names it there (fault pages share one text per source)."""
    manifest = pdf.parent / "manifest.tsv"
    if manifest.is_file():
        rows = [line.split("\t") for line in manifest.read_text(encoding="utf-8").splitlines() if line]
        if rows and "name" in rows[0] and "source" in rows[0]:
            name, source = rows[0].index("name"), rows[0].index("source")
            for row in rows[1:]:
                if len(row) > max(name, source) and row[name] == pdf.stem:
                    return row[source]
    return pdf.stem


def expected_for(pdf: pathlib.Path, top: pathlib.Path):
    folder = pdf.parent
    stem = source_name(pdf)
    while True:
        candidate = folder / "expected" / (stem + ".txt")
        if candidate.is_file():
            return candidate
        if folder == top or folder == folder.parent:
            return None
        folder = folder.parent


def words(text: str):
    return collections.Counter(text.split())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("folders", nargs="*", type=pathlib.Path)
    parser.add_argument("--changed", action="store_true", help="also name every file whose text changed at all")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()

    folders = [f.resolve() for f in args.folders] or [FIXTURES]
    pdfs = sorted(p for f in folders for p in ([f] if f.suffix == ".pdf" else f.rglob("*.pdf")))

    def read_both(pdf):
        return pdf, read_pages(args.old, pdf), read_pages(args.new, pdf)

    lost_total = gained_total = changed_files = 0
    regressions = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for pdf, old_text, new_text in pool.map(read_both, pdfs):
            rel = pdf.relative_to(FIXTURES) if pdf.is_relative_to(FIXTURES) else pdf
            if old_text != new_text:
                changed_files += 1
            expected_path = expected_for(pdf, FIXTURES if pdf.is_relative_to(FIXTURES) else pdf.parent)
            if expected_path is None:
                if args.changed and old_text != new_text:
                    print(f"changed (no expected text): {rel}")
                continue
            expected = words(expected_path.read_text(encoding="utf-8"))
            old_kept = expected & words(old_text)
            new_kept = expected & words(new_text)
            lost = old_kept - new_kept
            gained = new_kept - old_kept
            lost_total += sum(lost.values())
            gained_total += sum(gained.values())
            if lost:
                regressions.append(str(rel))
                print(f"LOST {rel}: " + " ".join(sorted(lost.elements())))
            if gained:
                print(f"gained {rel}: " + " ".join(sorted(gained.elements())))
            if args.changed and old_text != new_text and not lost and not gained:
                print(f"changed (same words): {rel}")
    print(f"{len(pdfs)} files, {changed_files} read differently; words the new reader lost: {lost_total}"
          f" in {len(regressions)} files; words it gained: {gained_total}")
    return 1 if lost_total else 0


if __name__ == "__main__":
    sys.exit(main())
