"""Long lists by hand and by keyboard, in the real window: the scripts and
driver steps shared by the chat and views suites and the history bench.

Each list marks its drawn rows with `data-index` (their place in the whole
list); `aria-posinset` and `aria-setsize` tell a screen reader that place.
"""
import time

KEYS = {"PageDown": "\ue00f", "PageUp": "\ue00e", "End": "\ue010", "Home": "\ue011", "Tab": "\ue004",
        "Enter": "\ue007"}

# The fraction of a list's visible part that its drawn rows cover, in the
# frame that shows each scroll: the list is scrolled by `step` px between
# frames (from a task, as a wheel or a dragged scroll bar does) and measured
# in that frame's animation callback, before it is painted.
FLING_COVERAGE = """
    const [scrollerSel, listSel, step, up, limit] = arguments;
    const el = document.querySelector(scrollerSel);
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const task = () => new Promise((r) => setTimeout(r, 0));
    const coverage = () => {
      const list = el.querySelector(listSel);
      if (!list) return null;
      const box = el.getBoundingClientRect();
      const top = Math.max(box.top + el.clientTop, list.getBoundingClientRect().top);
      const bottom = Math.min(box.top + el.clientTop + el.clientHeight, list.getBoundingClientRect().bottom);
      if (bottom - top < 40) return null;
      const spans = [...list.querySelectorAll(':scope > [data-index]')].map((row) => row.getBoundingClientRect())
        .map((r) => [Math.max(r.top, top), Math.min(r.bottom, bottom)]).filter(([a, b]) => b > a)
        .sort((a, b) => a[0] - b[0]);
      let covered = 0, end = top;
      for (const [a, b] of spans) { if (b > end) { covered += b - Math.max(a, end); end = b; } }
      return covered / (bottom - top);
    };
    el.scrollTop = up ? el.scrollHeight : 0;
    await frame(); await frame(); await task();
    const seen = [];
    for (let i = 0; i < limit; i++) {
      const before = el.scrollTop;
      el.scrollTop = before + (up ? -step : step);
      if (el.scrollTop === before) break;
      await frame();
      const c = coverage();
      if (c !== null) seen.push(c);
      await task();
    }
    return seen;"""

# The cost of each of `count` scroll steps of `step` px, in two scrolling
# elements taken in turn (so that both see the same load of the machine):
# from the scroll (in a task) to the end of the second frame after it, by
# when rows drawn in a later task are on screen too.
SCROLL_STEPS = """
    const [selectors, step, count] = arguments;
    const lists = selectors.map((sel) => document.querySelector(sel));
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const task = () => new Promise((r) => setTimeout(r, 0));
    for (const el of lists) el.scrollTop = 0;
    await frame(); await frame(); await task();
    const costs = lists.map(() => []);
    for (let i = 0; i < count; i++) {
      for (const [n, el] of lists.entries()) {
        const start = performance.now();
        el.scrollTop += step;
        await frame(); await frame(); await task();
        costs[n].push(performance.now() - start);
      }
    }
    return costs;"""

# A plain list of `count` rows beside the sidebar's: in a box of the same
# size over the sidebar's list, each row a copy of its first row in a
# list item of the same height, all in the page.
PLAIN_LIST = """
    const [count] = arguments;
    const nav = document.querySelector('[data-testid=conversation-list]');
    const item = nav.querySelector('[data-index]');
    const box = nav.getBoundingClientRect();
    const plain = document.createElement('div');
    plain.id = 'plain-list';
    plain.className = nav.className;
    Object.assign(plain.style, {position: 'fixed', left: box.left + 'px', top: box.top + 'px',
      width: box.width + 'px', height: box.height + 'px', zIndex: 60, background: 'white'});
    const ul = document.createElement('ul');
    ul.style.display = 'flex'; ul.style.flexDirection = 'column'; ul.style.gap = '2px';
    for (let i = 0; i < count; i++) {
      const li = document.createElement('li');
      li.innerHTML = item.innerHTML;
      li.style.height = item.getBoundingClientRect().height + 'px';
      li.querySelector('[data-testid=conversation-title]').textContent = `Day ${i}: chat ${i} about plans, recipes and code`;
      ul.append(li);
    }
    plain.append(ul);
    document.body.append(plain);
    return null;"""

# For each drawn row of the list: whether it tells its place in the whole
# list of `total` rows (its position from 1, the list's size).
ROWS_TELL_PLACE = """
    const [listSel, total] = arguments;
    const rows = [...document.querySelectorAll(listSel + ' [data-index]')];
    return rows.map((row) => Number(row.getAttribute('aria-posinset')) === Number(row.dataset.index) + 1
      && Number(row.getAttribute('aria-setsize')) === total);"""

# The place (data-index) of the row of each element that takes the focus
# from now on, or the element's test id outside the rows.
RECORD_FOCUS = """
    window.__focused = [];
    if (window.__focusRecorder) document.removeEventListener('focusin', window.__focusRecorder);
    window.__focusRecorder = (e) => {
      const row = e.target.closest('[data-index]');
      window.__focused.push(row ? Number(row.dataset.index) : (e.target.dataset.testid || e.target.tagName));
    };
    document.addEventListener('focusin', window.__focusRecorder);
    return null;"""


# Waits until the scrolling element and its content hold still for 10 frames
# in a row (at most 4 s), then answers its scroll position and its distance
# from the end: a keyboard scroll runs for a few frames, and rows measured as
# they come into sight may move it after that.
SETTLED = """
    const el = document.querySelector(arguments[0]);
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const started = performance.now();
    let last = null, still = 0;
    while (still < 10 && performance.now() - started < 4000) {
      await frame();
      const now = `${el.scrollTop} ${el.scrollHeight} ${el.clientHeight}`;
      still = now === last ? still + 1 : 0;
      last = now;
    }
    return {top: el.scrollTop, distance: el.scrollHeight - el.scrollTop - el.clientHeight};"""


def settled(driver, selector):
    """The region's scroll position once it holds still, and its distance from the end."""
    return driver.execute_async(SETTLED, selector)["ok"]


def press(driver, key, times=1, pause_ms=0):
    """Presses a key `times` times, `pause_ms` apart, as one action sequence."""
    actions = []
    for _ in range(times):
        actions += [{"type": "keyDown", "value": KEYS[key]}, {"type": "keyUp", "value": KEYS[key]}]
        if pause_ms:
            actions.append({"type": "pause", "duration": pause_ms})
    driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    driver.s("DELETE", "/actions")


def scroll_top(driver, selector):
    return driver.execute("return document.querySelector(arguments[0]).scrollTop", selector)


def keys_move_the_view(driver, region, clicked):
    """Clicks the element (a message's text) and presses Page Down three
    times, End, Page Up and Home: for each key whether the region moved."""
    driver.s("POST", f"/element/{clicked}/click", {})
    moved = []
    for key in ("PageDown", "PageDown", "PageDown", "End", "PageUp", "Home"):
        # Each key starts from a still view: a key pressed while the last
        # smooth scroll still runs may be folded into it on a loaded machine.
        before = settled(driver, region)["top"]
        press(driver, key)
        # Bounds only a key that never moves the view: a loaded machine may
        # take seconds to draw the first step.
        deadline = time.monotonic() + 10
        while scroll_top(driver, region) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        moved.append((key, scroll_top(driver, region) != before))
    return moved


def tabbed_rows(driver, start_js, presses, pause_ms=20):
    """Focuses the element that `start_js` returns, presses Tab `presses`
    times `pause_ms` apart; the places of the rows the focus went through, in
    order (each once while it stays in a row), then what it reached after."""
    driver.execute(RECORD_FOCUS)
    driver.execute(start_js)
    driver.execute("window.__focused = []; return null;")
    press(driver, "Tab", presses, pause_ms)
    # Each press moves the focus once; on a loaded machine the page may still
    # be taking the last ones in, so the record is read once it holds them all
    # (or after a bound that only a focus leaving the page reaches).
    deadline = time.monotonic() + 10
    while driver.execute("return window.__focused.length") < presses and time.monotonic() < deadline:
        time.sleep(0.05)
    seen = []
    for place in driver.execute("return window.__focused"):
        if not seen or seen[-1] != place:
            seen.append(place)
    return seen
