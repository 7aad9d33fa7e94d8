"""Output windows from a client: the engine program on the software GPU device with the test X
server's DISPLAY (scripts/services.sh; a private Xvfb when none is set), driven over its WebSocket.

Usage: screens_commands_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
from engine_harness import Client, Engine, become_subreaper  # noqa: E402

ENGINE = sys.argv.pop(1)
TITLE = "Brenic Live \u2014 Program"
PREVIEW_TITLE = "Brenic Live \u2014 Preview"

become_subreaper()


def x_server_alive(display):
    env = dict(os.environ, DISPLAY=display)
    return subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class PrivateXvfb:
    """An Xvfb of this test's own, for runs outside scripts/test.sh."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x720x24",
                                      "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + f.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def window_titles(display):
    env = dict(os.environ, DISPLAY=display)
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True).stdout
    return tree.decode("utf-8", "replace")


class ScreensTest(unittest.TestCase):
    def setUp(self):
        display = os.environ.get("DISPLAY")
        if not display or not x_server_alive(display):
            xvfb = PrivateXvfb()
            self.addCleanup(xvfb.close)
            display = xvfb.display
        self.display = display

    def test_a_program_window_presents_shows_in_state_and_closes(self):
        engine = Engine(ENGINE, ["--warp", "--width", "640", "--height", "360", "--token", engine_harness.TOKEN,
                                 "--port", "0"], keep_display=True, env_extra={"DISPLAY": self.display})
        self.addCleanup(engine.close)
        listening = engine.listening()

        async def session():
            client = await Client.connect(listening["url"])
            displays = await client.call("displays")
            self.assertGreaterEqual(len(displays["displays"]), 1)
            self.assertEqual(list(displays["displays"][0]), ["index", "name", "x", "y", "w", "h", "primary"])

            started = time.monotonic()
            screen = await client.call("screenOpen", {"kind": "program"})
            open_ms = (time.monotonic() - started) * 1000
            self.assertEqual(screen["kind"], "program")
            self.assertIsNone(screen["display"])
            self.assertFalse(screen["fullScreen"])
            self.assertIn(TITLE, window_titles(self.display))
            await client.wait_state("screens", lambda s: [x["id"] for x in s] == [screen["id"]])

            # The section's counters as a client connecting later reads them (a loaded machine
            # may take longer than a second for the first frame).
            await asyncio.sleep(1)
            deadline = time.monotonic() + 60
            while True:
                late = await Client.connect(listening["url"])
                await late.close()
                self.assertEqual(len(late.state["screens"]), 1)
                self.assertIsNone(late.state["screens"][0]["error"])
                if late.state["screens"][0]["presented"] > 0:
                    break
                self.assertLess(time.monotonic(), deadline, "the window never presented")
                await asyncio.sleep(0.5)

            self.assertEqual(await client.call("screenClose", {"all": True}), {"closed": 1})
            await client.wait_state("screens", lambda s: s == [])
            deadline = time.monotonic() + 60
            while TITLE in window_titles(self.display):
                self.assertLess(time.monotonic(), deadline, "the window stayed")
                await asyncio.sleep(0.1)

            # A window still open when the engine stops is closed by the stop.
            await client.call("screenOpen", {"kind": "preview"})
            self.assertIn(PREVIEW_TITLE, window_titles(self.display))
            await client.close()
            return open_ms

        open_ms = asyncio.run(session())
        sys.stderr.write(f"screenOpen took {open_ms:.1f} ms\n")
        engine.proc.send_signal(signal.SIGINT)
        code, _, err = engine.finish()
        self.assertEqual(code, 0, err)
        self.assertNotIn("stop step", err)
        self.assertNotIn(PREVIEW_TITLE, window_titles(self.display))


if __name__ == "__main__":
    unittest.main(verbosity=2)
