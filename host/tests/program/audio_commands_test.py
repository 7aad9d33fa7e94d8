"""The sound-channel commands through the engine program: a fader change shows in the meters, and
the headphone output opens on the test sound server.

Usage: audio_commands_test.py PATH_TO_BRENICENGINE [unittest arguments]
"""
import asyncio
import os
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_harness  # noqa: E402
from engine_harness import Client, CommandFailed  # noqa: E402

ENGINE = sys.argv.pop(1)
ARGS = ["--warp", "--width", "320", "--height", "180", "--token", engine_harness.TOKEN, "--port", "0"]

engine_harness.become_subreaper()


async def settled_rms(client, channel, count=20, spread=0.3, timeout=60):
    """The median RMS of a channel over the last count meter events, once they vary by less than spread dB."""
    deadline = time.monotonic() + timeout
    levels = []
    while time.monotonic() < deadline:
        client.events.clear()
        await client.wait_for(lambda c: sum(1 for t, _ in c.events if t == "meters") >= count, timeout, "meters")
        levels = [d[channel]["rms"] for t, d in client.events if t == "meters"][-count:]
        if max(levels) - min(levels) < spread:
            return statistics.median(levels)
    raise AssertionError(f"the {channel} meter never settled: {levels}")


class AudioCommandsTest(unittest.TestCase):
    def setUp(self):
        self.engine = engine_harness.Engine(ENGINE, ARGS)
        self.addCleanup(self.engine.close)
        self.url = self.engine.listening()["url"]

    def test_fader_lowers_the_meter_by_its_decibels(self):
        async def session():
            client = await Client.connect(self.url, meters=True)
            before = await settled_rms(client, "Tone 1k")
            self.assertGreater(before, -40)
            self.assertEqual(await client.call("audioSet", {"name": "Tone 1k", "db": -6}), {})
            await client.wait_state("audio", lambda a: any(c["name"] == "Tone 1k" and c["db"] == -6 for c in a))
            after = await settled_rms(client, "Tone 1k")
            with self.assertRaises(CommandFailed) as failed:
                await client.call("audioSet", {"name": "Tone 1k", "db": 13, "muted": True})
            self.assertEqual((failed.exception.reply["code"], failed.exception.reply["msg"]),
                             ("out_of_range", "db -96..12"))
            await client.close()
            return before, after

        before, after = asyncio.run(session())
        self.assertAlmostEqual(before - after, 6, delta=0.5)

    @unittest.skipUnless(os.environ.get("PULSE_SERVER"), "no test sound server")
    def test_monitor_device_opens_the_headphone_output(self):
        # A sink of this test's own: other tests read what the daemon's shared sinks play.
        sink = f"brenic_headphones_{os.getpid()}"
        module = subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={sink}",
                                 "sink_properties=device.description=Headphones"],
                                check=True, capture_output=True, text=True).stdout.strip()
        self.addCleanup(subprocess.run, ["pactl", "unload-module", module], check=False)

        async def session():
            client = await Client.connect(self.url)
            self.assertFalse(client.state["monitor"]["on"])
            monitor = await client.call("monitorDevice", {"device": sink, "volume": 40})
            self.assertEqual((monitor["on"], monitor["device"], monitor["volume"]), (True, sink, 40))
            await client.wait_state("monitor", lambda m: m["on"] and m["device"] == sink)
            channel = await client.call("audioMonitor", {"name": "Tone 1k", "mode": "only"})
            self.assertEqual(channel["monitor"], "only")
            await client.close()
            # Nothing announces the device opening: a new connection's full state shows it.
            deadline = time.monotonic() + 60
            while True:
                client = await Client.connect(self.url)
                await client.close()
                if client.state["monitor"]["running"] or time.monotonic() > deadline:
                    return client.state["monitor"]

        running = asyncio.run(session())
        self.assertEqual((running["running"], running["deviceName"], running["error"]), (True, "Headphones", None))


if __name__ == "__main__":
    unittest.main()
