#!/usr/bin/env python3
"""Start-up and idle memory of the window, beside a bare WebKitGTK baseline.

    bench/startup_bench.py <path to rizuzavov> [--runs N]

Each run starts a fresh virtual display, WebKitWebDriver and the real
`rizuzavov --automation` in a temporary test profile (as the end-to-end
harness does), calls `get_settings` from the page as soon as the driver can,
and reads:
  - start -> first get_settings answer: from the process's start time
    (/proc/<pid>/stat) to the page's clock when the answer arrived;
  - start -> page navigation start and -> DOM ready, for the breakdown;
  - idle RSS: VmRSS of the native process after 2 s without work (the web
    content processes are separate and printed apart).
The baseline is WebKitGTK's own MiniBrowser driven the same way to an empty
page in the same run. Figures are medians over the runs. Prints only; no
figure is checked.
"""
import argparse
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import run_e2e  # noqa: E402  (the harness: display, driver, profile)

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def boot_epoch_ms():
    for line in Path("/proc/stat").read_text().splitlines():
        if line.startswith("btime "):
            return int(line.split()[1]) * 1000
    raise RuntimeError("no btime in /proc/stat")


def start_epoch_ms(pid):
    stat = Path(f"/proc/{pid}/stat").read_text()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    return boot_epoch_ms() + ticks * 1000 / CLK_TCK


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Run(run_e2e.Harness):
    """One start of `binary` under the driver; `page_script` gets the answer."""

    def __init__(self, binary, page_script):
        super().__init__(binary, Path(os.environ.get("TMPDIR", "/tmp")) / "rizuzavov-bench-artifacts")
        self.page_script = page_script

    def measure(self):
        d = self.driver
        pid = self.app_pids()[0]
        started = start_epoch_ms(pid)
        answer = d.execute_async(self.page_script)["ok"]
        time.sleep(2)
        children = run_e2e.descendants(pid)
        return {
            "answer": answer["at"] - started,
            "navigation": answer["origin"] - started,
            "dom_ready": answer["dom"] - started if answer["dom"] else float("nan"),
            "rss": rss_kib(pid),
            "web_rss": sum(rss_kib(p) for p in children if Path(f"/proc/{p}").exists()),
        }


APP_SCRIPT = """
  while (!window.__RIZUZ__) await new Promise(r => setTimeout(r, 1));
  await window.__RIZUZ__.invoke('get_settings');
  const at = performance.timeOrigin + performance.now();
  const nav = performance.getEntriesByType('navigation')[0];
  return {at, origin: performance.timeOrigin, dom: nav ? performance.timeOrigin + nav.domContentLoadedEventEnd : 0};
"""

BASELINE_SCRIPT = """
  const at = performance.timeOrigin + performance.now();
  const nav = performance.getEntriesByType('navigation')[0];
  return {at, origin: performance.timeOrigin, dom: nav ? performance.timeOrigin + nav.domContentLoadedEventEnd : 0};
"""


def one(binary, script, baseline):
    run = Run(binary, script)
    try:
        run.start_display_and_driver()
        run.driver.start(run.binary)
        if baseline:
            run.driver.s("POST", "/url", {"url": "about:blank"})
        return run.measure()
    finally:
        run.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    rows = {"rizuzavov": [], "baseline (MiniBrowser, empty page)": []}
    for _ in range(args.runs):
        rows["rizuzavov"].append(one(args.binary, APP_SCRIPT, False))
        if Path(MINIBROWSER).exists():
            rows["baseline (MiniBrowser, empty page)"].append(one(MINIBROWSER, BASELINE_SCRIPT, True))

    def med(samples, key):
        return statistics.median(s[key] for s in samples)

    print(f"bench: window start-up, median of {args.runs} runs under Xvfb + WebKitWebDriver")
    print(f"  {'':38} {'->navigation':>13} {'->DOM ready':>12} {'->answer':>10} {'idle RSS':>10} {'web RSS':>10}")
    for name, samples in rows.items():
        if not samples:
            print(f"  {name:38} (not available)")
            continue
        print(f"  {name:38} {med(samples, 'navigation'):10.0f} ms {med(samples, 'dom_ready'):9.0f} ms "
              f"{med(samples, 'answer'):7.0f} ms {med(samples, 'rss') / 1024:7.1f} MiB "
              f"{med(samples, 'web_rss') / 1024:7.1f} MiB")
    print("  ->answer: process start to the page's first get_settings answer (baseline: to its first script);")
    print("  idle RSS: the native process after 2 s idle; web RSS: its web content and network processes.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
