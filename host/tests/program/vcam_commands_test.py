"""The virtual camera from a client: the engine program on the software GPU device, driven over its
WebSocket, and a stand-in camera (a reader built on the camera memory's layout) that creates the
memory and beats as the camera module does.

Usage: vcam_commands_test.py PATH_TO_BRENICENGINE PATH_TO_READER [unittest arguments]
"""
import asyncio
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
from engine_harness import Client, Engine, become_subreaper  # noqa: E402

ENGINE = sys.argv.pop(1)
READER = sys.argv.pop(1)
NOTHING = {"enabled": False, "connected": False, "watching": False, "name": "Brenic Live Camera"}

become_subreaper()


def start_engine(test, vcam):
    engine = Engine(ENGINE, ["--warp", "--width", "640", "--height", "360", "--token", engine_harness.TOKEN,
                             "--port", "0"], env_extra={"BRENIC_VCAM": vcam})
    test.addCleanup(engine.close)
    return engine, engine.listening()


def stop_engine(test, engine):
    engine.proc.send_signal(signal.SIGINT)
    code, _, err = engine.finish()
    test.assertEqual(code, 0, err)


class VcamTest(unittest.TestCase):
    def test_without_writer_until_set_then_a_watching_camera_gets_frames(self):
        engine, listening = start_engine(self, "0")

        async def session():
            client = await Client.connect(listening["url"])
            self.assertEqual(client.state["vcam"], NOTHING)
            query = await client.call("vcam")
            self.assertEqual(list(query)[-6:], ["dll", "dllPath", "supported", "registered", "registeredPath",
                                                "installed"])
            self.assertFalse(query["enabled"])
            for bad in (None, {"on": "true"}):
                reply = await client.send("vcamSet", bad)
                self.assertEqual((reply["code"], reply["msg"]), ("bad_request", "on: true | false"))

            on = await client.call("vcamSet", {"on": True})
            self.assertTrue(on["enabled"])
            self.assertEqual(on["name"], "Brenic Live Camera")
            await client.wait_state("vcam", lambda v: v["enabled"])

            reader = subprocess.Popen([READER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.addCleanup(lambda: reader.poll() is None and reader.kill())
            self.assertEqual(reader.stdout.readline(), b"ready\n")
            try:
                first = None
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    status = await client.call("vcam")
                    if status["watching"] and status["frames"] > 0:
                        first = status
                        break
                    await asyncio.sleep(0.1)
                self.assertIsNotNone(first, f"the writer never served the camera: {status}")
                await client.wait_state("vcam", lambda v: v["watching"])
                later = first
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    later = await client.call("vcam")
                    if later["frames"] > first["frames"]:
                        break
                    await asyncio.sleep(0.1)
                self.assertGreater(later["frames"], first["frames"])
                self.assertEqual((later["w"], later["h"]), (640, 360))
            finally:
                out, _ = reader.communicate(b"", timeout=30)
            self.assertRegex(out.decode(), r"^frames [1-9]\d*\n$")

            off = await client.call("vcamSet", {"on": False})
            self.assertFalse(off["enabled"])
            await client.close()

        asyncio.run(session())
        stop_engine(self, engine)

    def test_the_writer_is_made_at_start_unless_turned_off(self):
        engine, listening = start_engine(self, "1")

        async def session():
            client = await Client.connect(listening["url"])
            self.assertTrue(client.state["vcam"]["enabled"])
            self.assertFalse(client.state["vcam"]["watching"])
            await client.close()

        asyncio.run(session())
        stop_engine(self, engine)


if __name__ == "__main__":
    unittest.main(verbosity=2)
