"""The command reference (docs/commands.md) against the engine program, for the answers it got wrong
once: each check sends a command to an engine started without an X display and without a sound
server, compares the code and message with the ones expected, and finds that code and message in
the command's own section of the reference.

Usage: command_reference_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
from engine_harness import Client  # noqa: E402

ENGINE = sys.argv.pop(1)
REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "commands.md")

engine_harness.become_subreaper()


def reference_section(command):
    """The text under "### `command`" up to the next heading, on one line, tables' "\\|" as "|"."""
    with open(REFERENCE, encoding="utf-8") as reference:
        text = reference.read()
    match = re.search(r"^### `" + re.escape(command) + r"`\n(.*?)(?=^#)", text + "\n#", re.S | re.M)
    if not match:
        raise AssertionError(f"no section for {command} in the reference")
    return " ".join(match.group(1).replace("\\|", "|").split())


class CommandReferenceTest(unittest.TestCase):
    def setUp(self):
        # No X display (the harness drops DISPLAY) and a sound server that is not there.
        self.engine = engine_harness.Engine(ENGINE, [
            "--warp", "--width", "320", "--height", "180", "--token", engine_harness.TOKEN, "--port", "0"],
            env_extra={"PULSE_SERVER": "unix:" + os.path.join(tempfile.gettempdir(),
                                                              f"brenic-no-sound-server-{os.getpid()}", "native")})
        self.addCleanup(self.engine.close)
        self.url = self.engine.listening()["url"]

    def documented(self, command, code, message=None):
        """The reference's section of command names the code and, when given, the message."""
        section = reference_section(command)
        self.assertIn(f"`{code}`", section, f"{command}: the reference lacks {code}")
        if message is not None:
            self.assertIn(f'"{message}"', section, f"{command}: the reference lacks {message!r}")

    def test_refusals_are_answered_as_the_reference_says(self):
        refusals = [
            ("encoderSet", {"container": "avi"}, "out_of_range", "container must be mp4|mkv|mov"),
            ("encoderSet", {"container": "ts"}, "out_of_range", "container must be mp4|mkv|mov"),
            # The url is checked before the kind.
            ("outputAdd", {"kind": "ndi"}, "bad_request", "ndi output needs a url"),
            ("outputAdd", {"kind": "ndi", "url": "rtmp://127.0.0.1/live/x"}, "bad_request",
             "kind must be record|rtmp|srt"),
            ("screenOpen", {"kind": "program"}, "screen_error", "screen window failed: no X display"),
            ("screenOpen", {"kind": "program", "display": 0}, "internal_error", "no X display"),
            # An id is looked up in the sound server's list (the reference gives no message).
            ("audioAdd", {"name": "Mic", "device": "alsa_input.none"}, "devices_failed", None),
        ]

        async def session():
            client = await Client.connect(self.url)
            try:
                for command, args, code, message in refusals:
                    with self.subTest(command=command, args=args):
                        reply = await client.send(command, args)
                        self.assertEqual((reply["ok"], reply["code"]), (False, code), reply)
                        if message is not None:
                            self.assertEqual(reply["msg"], message)
                        self.documented(command, code, message)
            finally:
                await client.close()

        asyncio.run(session())

    def test_a_jpg_name_gives_a_png_and_plain_loopback_is_taken_without_a_sound_server(self):
        async def session():
            client = await Client.connect(self.url)
            try:
                # ".png" is always added, and the picture is always a PNG.
                answer = await client.call("snapshot", {"name": "pic.jpg"})
                self.assertTrue(answer["file"].endswith("/pic.jpg.png"), answer)
                written = await client.wait_event("snapshot", lambda d: d.get("file") == answer["file"], timeout=60)
                self.assertNotIn("error", written)
                with open(answer["file"], "rb") as picture:
                    self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")
                self.assertIn("pic.jpg.png", reference_section("snapshot"))

                # Plain "loopback" is not looked up: taken, then the channel shows its error while
                # it tries again.
                self.assertEqual(await client.call("audioAdd", {"name": "Loop", "device": "loopback"}), {})
                # Asked for: the channel's failures raise no state patch of their own.
                deadline = time.monotonic() + 60
                while True:
                    loop = next(c for c in (await client.call("audio"))["audio"] if c["name"] == "Loop")
                    if loop["state"] == "error" or time.monotonic() > deadline:
                        break
                    await asyncio.sleep(0.2)
                self.assertEqual(loop["state"], "error", loop)
                self.assertTrue(loop["error"], loop)
                section = reference_section("audioAdd")
                self.assertIn('"loopback"', section)
                self.assertIn('`"state": "error"`', section)
            finally:
                await client.close()

        asyncio.run(session())


if __name__ == "__main__":
    unittest.main()
