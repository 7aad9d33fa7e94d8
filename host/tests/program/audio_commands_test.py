"""The sound-channel commands through the engine program: a fader, ducking and voice clean-up show
in the meters; the headphone output opens on the test sound server, and a channel capturing it
hears what it plays.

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


async def settled_levels(client, channels, count=20, spread=0.3, timeout=60):
    """The median RMS of each channel over the last count meter events, once each varies by less than
    spread dB."""
    deadline = time.monotonic() + timeout
    levels = {}
    while time.monotonic() < deadline:
        client.events.clear()
        await client.wait_for(lambda c: sum(1 for t, _ in c.events if t == "meters") >= count, timeout, "meters")
        meters = [d for t, d in client.events if t == "meters"][-count:]
        levels = {name: [m[name]["rms"] for m in meters] for name in channels}
        if all(max(v) - min(v) < spread for v in levels.values()):
            return {name: statistics.median(v) for name, v in levels.items()}
    raise AssertionError(f"the meters never settled: {levels}")


class AudioCommandsTest(unittest.TestCase):
    def setUp(self):
        self.engine = engine_harness.Engine(ENGINE, ARGS)
        self.addCleanup(self.engine.close)
        self.url = self.engine.listening()["url"]

    def test_fader_ducking_and_voice_clean_change_the_meters(self):
        tone, noise = "Tone 1k", "Noise 44k1"

        def channel(audio, name):
            return next(c for c in audio if c["name"] == name)

        async def session():
            client = await Client.connect(self.url, meters=True)
            before = await settled_levels(client, [tone, noise])
            self.assertGreater(before[tone], -40)
            self.assertEqual(await client.call("audioSet", {"name": tone, "db": -6}), {})
            await client.wait_state("audio", lambda a: channel(a, tone)["db"] == -6)
            # The noise ducked under the tone, still far above the ducking threshold, and cleaned up:
            # a quiet channel stays below the compressor, so the clean-up adds its 5 dB make-up gain.
            ducked = await client.call("duck", {"music": noise, "mic": tone, "db": -20})
            self.assertEqual((ducked["name"], ducked["duckUnder"], ducked["duckDb"]), (noise, tone, -20))
            cleaned = await client.call("voiceClean", {"name": noise})
            self.assertEqual((cleaned["duckUnder"], cleaned["clean"]), (tone, True))
            await client.wait_state("audio", lambda a: channel(a, noise)["duckUnder"] == tone
                                    and channel(a, noise)["clean"])
            after = await settled_levels(client, [tone, noise])
            with self.assertRaises(CommandFailed) as failed:
                await client.call("audioSet", {"name": tone, "db": 13, "muted": True})
            self.assertEqual((failed.exception.reply["code"], failed.exception.reply["msg"]),
                             ("out_of_range", "db -96..12"))
            self.assertIsNone((await client.call("duck", {"music": noise, "on": False}))["duckUnder"])
            # Without "on" the clean-up toggles back.
            self.assertFalse((await client.call("voiceClean", {"name": noise}))["clean"])
            await client.wait_state("audio", lambda a: not channel(a, noise)["clean"]
                                    and not channel(a, noise)["duckUnder"])
            await client.close()
            return before, after

        before, after = asyncio.run(session())
        self.assertAlmostEqual(before[tone] - after[tone], 6, delta=0.5)
        self.assertAlmostEqual(before[noise] - after[noise], 20 - 5, delta=1)

    @unittest.skipUnless(os.environ.get("PULSE_SERVER"), "no test sound server")
    def test_headphone_output_opens_and_a_loopback_channel_hears_it(self):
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

        # What the headphones play comes back through a channel capturing the same sink.
        async def loopback():
            name = "Headphones back"
            client = await Client.connect(self.url, meters=True)
            self.assertEqual(await client.call("audioAdd", {"name": name, "device": "loopback:" + sink}), {})
            audio = await client.wait_state("audio", lambda a: any(c["name"] == name for c in a))
            added = next(c for c in audio if c["name"] == name)
            self.assertEqual((added["kind"], added["device"], added["removable"]), ("loopback", sink, True))
            await client.wait_for(lambda c: any(t == "meters" and d.get(name, {}).get("rms", -100) > -50
                                                for t, d in c.events), 60, "the tone coming back")
            refused = await client.send("audioRemove", {"name": "Tone 1k"})
            self.assertEqual((refused["code"], refused["msg"]),
                             ("bad_request", "only sound devices can be removed (a camera's or player's sound goes "
                                             "with it)"))
            self.assertEqual(await client.call("audioRemove", {"name": name}), {})
            await client.wait_state("audio", lambda a: all(c["name"] != name for c in a))
            await client.close()

        asyncio.run(loopback())


if __name__ == "__main__":
    unittest.main()
