#!/usr/bin/env python3
"""End-to-end test of the models, knowledge and assistants views: the real
program in a window under Xvfb, driven by WebKitWebDriver, in a fresh test
profile, first in Arabic and then in English after a reload.

    e2e/views_e2e.py <path to rizuzavov> <path to fake-llama-server> [--artifacts DIR]

The program is copied into a temporary folder with the stand-in engine beside
it (llama/llama-server). The setting `catalogUrl` points at a loopback catalog
host of this harness that lists one chat and one embedding model of the
built-in catalog, one file each, whose addresses, sizes and digests name a
loopback model host that sends each file's bytes over a few seconds. Native
dialogs are answered from the scripted queue. Screenshots of every view in
both languages go to the artefact directory. Prints "e2e: N passed, M failed".
"""
import argparse
import hashlib
import json
import re
import shutil
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from long_lists import ROWS_TELL_PLACE  # noqa: E402
from run_e2e import Harness, invoke_js, run_harness, wait_for  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CHAT_ID, CHAT_QUANT = "qwen3-4b-instruct-2507", "Q4_K_M"
EMBED_ID, EMBED_QUANT = "multilingual-e5-small", "Q8_0"
# The chat model's name as each language's interface shows it (the catalog's
# name and nameAr).
CHAT_NAMES = {"en": "Qwen3 4B Instruct", "ar": "كوين ٣ - ٤ مليار"}
CHAT_KEY, EMBED_KEY = f"{CHAT_ID}@{CHAT_QUANT}", f"{EMBED_ID}@{EMBED_QUANT}"
CHAT_SIZE = 24 * 1024 * 1024  # large enough that hashing it shows the verifying stage
EMBED_SIZE = 6 * 1024 * 1024
DRIP_SECONDS = 4.0
DRIP_CHUNKS = 48


# Titles that change direction at their end, with their last run and the
# first words they always show.
MIXED_TITLES = [
    ("تقرير اجتماع الفريق الأسبوعي الطويل جدا حول Machine Learning Operations", "Machine Learning Operations", "تقرير"),
    ("Quarterly planning notes for the team about التعلم الآلي والعمليات", "التعلم الآلي والعمليات", "Quarter"),
    ("ملاحظات الاجتماع الأسبوعي مع فريق التصميم حول Project Phoenix release 2.4 roadmap and timeline",
     "Project Phoenix release 2.4 roadmap and timeline", "ملاحظات"),
]
# File names that start in Latin and end in an Arabic word before their
# extension, each with a file of its kind written by the program people use
# for it; they name documents and conversations.
FILE_NAMES = {
    "notes-ملاحظات.txt": None,
    "CV-سيرة.pdf": ROOT / "tests/fixtures/arabic-pdf/chromium/recipe-list.pdf",
    "Report-تقرير.docx": ROOT / "tests/fixtures/knowledge-files/riyadh-office.docx",
}
# Short titles that change direction at their end: at the window's least
# width the header has little room for them beside its drop-downs.
HEADER_TITLES = ["خطة السفر إلى Berlin 2025", "Meeting notes مع الفريق", "تقرير الربع الأول Q1"]
# The least width a header title keeps beside the drop-downs, in px.
HEADER_TITLE_LEAST = 160
# The window's widths: the usual one and the narrowest the window allows
# (asked for 800 px, it keeps its least width).
WIDTHS = (1200, 800)

# A function of the scripts below: the width of an ellipsis in the font of a
# computed style.
ELLIPSIS_WIDTH = """
    const ellipsisWidth = (style) => {
      const probe = document.createElement('span');
      probe.textContent = '…';
      probe.style.cssText = 'position:absolute;visibility:hidden;white-space:pre';
      for (const p of ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'letterSpacing']) probe.style[p] = style[p];
      document.body.appendChild(probe);
      const width = probe.getBoundingClientRect().width;
      probe.remove();
      return width;
    };"""

# How a title is drawn in its slot (the part of its row it may use): how far
# its drawn text reaches outside the slot (each text cut by the elements
# inside the slot that clip it), how many of its parts show an ellipsis,
# whether its last run is wholly in sight and whether the slot has room for
# it; and every scrolling element of the page that is wider inside than its
# visible width.
TITLE_IN_SLOT = ELLIPSIS_WIDTH + """
    const [titleSel, slotSel, needle, lastRun, firstWords] = arguments;
    const title = [...document.querySelectorAll(titleSel)].find((t) => t.textContent.includes(needle));
    if (!title) return null;
    const slot = title.closest(slotSel);
    const edges = slot.getBoundingClientRect();
    const inSight = (rect, from) => {
      let [left, right] = [rect.left, rect.right];
      for (let e = from; e && e !== slot; e = e.parentElement) {
        if (getComputedStyle(e).overflowX === 'visible') continue;
        const b = e.getBoundingClientRect();
        [left, right] = [Math.max(left, b.left), Math.min(right, b.right)];
      }
      return [Math.max(left, edges.left), Math.min(right, edges.right), left, right];
    };
    let outside = 0, run = null, first = null;
    const walker = document.createTreeWalker(title, NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode());) {
      const range = document.createRange();
      range.selectNodeContents(node);
      const [, , left, right] = inSight(range.getBoundingClientRect(), node.parentElement);
      if (right > left) outside = Math.max(outside, edges.left - left, right - edges.right);
      const at = node.data.indexOf(lastRun);
      if (at >= 0) {
        range.setStart(node, at);
        range.setEnd(node, at + lastRun.length);
        const words = range.getBoundingClientRect();
        const [l, r] = inSight(words, node.parentElement);
        run = {width: words.width, shown: Math.max(0, r - l)};
      }
      if (first === null && node.data.startsWith(firstWords)) {
        range.setStart(node, 0);
        range.setEnd(node, firstWords.length);
        const words = range.getBoundingClientRect();
        const [l, r] = inSight(words, node.parentElement);
        first = {width: words.width, shown: Math.max(0, r - l)};
      }
    }
    // Elements drawing an ellipsis, and those of them inside another (a
    // text cut twice over).
    const cut = [title, ...title.querySelectorAll('*')].filter((e) =>
      getComputedStyle(e).textOverflow === 'ellipsis' && e.clientWidth > 0 && e.scrollWidth > e.clientWidth);
    const ellipses = cut.length;
    const nested = cut.filter((e) => cut.some((o) => o !== e && o.contains(e))).length;
    // The part that holds the title's start (the text before its last run
    // when it is drawn in two parts): the width it is drawn in, whether it is
    // cut, an ellipsis in its font, and the share of the box it is owed when
    // in two parts (its whole width, or half the box).
    const head = title.querySelector('[data-part=head]');
    const starter = head ?? title;
    const start = {
      drawn: getComputedStyle(starter).clipPath === 'none' ? starter.getBoundingClientRect().width : 0,
      cut: starter.scrollWidth > starter.clientWidth + 0.5,
      ellipsis: ellipsisWidth(getComputedStyle(starter)),
      share: head ? Math.min(head.scrollWidth, title.getBoundingClientRect().width / 2) : 0,
    };
    const wide = [...document.querySelectorAll('*')].filter((e) =>
      ['auto', 'scroll'].includes(getComputedStyle(e).overflowX) && e.scrollWidth > e.clientWidth)
      .map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} ${e.scrollWidth} > ${e.clientWidth}`);
    if (document.scrollingElement.scrollWidth > document.scrollingElement.clientWidth) wide.push('the page');
    // An ellipsis standing in for a part left out takes room from the run.
    const marker = title.querySelector('[data-part=marker]');
    const markerWidth = marker && getComputedStyle(marker).visibility === 'visible'
      ? marker.getBoundingClientRect().width : 0;
    return {outside, ellipses, nested, parts: head ? 2 : 1, run, first, start,
            room: title.getBoundingClientRect().width - markerWidth, wide};"""

# The space drawn between a title's text before its last run (the letters
# in sight, or the ellipsis standing in for them) and the run's first
# letters, in px; null when no such title is shown, and the title's own text
# when it is not drawn in two parts.
TITLE_GAP = """
    const [titleSel, needle] = arguments;
    const title = [...document.querySelectorAll(titleSel)].find((t) => t.textContent.includes(needle));
    if (!title) return null;
    const head = title.querySelector('[data-part=head]');
    const tail = title.querySelector('[data-part=tail]');
    const marker = title.querySelector('[data-part=marker]');
    if (!head || !tail) return title.textContent;
    // The drawn letters of an element, within its own box (a cut text runs on
    // under its ellipsis).
    const drawn = (e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      const letters = range.getBoundingClientRect();
      const box = e.getBoundingClientRect();
      return {left: Math.max(letters.left, box.left), right: Math.min(letters.right, box.right)};
    };
    const out = getComputedStyle(head).clipPath !== 'none';
    const before = out ? marker.getBoundingClientRect() : drawn(head);
    const run = drawn(tail);
    return Math.max(run.left - before.right, before.left - run.right);"""

# Every part of a title in sight (an element holding its text, or an
# ellipsis standing in for text), each with its drawn width, the width of an
# ellipsis in its font, and whether its text is cut and shows an ellipsis;
# and the width of the title's slot.
TITLE_PARTS = ELLIPSIS_WIDTH + """
    const [titleSel, slotSel, needle] = arguments;
    const title = [...document.querySelectorAll(titleSel)].find((t) => t.textContent.includes(needle));
    if (!title) return null;
    const parts = [];
    for (const e of [title, ...title.querySelectorAll('*')]) {
      const style = getComputedStyle(e);
      const own = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim() !== '');
      const marker = getComputedStyle(e, '::after').content.includes('\u2026');
      if (!own && !marker) continue;
      const width = e.getBoundingClientRect().width;
      if (width === 0 || style.visibility !== 'visible' || style.display === 'none' || style.clipPath !== 'none') continue;
      const ellipsis = ellipsisWidth(style);
      parts.push({text: own ? e.textContent : '…', width, ellipsis, cut: e.scrollWidth > e.clientWidth + 0.5,
                  marked: style.textOverflow === 'ellipsis'});
    }
    return {parts, slot: title.closest(slotSel).getBoundingClientRect().width};"""

# The words of the title whose text is the given one (its runs of Arabic
# letters, and of other letters and digits), in the order they are drawn from
# left to right, and those of the same text drawn alone in a plain span of its
# own direction ("auto") in the same place: how that text reads as written.
# Words, not single characters: a character at the edge of a run of the other
# direction is not always measured on its drawn side. Null when no such title
# is shown.
DRAWN_ORDER = """
    const [titleSel, text] = arguments;
    const title = [...document.querySelectorAll(titleSel)].find((t) => t.textContent === text);
    if (!title) return null;
    const order = (root) => {
      const drawn = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node; (node = walker.nextNode());) {
        for (const word of node.data.matchAll(/\\p{Script=Arabic}+|[\\p{L}\\p{N}]+/gu)) {
          const range = document.createRange();
          range.setStart(node, word.index);
          range.setEnd(node, word.index + word[0].length);
          const r = range.getBoundingClientRect();
          drawn.push([r.left + r.width / 2, word[0]]);
        }
      }
      return drawn.sort((a, b) => a[0] - b[0]).map(([, w]) => w).join(' | ');
    };
    const plain = document.createElement('span');
    plain.dir = 'auto';
    plain.textContent = text;
    plain.style.cssText = 'position:absolute;visibility:hidden;white-space:pre';
    title.parentElement.appendChild(plain);
    const written = order(plain);
    plain.remove();
    return [order(title), written];"""


def padded(scenario, size):
    """The stand-in engine's scenario as a "model" file: JSON padded with
    spaces to `size` bytes (still one JSON value)."""
    text = json.dumps(scenario).encode()
    return text + b" " * (size - len(text))


def model_files():
    reply = [{"data": {"choices": [{"index": 0, "delta": {"content": "مرحباً"}, "finish_reason": None}]}},
             {"data": {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}}, {"data": "[DONE]"}]
    return {
        "/chat.gguf": padded({"chat": {"events": reply}}, CHAT_SIZE),
        "/embed.gguf": padded({}, EMBED_SIZE),
    }


def loopback_catalog(port, files):
    """The built-in catalog cut to one chat and the embedding model, one file
    each, served by the loopback model host."""
    catalog = json.loads((ROOT / "catalog" / "models.json").read_text())
    catalog["version"] = catalog.get("version", 1) + 1000
    chosen = []
    for model in catalog["models"]:
        if model["id"] not in (CHAT_ID, EMBED_ID):
            continue
        quant, path = (CHAT_QUANT, "/chat.gguf") if model["id"] == CHAT_ID else (EMBED_QUANT, "/embed.gguf")
        file = next(f for f in model["files"] if f["quant"] == quant)
        file.update(url=f"http://127.0.0.1:{port}{path}", sizeBytes=len(files[path]),
                    sha256=hashlib.sha256(files[path]).hexdigest())
        model["files"] = [file]
        chosen.append(model)
    catalog["models"] = chosen
    return json.dumps(catalog).encode()


class QuietHandler(BaseHTTPRequestHandler):
    """A request handler that logs nothing and sends whole bodies."""

    def log_message(self, *args):
        pass

    def send_body(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve_loopback(handler):
    """A threaded HTTP server on a free loopback port, already serving."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class LoopbackHosts:
    """One loopback HTTP server: /catalog.json, and the model files sent in
    small pieces over a few seconds (a Range request gets the rest)."""

    def __init__(self):
        self.files = model_files()
        hosts = self

        class Handler(QuietHandler):
            def do_GET(self):  # noqa: N802 - the server's name
                if self.path == "/catalog.json":
                    return self.send_body(hosts.catalog, "application/json")
                body = hosts.files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return None
                start = 0
                match = re.match(r"bytes=(\d+)-", self.headers.get("Range", ""))
                if match and int(match.group(1)) < len(body):
                    start = int(match.group(1))
                self.send_response(206 if start else 200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body) - start))
                if start:
                    self.send_header("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")
                self.end_headers()
                piece = max(1, len(body) // DRIP_CHUNKS)
                try:
                    for offset in range(start, len(body), piece):
                        self.wfile.write(body[offset:offset + piece])
                        time.sleep(DRIP_SECONDS / DRIP_CHUNKS)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return None

        self.server = serve_loopback(Handler)
        self.port = self.server.server_address[1]
        self.catalog = loopback_catalog(self.port, self.files)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def load_texts(language):
    return json.loads((ROOT / "ui" / "src" / "i18n" / f"{language}.json").read_text())


class ViewsHarness(Harness):
    def __init__(self, binary, engine, artifacts):
        super().__init__(binary, artifacts)
        self.bin_dir = self.tmp / "bin"
        (self.bin_dir / "llama").mkdir(parents=True)
        shutil.copy2(binary, self.bin_dir / "rizuzavov")
        shutil.copy2(engine, self.bin_dir / "llama" / "llama-server")
        self.binary = str((self.bin_dir / "rizuzavov").resolve())
        self.hosts = LoopbackHosts()
        self.tables = {"ar": load_texts("ar"), "en": load_texts("en")}
        self.lang = "ar"
        self.files_dir = self.tmp / "files"
        self.files_dir.mkdir()
        self.created = None

    def shutdown(self):
        try:
            super().shutdown()
        finally:
            self.hosts.close()

    # ---- helpers

    def text(self, key, **values):
        value = self.tables[self.lang]
        for part in key.split("."):
            value = value[part]
        return re.sub(r"\{\{(\w+)\}\}", lambda m: str(values[m.group(1)]), value)

    def find(self, css, timeout=30):
        def found():
            hits = self.driver.s("POST", "/elements", {"using": "css selector", "value": css})
            return next(iter(hits[0].values())) if hits else None
        return wait_for(found, css, timeout=timeout)

    def click(self, css, timeout=30):
        self.driver.s("POST", f"/element/{self.find(css, timeout)}/click", {})

    def type_into(self, css, text):
        self.driver.s("POST", f"/element/{self.find(css)}/value", {"text": text})

    def count(self, css):
        return self.driver.execute("return document.querySelectorAll(arguments[0]).length", css)

    def inner_text(self, css):
        return self.driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

    def wait_text(self, css, needle, timeout=30):
        return wait_for(lambda: needle in (self.inner_text(css) or ""), f"{needle!r} in {css}", timeout=timeout)

    def wait_toast(self, text, timeout=30):
        wait_for(lambda: text in self.driver.execute(
            "return [...document.querySelectorAll('[role=status]')].map(e => e.textContent)"), f"toast {text!r}",
            timeout=timeout)

    def nav(self, key):
        label = self.text(key)
        button = wait_for(lambda: self.driver.execute(
            "return [...document.querySelectorAll('aside button')].find(b => b.textContent.trim() === arguments[0])"
            " || null", label), f"the {label} button")
        self.driver.s("POST", f"/element/{next(iter(button.values()))}/click", {})

    def invoke(self, cmd, args=None):
        return self.js(invoke_js("arguments[0]", "arguments[1]"), cmd, args or {})

    def set_setting(self, key, value):
        outcome, detail = self.invoke("set_setting", {"key": key, "value": value})
        assert outcome == "resolved", (key, detail)

    def setting(self, key):
        return self.invoke("get_settings")[1].get(key)

    def answer_dialogs(self, *answers):
        self.answers.write_text("".join(json.dumps(a) + "\n" for a in answers))

    def asked(self):
        path = Path(str(self.answers) + ".asked")
        return [json.loads(l) for l in path.read_text().splitlines()] if path.exists() else []

    def shot(self, name):
        time.sleep(0.3)  # lets the buttons' colour transitions finish
        self.driver.screenshot(self.artifacts / f"{name}-{self.lang}.png")

    def reload(self, language):
        self.set_setting("language", language)
        self.lang = language
        self.driver.s("POST", "/refresh", {})
        wait_for(lambda: self.driver.execute("return !!document.querySelector('aside')"), "the frame", timeout=30)

    def model_file(self, key):
        return self.data / "models" / f"{key}.gguf"

    # ---- checks

    def direction_and_sidebar(self):
        expected = "rtl" if self.lang == "ar" else "ltr"
        direction, aside_left, width = self.driver.execute(
            "const r = document.querySelector('aside').getBoundingClientRect();"
            "return [document.documentElement.dir, r.left, window.innerWidth];")
        assert direction == expected, direction
        at_right = aside_left > width / 2
        assert at_right == (self.lang == "ar"), (aside_left, width)

    def sidebar_title_fills_its_row(self):
        row = "[data-testid=conversation-row]"
        self.find(row)
        # How far the title's end stands from the row's end (its inline end:
        # the left in Arabic), and whether the row's buttons show.
        measure = (
            "const row = document.querySelector(arguments[0]);"
            "const title = row.querySelector('button').getBoundingClientRect();"
            "const r = row.getBoundingClientRect(); const cs = getComputedStyle(row);"
            "const gap = cs.direction === 'rtl' ? title.left - r.left - parseFloat(cs.paddingLeft)"
            " : r.right - parseFloat(cs.paddingRight) - title.right;"
            "const seen = (e) => e === row || (e.getBoundingClientRect().width > 0"
            " && getComputedStyle(e).opacity !== '0' && seen(e.parentElement));"
            "const shown = [...row.querySelectorAll('button[aria-label]')].filter(seen);"
            "return [gap, title.width, r.width, shown.length];")
        gap, width, row_width, shown = self.driver.execute(measure, row)
        assert shown == 0 and gap < 1, f"at rest the title is {width:.0f} of {row_width:.0f} px, {gap:.0f} px short"
        self.driver.execute("document.querySelector(arguments[0]).querySelector('button').focus(); return null;", row)
        gap, width, row_width, shown = self.driver.execute(measure, row)
        assert shown == 2, f"with the focus in the row {shown} buttons show"
        self.driver.execute("document.activeElement.blur(); return null;")

    def sidebar_rows_and_mixed_title(self):
        conversations = len(self.invoke("list_conversations")[1])
        told = self.driver.execute(ROWS_TELL_PLACE, "[data-testid=conversation-list]", conversations)
        assert told and all(told), f"the rows tell their place among {conversations}: {told}"
        # The title that starts in Arabic and ends in English words is cut
        # at the end of those words: their start stays in sight.
        where = self.driver.execute(
            "const title = [...document.querySelectorAll('[data-testid=conversation-title]')]"
            " .find((t) => t.textContent.includes('Family'));"
            "const walker = document.createTreeWalker(title, NodeFilter.SHOW_TEXT);"
            "let node; while ((node = walker.nextNode()) && !node.data.includes('Family'));"
            "const at = node.data.indexOf('Family'); const r = document.createRange();"
            "r.setStart(node, at); r.setEnd(node, at + 6);"
            "const word = r.getBoundingClientRect(), box = title.getBoundingClientRect();"
            "return [word.left - box.left, box.right - word.right, title.scrollWidth > title.clientWidth"
            " || [...title.querySelectorAll('*')].some((e) => e.scrollWidth > e.clientWidth)];")
        left, right, cut = where
        assert cut, "the mixed title is not long enough to be cut"
        assert left >= -1 and right >= -1, f"'Family' stands {left:.0f} / {right:.0f} px inside the title's box"

    def engine_tile_waits_for_its_status(self):
        missing = self.text("models.engineMissing")
        self.nav("nav.assistants")
        self.driver.execute(
            "window.__missing = false; new MutationObserver(() => {"
            " const tile = document.querySelector('[data-testid=engine-value]');"
            " if (tile && tile.textContent.includes(arguments[0])) window.__missing = true;"
            "}).observe(document.body, {subtree: true, childList: true, characterData: true}); return null;", missing)
        self.nav("nav.models")
        wait_for(lambda: (self.inner_text("[data-testid=engine-value]") or "") != "", "the engine's state")
        assert not self.driver.execute("return window.__missing"), f"the engine tile showed {missing!r}"

    def no_model_banner_leads_to_models(self):
        self.type_into("[data-testid=composer-input]", "مرحبا")
        self.click("[data-testid=send-button]")
        self.wait_text("[data-testid=chat-error]", self.text("chat.goToModels"))
        self.shot("chat-no-model")
        self.click("[data-testid=chat-error] button")
        self.find("[data-testid=models-page]")

    def download_chat_model(self):
        card = f"[data-testid=model-card][data-model='{CHAT_ID}']"
        verifying = self.text("models.verifying")
        self.driver.execute(
            "window.__verifying = false; new MutationObserver(() => {"
            " const c = document.querySelector(arguments[0]);"
            " if (c && c.textContent.includes(arguments[1])) window.__verifying = true;"
            "}).observe(document.body, {subtree: true, childList: true, characterData: true}); return null;",
            card, verifying)
        self.click(f"{card} [data-testid=model-download]")
        line = f"{card} [data-testid=download-progress]"
        wait_for(lambda: re.search(r"\S / \S.*/s", self.inner_text(line) or ""), "x / y and a speed", timeout=30)
        self.shot("models-downloading")
        self.find(f"{card} [data-testid=model-active]", timeout=60)
        assert self.driver.execute("return window.__verifying"), "the verifying stage was not shown"
        assert self.count(f"{card} [data-testid=model-use]") == 0
        assert self.count(f"{card} [data-testid=model-delete]") == 1
        self.wait_toast(self.text("models.downloaded", name=CHAT_NAMES[self.lang]))
        assert self.setting("activeModel") == CHAT_KEY
        assert self.model_file(CHAT_KEY).stat().st_size == CHAT_SIZE
        self.shot("models")

    def delete_asks_first(self):
        card = f"[data-testid=model-card][data-model='{CHAT_ID}']"
        before = len(self.asked())
        self.answer_dialogs("No")
        self.click(f"{card} [data-testid=model-delete]")
        wait_for(lambda: len(self.asked()) == before + 1, "the question")
        question = self.asked()[-1]
        assert question["op"] == "message" and CHAT_NAMES[self.lang] in question["args"]["message"], question
        time.sleep(0.5)
        assert self.model_file(CHAT_KEY).exists(), "No deleted the file"
        self.answer_dialogs("Yes")
        self.click(f"{card} [data-testid=model-delete]")
        wait_for(lambda: not self.model_file(CHAT_KEY).exists(), "the file to go")
        self.find(f"{card} [data-testid=model-download]")

    def import_and_delete(self):
        source = self.files_dir / f"my-model-{self.lang}.gguf"
        source.write_bytes(b"GGUF" + bytes(60))
        # The busy line may show for a moment only: an observer notes it.
        self.driver.execute(
            "window.__importing = false; new MutationObserver(() => {"
            " const line = document.querySelector('[data-testid=import-progress]');"
            " const button = document.querySelector('[data-testid=model-import]');"
            " if (line && line.textContent.includes(arguments[0]) && button.disabled) window.__importing = true;"
            # How far the glyphs of the line's text reach beyond the box that
            # cuts it (Arabic dots and tails below the line).
            " if (line) { const r = document.createRange(); r.selectNodeContents(line);"
            "  const text = r.getBoundingClientRect(), box = line.getBoundingClientRect();"
            "  window.__importClip = Math.max(window.__importClip || 0, box.top - text.top, text.bottom - box.bottom); }"
            "}).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});"
            " return null;", source.name)
        before = len(self.asked())
        self.answer_dialogs(str(source))
        self.click("[data-testid=model-import]")
        row = f"[data-testid=imported-model][data-key='custom-my-model-{self.lang}@gguf']"
        self.find(row)
        assert self.asked()[before]["args"]["filters"] == [{"name": "GGUF", "extensions": ["gguf"]}]
        self.wait_toast(self.text("models.imported", name=source.stem))
        assert self.driver.execute("return window.__importing"), "the import was not shown as busy"
        clip = self.driver.execute("return window.__importClip")
        assert clip is not None and clip <= 0.5, f"the busy line cuts its letters by {clip} px"
        assert not self.driver.execute("return document.querySelector('[data-testid=model-import]').disabled")
        asked = len(self.asked())
        self.answer_dialogs("No")
        self.click(f"{row} [data-testid=imported-delete]")
        wait_for(lambda: len(self.asked()) == asked + 1, "the question")
        question = self.asked()[-1]
        assert question["op"] == "message" and question["args"]["message"] == self.text(
            "models.confirmDelete", name=source.stem), question
        time.sleep(0.5)
        assert self.count(row) == 1, "No deleted the imported model"
        self.answer_dialogs("Yes")
        self.click(f"{row} [data-testid=imported-delete]")
        wait_for(lambda: self.count(row) == 0, "the imported row to go")
        assert source.exists(), "the user's own file was removed"

    def knowledge_empty(self):
        self.nav("nav.knowledge")
        self.find("[data-testid=knowledge-page]")
        if self.lang == "ar":
            self.find("[data-testid=knowledge-empty]")
        self.direction_and_sidebar()
        self.shot("knowledge")

    def knowledge_upload(self):
        paths = []
        for name, body in (("notes", "ملاحظات عن الرحلة إلى جدة.\n" * 40), ("plan", "Plan for the budget.\n" * 40)):
            path = self.files_dir / f"{name}-{self.lang}.txt"
            path.write_text(body)
            paths.append(str(path))
        self.answer_dialogs(paths)
        self.click("[data-testid=knowledge-upload]")
        names = [Path(p).name for p in paths]
        ready = self.text("knowledge.ready")
        rows = "[data-testid=document-row][data-status=ready]"
        wait_for(lambda: sum(n in (self.inner_text("[data-testid=knowledge-page]") or "") for n in names) == 2
                 and self.count(rows) >= 2, "two ready documents", timeout=60)
        page = self.inner_text("[data-testid=knowledge-page]")
        assert ready in page, page
        if self.count("[data-testid=embedder-card]"):
            assert self.text("knowledge.keywordOnly") in page, page
        entries = self.count("[data-testid=document-entry]")
        told = self.driver.execute(ROWS_TELL_PLACE, "[data-testid=knowledge-page]", entries)
        assert told and all(told), f"the document entries tell their place: {told}"
        self.shot("knowledge-files")

    def embedder_download(self):
        if self.count("[data-testid=embedder-card]") == 0:
            assert self.lang == "en", "no search model card in a fresh profile"
            return
        self.click("[data-testid=embedder-download]")
        self.find("[data-testid=embedder-progress]")
        self.wait_toast(self.text("knowledge.embedderReady"), timeout=60)
        wait_for(lambda: self.count("[data-testid=embedder-card]") == 0, "the card to leave")
        assert self.model_file(EMBED_KEY).exists()

    def notes_gone_after_indexing(self):
        note = self.text("knowledge.keywordOnly")

        def indexed():
            self.nav("nav.assistants")
            self.nav("nav.knowledge")
            self.find("[data-testid=document-row]")
            time.sleep(0.5)
            return note not in (self.inner_text("[data-testid=knowledge-page]") or "")
        wait_for(indexed, "the keyword-only notes to go", timeout=90)

    def knowledge_delete(self):
        before = self.count("[data-testid=document-row]")
        self.click("[data-testid=document-delete]")
        wait_for(lambda: self.count("[data-testid=document-row]") == before - 1, "the row to go")

    def assistants(self):
        self.nav("nav.assistants")
        self.find("[data-testid=assistants-page]")
        self.direction_and_sidebar()
        assert self.count("[data-testid=assistant-card][data-assistant-id=sorvi]") == 1
        assert self.count("[data-testid=assistant-card][data-assistant-id=sorvi] [data-testid=assistant-delete]") == 0
        # The avatars are emoji, drawn with the colour emoji font the set-up
        # installs: the screenshot below shows them.
        assert self.count("[data-slot=assistant-avatar]") > 0
        self.shot("assistants")

    def new_assistant(self):
        name = "مساعد الرحلات" if self.lang == "ar" else "Trip helper"
        self.click("[data-testid=assistant-create]")
        self.type_into("[data-testid=assistant-name]", name)
        self.type_into("[data-testid=assistant-prompt]", "Translate the user's letters into formal Arabic.")
        first = self.driver.execute("return [...document.querySelectorAll('[data-testid=starter-prompt]')]"
                                    ".map(e => e.textContent)")
        assert first, "no starter prompts"
        self.type_into("[data-testid=assistant-prompt]", " Summarize long travel reports in five points.")
        wait_for(lambda: self.driver.execute("return [...document.querySelectorAll('[data-testid=starter-prompt]')]"
                                             ".map(e => e.textContent)") != first, "the prompts to follow")
        self.click("[data-testid=assistant-editor] [role=switch]")
        self.wait_text("[data-testid=assistant-editor]", self.text("assistants.saveFirst"))
        self.click("[data-testid=assistant-save]")
        self.find("[data-testid=assistant-editor] [data-testid=knowledge-panel]")
        self.wait_toast(self.text("assistants.saved"))
        self.shot("assistant-editor")
        self.driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
            {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
        wait_for(lambda: self.count("[data-testid=assistant-editor]") == 0, "the dialog to close")
        ours = [a for a in self.invoke("list_assistants")[1] if a["name"] == name]
        assert len(ours) == 1 and ours[0]["useKnowledge"], ours
        self.created = ours[0]["id"]

    def chat_with_assistant(self):
        self.click(f"[data-testid=assistant-card][data-assistant-id='{self.created}'] [data-testid=assistant-chat]")
        self.find("[data-testid=composer-input]")
        newest = self.invoke("list_conversations")[1][0]
        assert newest["assistantId"] == self.created, newest
        self.nav("nav.assistants")

    def delete_assistant(self):
        card = f"[data-testid=assistant-card][data-assistant-id='{self.created}']"
        self.answer_dialogs("No")
        before = len(self.asked())
        self.click(f"{card} [data-testid=assistant-delete]")
        wait_for(lambda: len(self.asked()) == before + 1, "the question")
        time.sleep(0.5)
        assert self.count(card) == 1, "No deleted the assistant"
        self.answer_dialogs("Yes")
        self.click(f"{card} [data-testid=assistant-delete]")
        wait_for(lambda: self.count(card) == 0, "the card to go")

    def add_documents(self, paths):
        outcome = self.driver.execute_async(
            "const bridge = window.__RIZUZ__;"
            "await bridge.invoke('add_documents', {paths: arguments[0], assistantId: 'docs',"
            " conversationId: null, onEvent: new bridge.Channel(() => {})}); return null;", [str(p) for p in paths])
        assert "ok" in outcome, outcome

    def at_each_width(self):
        """Sets the window to each of the widths in turn, giving its inner
        width; back at 1200 px after."""
        try:
            for asked in WIDTHS:
                self.driver.s("POST", "/window/rect", {"width": asked, "height": 800})
                width = self.driver.execute("return window.innerWidth")
                assert asked <= width <= max(asked, 820), f"asked for {asked} px, the window is {width} px"
                yield width
        finally:
            self.driver.s("POST", "/window/rect", {"width": 1200, "height": 800})

    def mixed_titles_in_their_rows(self):
        """Each mixed title in the sidebar, the chat header and the knowledge
        view (as a document's name), at each width: nothing of it drawn outside
        its slot, at most one ellipsis to each of its parts, its first words
        in sight, its last run whole when there is room for it beside the
        share of the text before it, and no scrolling element wider inside
        than it shows."""
        faults = []
        for width in self.at_each_width():
            for title, last, first in MIXED_TITLES:
                needle = title[:12]
                self.nav("nav.knowledge")
                self.find("[data-testid=document-entry]")
                places = [("knowledge view", "[data-testid=document-name]", "[data-testid=document-row] > div")]
                time.sleep(0.3)
                for place, title_sel, slot_sel in places + [("sidebar", "[data-testid=conversation-title]", "button")]:
                    faults += self.title_faults(place, width, title_sel, slot_sel, needle, last, first)
                self.shot(f"knowledge-mixed-{width}")
                # The row brought into sight, for the screenshot.
                self.driver.execute(
                    "const b = [...document.querySelectorAll('[data-testid=conversation-row] button:not([aria-label])')]"
                    ".find((b) => b.textContent.includes(arguments[0])); b.scrollIntoView({block: 'nearest'});"
                    " b.click(); return null;", needle)
                self.wait_text("[data-testid=chat-title]", needle)
                time.sleep(0.3)
                faults += self.title_faults("chat header", width, "[data-testid=chat-title]", "h1", needle, last,
                                            first)
                self.shot(f"mixed-title-{[t for t, *_ in MIXED_TITLES].index(title)}-{width}")
        assert not faults, "; ".join(faults)

    def header_title_parts(self):
        """At the window's least width, each title that changes direction at
        its end in the chat header: every part of it in sight either whole
        or cut with its ellipsis in sight, never narrower than that ellipsis;
        the title keeps its least width, the drop-downs giving way."""
        faults = []
        try:
            self.driver.s("POST", "/window/rect", {"width": 800, "height": 800})
            width = self.driver.execute("return window.innerWidth")
            assert width <= 820, f"asked for 800 px, the window is {width} px"
            for title in HEADER_TITLES + [t for t, *_ in MIXED_TITLES]:
                needle = title[:8]
                self.driver.execute(
                    "[...document.querySelectorAll('[data-testid=conversation-row] button:not([aria-label])')]"
                    ".find((b) => b.textContent.includes(arguments[0])).click(); return null;", needle)
                self.wait_text("[data-testid=chat-title]", needle)
                time.sleep(0.3)
                seen = self.driver.execute(TITLE_PARTS, "[data-testid=chat-title]", "h1", needle)
                where = f"chat header at {width} px, {title!r}"
                if seen is None:
                    faults.append(f"{where}: no such title")
                    continue
                if seen["slot"] < HEADER_TITLE_LEAST - 0.5:
                    faults.append(f"{where}: the title has {seen['slot']:.0f} px")
                for part in seen["parts"]:
                    if part["cut"] and (not part["marked"] or part["width"] < part["ellipsis"] - 0.5):
                        faults.append(f"{where}: {part['text']!r} cut to {part['width']:.1f} px, its ellipsis"
                                      f" {part['ellipsis']:.1f} px{'' if part['marked'] else ', not drawn'}")
                self.shot(f"header-title-{(HEADER_TITLES + [t for t, *_ in MIXED_TITLES]).index(title)}")
        finally:
            self.driver.s("POST", "/window/rect", {"width": 1200, "height": 800})
        assert not faults, "; ".join(faults)

    def measured(self, script, *args):
        """The script's answer in a list (so that a 0 counts as found), or None."""
        value = self.driver.execute(script, *args)
        return None if value is None else [value]

    def gaps_between_title_parts(self):
        """Each title that changes direction at its end, in the sidebar and the
        chat header, at each width: the space between its two parts is drawn
        (at least 2 px)."""
        faults = []
        titles = HEADER_TITLES + [t for t, *_ in MIXED_TITLES]
        for width in self.at_each_width():
            for title in titles:
                needle = title[:8]
                self.driver.execute(
                    "[...document.querySelectorAll('[data-testid=conversation-row] button:not([aria-label])')]"
                    ".find((b) => b.textContent.includes(arguments[0])).click(); return null;", needle)
                self.wait_text("[data-testid=chat-title]", needle)
                for place, title_sel in (("sidebar", "[data-testid=conversation-title]"),
                                         ("chat header", "[data-testid=chat-title]")):
                    gap = wait_for(lambda: self.measured(TITLE_GAP, title_sel, needle), title, timeout=30)[0]
                    if not isinstance(gap, (int, float)):
                        faults.append(f"{place} at {width} px, {title!r}: not drawn in two parts ({gap!r})")
                    elif gap < 2:
                        faults.append(f"{place} at {width} px, {title!r}: {gap:.1f} px between its parts")
            self.shot(f"title-gaps-{width}")
        assert not faults, "; ".join(faults)

    def file_names_as_written(self):
        """Each file name of Latin then an Arabic word, as a document's name
        in the knowledge view and as a conversation's title in the sidebar
        and the chat header, at each width: its letters drawn in the order
        of the same name alone in a span of its own direction."""
        faults = []
        for width in self.at_each_width():
            self.nav("nav.knowledge")
            self.find("[data-testid=document-entry]")
            places = [("knowledge view", "[data-testid=document-name]"),
                      ("sidebar", "[data-testid=conversation-title]")]
            for name in FILE_NAMES:
                for place, title_sel in places:
                    faults += self.drawn_order_faults(place, width, title_sel, name)
            self.shot(f"file-names-{width}")
            for name in FILE_NAMES:
                self.driver.execute(
                    "[...document.querySelectorAll('[data-testid=conversation-row] button:not([aria-label])')]"
                    ".find((b) => b.textContent === arguments[0]).click(); return null;", name)
                wait_for(lambda: self.inner_text("[data-testid=chat-title]") == name, f"the header to read {name}")
                faults += self.drawn_order_faults("chat header", width, "[data-testid=chat-title]", name)
                self.shot(f"file-name-header-{list(FILE_NAMES).index(name)}-{width}")
        assert not faults, "; ".join(faults)

    def drawn_order_faults(self, place, width, title_sel, name):
        seen = wait_for(lambda: self.measured(DRAWN_ORDER, title_sel, name), f"{name} in the {place}", timeout=30)[0]
        drawn, written = seen
        return [] if drawn == written else [f"{place} at {width} px: {name!r} drawn as {drawn!r}, written {written!r}"]

    def title_faults(self, place, width, title_sel, slot_sel, needle, last, first):
        seen = self.driver.execute(TITLE_IN_SLOT, title_sel, slot_sel, needle, last, first)
        where = f"{place} at {width} px, {needle!r}"
        if seen is None:
            return [f"{where}: no such title"]
        faults = []
        if seen["outside"] > 0.5:
            faults.append(f"{where}: drawn {seen['outside']:.0f} px outside its row")
        if seen["ellipses"] > seen["parts"] or seen["nested"]:
            faults.append(f"{where}: {seen['ellipses']} ellipses, {seen['nested']} inside another, in"
                          f" {seen['parts']} parts")
        run, first_words, start = seen["run"], seen["first"], seen["start"]
        # The last run is whole when it fits beside the share of the text
        # before it, which is drawn at least that wide, its first words in
        # sight with room for its ellipsis after them.
        beside = seen["room"] - start["share"]
        if start["drawn"] < start["share"] - 1:
            faults.append(f"{where}: its start drawn {start['drawn']:.0f} px wide, owed {start['share']:.0f} px")
        if run is None:
            faults.append(f"{where}: its last run {last!r} is not one text")
        elif beside >= run["width"] + 1 and run["shown"] < run["width"] - 0.5:
            faults.append(f"{where}: {run['shown']:.0f} of its last run's {run['width']:.0f} px shown"
                          f" in a row of {seen['room']:.0f} px")
        if first_words is None:
            faults.append(f"{where}: it does not start with {first!r} in one text")
        elif (first_words["shown"] < first_words["width"] - 0.5
              or start["cut"] and first_words["width"] + start["ellipsis"] > start["drawn"] + 0.5):
            faults.append(f"{where}: {first_words['shown']:.0f} of its first words' {first_words['width']:.0f} px"
                          f" shown, its start {'cut ' if start['cut'] else ''}to {start['drawn']:.0f} px in a row"
                          f" of {seen['room']:.0f} px")
        if seen["wide"]:
            faults.append(f"{where}: scrolls sideways: {', '.join(seen['wide'])}")
        return faults

    # ---- the run

    def check(self, name, fn):
        label = f"[{self.lang}] {name}"
        try:
            fn()
            self.passed.append(label)
            print(f"  ok    {label}")
        except Exception as e:  # noqa: BLE001 - report every failure and go on
            self.failed.append(label)
            print(f"  FAIL  {label}: {e}")
            try:
                self.driver.screenshot(self.artifacts / f"failed-{len(self.failed)}-{self.lang}.png")
            except Exception:  # noqa: BLE001
                pass

    def run(self):
        d = self.driver
        for key, value in (("onboarded", "true"), ("catalogUrl", f"http://127.0.0.1:{self.hosts.port}/catalog.json")):
            self.set_setting(key, value)
        for title in [t for t, *_ in MIXED_TITLES] + HEADER_TITLES + list(FILE_NAMES):
            conversation = self.invoke("create_conversation", {"assistantId": None})[1]
            assert self.invoke("rename_conversation", {"id": conversation["id"], "title": title})[0] == "resolved"
        mixed = self.invoke("create_conversation", {"assistantId": None})[1]
        mixed_title = "رحلة العائلة إلى جدة Family Trip Planning Notes for the spring holiday"
        assert self.invoke("rename_conversation", {"id": mixed["id"], "title": mixed_title})[0] == "resolved"
        outcome, created = self.invoke("create_conversation", {"assistantId": None})
        assert outcome == "resolved", created
        long_title = "رحلة العائلة إلى جدة ومكة في عطلة الربيع وما نحتاجه قبل السفر"
        assert self.invoke("rename_conversation", {"id": created["id"], "title": long_title})[0] == "resolved"
        d.s("POST", "/refresh", {})
        wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=composer-input]')"),
                 "the chat view", timeout=30)
        self.check("the document is right to left with the sidebar at the right", self.direction_and_sidebar)
        self.check("a long conversation title takes its row's width while the row's buttons are hidden",
                   self.sidebar_title_fills_its_row)
        self.check("the sidebar's rows tell their place; a title of Arabic then English keeps its English start",
                   self.sidebar_rows_and_mixed_title)
        self.check("a message without a model gives the banner, which opens the models view",
                   self.no_model_banner_leads_to_models)
        self.run_language()
        self.reload("en")
        self.check("the document is left to right with the sidebar at the left", self.direction_and_sidebar)
        self.check("a long conversation title takes its row's width while the row's buttons are hidden",
                   self.sidebar_title_fills_its_row)
        self.check("the sidebar's rows tell their place; a title of Arabic then English keeps its English start",
                   self.sidebar_rows_and_mixed_title)
        self.run_language()
        # A knowledge base of 1,000 documents, the newest two named by the
        # mixed titles.
        notes = self.tmp / "notes"
        notes.mkdir()
        for i in range(1000):
            (notes / f"note-{i:04}.txt").write_text(f"Note {i}: the meeting moved to Thursday.\n")
        self.add_documents(sorted(notes.iterdir()))
        named = []
        for title, *_ in MIXED_TITLES:
            named.append(self.files_dir / f"{title}.txt")
            named[-1].write_text(f"{title}\n")
        for name, source in FILE_NAMES.items():
            named.append(self.files_dir / name)
            if source:
                shutil.copy2(source, named[-1])
            else:
                named[-1].write_text("ملاحظات الاجتماع: the review moved to Thursday.\n")
        self.add_documents(named)
        for language in ("ar", "en"):
            self.reload(language)
            self.check("titles that change direction at their end stay in their rows, at most one ellipsis to a"
                       " part, their first words in sight, their last words whole beside the start's share, no"
                       " sideways scrolling (sidebar, chat header, 1,000 documents)",
                       self.mixed_titles_in_their_rows)
            self.check("at the least width every part in sight of a header title that changes direction at its"
                       " end is whole or shows its ellipsis, none narrower than it; the drop-downs give way",
                       self.header_title_parts)
            self.check("a title that changes direction at its end keeps a visible space between its parts, in the"
                       " sidebar and the chat header, at 1200 and 820 px", self.gaps_between_title_parts)
            self.check("a file name of Latin then an Arabic word reads as written, its extension after the word, as"
                       " a document's name and a conversation's title, at 1200 and 820 px",
                       self.file_names_as_written)

    def run_language(self):
        def models_view():
            self.nav("nav.models")
            self.find(f"[data-testid=model-card][data-model='{CHAT_ID}']")
            self.direction_and_sidebar()

        for name, fn in [
            ("the models view opens from its navigation button", models_view),
            ("a download shows x / y and the speed, verifies, and the model is in use", self.download_chat_model),
            ("delete asks: No keeps the file, Yes removes it", self.delete_asks_first),
            ("an imported GGUF shows as busy, its toast names the file without .gguf; its delete asks: No keeps it, Yes removes it",
             self.import_and_delete),
            ("the engine tile never reads not installed while its status is on its way",
             self.engine_tile_waits_for_its_status),
            ("the knowledge view opens, empty in a fresh profile", self.knowledge_empty),
            ("two uploaded files are ready with their chunks and the keyword-only note", self.knowledge_upload),
            ("the search model card downloads and leaves", self.embedder_download),
            ("after indexing the keyword-only notes are gone", self.notes_gone_after_indexing),
            ("a document is deleted from its row", self.knowledge_delete),
            ("the assistants view: sorvi has no delete button; the emoji avatars draw in colour", self.assistants),
            ("a new assistant's first save keeps the dialog open with its file list", self.new_assistant),
            ("Start a chat opens a conversation with the new assistant", self.chat_with_assistant),
            ("deleting the assistant asks: No keeps it, Yes removes it", self.delete_assistant),
        ]:
            self.check(name, fn)


def program_and_engine_args(artifacts):
    """The command line of a harness run with the program and an engine."""
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("engine")
    parser.add_argument("--artifacts", default=artifacts)
    return parser.parse_args()


def main():
    args = program_and_engine_args("build/e2e-artifacts/views")
    harness = ViewsHarness(args.binary, args.engine, args.artifacts)
    status = run_harness(harness, args.artifacts)
    return status


if __name__ == "__main__":
    sys.exit(main())
