#!/usr/bin/env python3
"""End-to-end test of the graphics engine install in the models view: the real
program in a window under Xvfb, driven by WebKitWebDriver, once in Arabic and
once in English, each time in a fresh test profile.

    e2e/gpu_e2e.py <path to rizuzavov> <path to fake-llama-server> [--artifacts DIR]

The test profile's variables replace the graphics backend by "vulkan", the
digest document by one that trusts the release archive built here (the
stand-in engine as build/bin/llama-server with a library and a licence, a
gzip tar) and the release endpoint by a loopback archive host. The first
press of the offer gets the archive with one byte flipped: the install fails
with its toast and the graphics tile still says processor only. The second
gets the right archive: the toast says the engine is ready and the tile names
the graphics backend. Screenshots go to the artefact directory. Prints
"e2e: N passed, M failed" for each language.
"""
import hashlib
import io
import json
import sys
import tarfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_e2e import run_harness, wait_for  # noqa: E402
from views_e2e import QuietHandler, ViewsHarness, program_and_engine_args, serve_loopback  # noqa: E402

ASSET = "llama-b11905-bin-ubuntu-vulkan-x64.tar.gz"
RELEASE_PATH = f"/releases/b11905/{ASSET}"


def release_archive(server):
    """The publisher's layout: build/bin with the server, a library, a licence."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        def add(name, data, mode=0o644):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
        add("build/bin/llama-server", Path(server).read_bytes(), 0o755)
        add("build/bin/libllama.so.0", b"library")
        add("build/bin/LICENSE-curl", b"licence")
    return out.getvalue()


class ArchiveHost:
    """Serves one release archive, swappable between requests, and counts
    the requests."""

    def __init__(self, body):
        self.body = body
        self.requests = 0
        host = self

        class Handler(QuietHandler):
            def do_GET(self):  # noqa: N802 - the server's name
                host.requests += 1
                if self.path != RELEASE_PATH:
                    self.send_response(404)
                    self.end_headers()
                    return
                self.send_body(host.body, "application/gzip")

        self.server = serve_loopback(Handler)
        self.port = self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class GpuHarness(ViewsHarness):
    def __init__(self, binary, engine, artifacts, language):
        super().__init__(binary, engine, artifacts)
        self.language = language
        self.archive = release_archive(engine)
        flipped = bytearray(self.archive)
        flipped[len(flipped) // 2] ^= 0x01
        self.flipped = bytes(flipped)
        self.archive_host = ArchiveHost(self.flipped)
        hashes = self.tmp / "engine-hashes.json"
        hashes.write_text(json.dumps({"assets": {ASSET: hashlib.sha256(self.archive).hexdigest()}}))
        self.extra_env = {
            "SORVI_TEST_GPU_BACKEND": "vulkan",
            "SORVI_TEST_ENGINE_HASHES": str(hashes),
            "SORVI_TEST_ENGINE_ENDPOINT": f"http://127.0.0.1:{self.archive_host.port}/releases",
        }

    def shutdown(self):
        try:
            super().shutdown()
        finally:
            self.archive_host.close()

    def graphics(self):
        return (self.inner_text("[data-testid=graphics-value]") or "").strip()

    def no_install_folder_left(self):
        left = list((self.data / "caches").glob("engine-install-*"))
        assert not left, f"the install's temporary folder stayed: {left}"

    def offer_shown(self):
        self.nav("nav.models")
        self.find("[data-testid=hardware-card]")
        self.find("[data-testid=install-gpu]")
        wait_for(lambda: self.graphics() == self.text("models.engineCpu"), "the processor-only tile")
        self.direction_and_sidebar()
        self.shot("models-gpu-offer")

    def flipped_archive_fails(self):
        self.click("[data-testid=install-gpu]")
        self.wait_toast(self.text("models.gpuInstallFailed"), timeout=60)
        assert self.archive_host.requests == 1, self.archive_host.requests
        assert self.graphics() == self.text("models.engineCpu"), self.graphics()
        assert not (self.data / "engine" / "llama-server").exists(), "a refused archive was installed"
        self.no_install_folder_left()
        self.shot("models-gpu-failed")

    def right_archive_installs(self):
        self.archive_host.body = self.archive
        self.click("[data-testid=install-gpu]")
        self.wait_toast(self.text("models.gpuInstalled"), timeout=60)
        vulkan = self.text("models.backendVulkan")
        wait_for(lambda: self.graphics() == self.text("models.engineGpu", name=vulkan, backend=vulkan),
                 "the graphics tile")
        assert self.count("[data-testid=install-gpu]") == 0, "the offer stayed"
        assert (self.data / "engine" / "VERSION").read_text() == "b11905-vulkan-linux-x64\n"
        self.no_install_folder_left()
        status = self.invoke("get_engine_status")[1]
        assert status["backend"] == "vulkan" and status["binary"].endswith("/engine/llama-server"), status
        self.shot("models-gpu-installed")

    def run(self):
        self.set_setting("onboarded", "true")
        self.reload(self.language)
        for name, fn in [
            ("the models view offers the graphics engine on a Vulkan computer", self.offer_shown),
            ("an archive with a flipped byte is refused and the processor stays", self.flipped_archive_fails),
            ("the right archive installs and the tile names the graphics backend", self.right_archive_installs),
        ]:
            self.check(name, fn)


def main():
    args = program_and_engine_args("build/e2e-artifacts/gpu")
    status = 0
    for language in ("ar", "en"):
        status |= run_harness(GpuHarness(args.binary, args.engine, args.artifacts, language), args.artifacts)
    return status


if __name__ == "__main__":
    sys.exit(main())
