"""Starts the engine binary as a user would and drives it over its WebSocket.

Engine: one engine child with private home, runtime and temporary folders; stdout read line by line.
Client: an asyncio websockets client that says hello, sends requests and keeps every state patch and
event it sees, so a test can wait for a reply, a patch or an event by condition.
Camera: unless the test command named one, every engine and camera helper of the test program uses a
camera memory of the program's own (BRENIC_VCAM_NAME), removed with its writer lock when the program
ends, never the user's.
"""

import asyncio
import atexit
import ctypes
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
F_SETPIPE_SZ = 1031
TOKEN = "a-test-token-of-32-characters-xx"
# Seconds a client gives the engine for its WebSocket handshake, welcome and first state.
CONNECT_TIMEOUT = 60


def remove_camera_memory(name):
    """Removes the camera memory of that name and its writer lock (POSIX shared memory is /dev/shm)."""
    for path in ("/dev/shm" + name, "/dev/shm" + name + ".writer"):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


if not os.environ.get("BRENIC_VCAM_NAME"):
    os.environ["BRENIC_VCAM_NAME"] = "/BrenicLiveVCam-test-%d" % os.getpid()
    atexit.register(remove_camera_memory, os.environ["BRENIC_VCAM_NAME"])


def become_subreaper():
    """Orphaned grandchildren (ffmpeg, helpers) come to this process, so a leftover is seen."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


class Engine:
    """One engine child with private folders; stdout read line by line.

    keep_display: pass DISPLAY through (tests of windows and screens on the test X server).
    cwd: the engine's working folder (relative paths in its options)."""

    def __init__(self, binary, args, pipe_size=None, keep_display=False, env_extra=None, cwd=None):
        self.home = tempfile.mkdtemp(prefix="brenic-engine-test-")
        env = {k: v for k, v in os.environ.items() if keep_display or k != "DISPLAY"}
        for name in ("HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            path = os.path.join(self.home, name.lower())
            os.mkdir(path, 0o700)
            # The sound server's socket lives in the caller's runtime folder.
            if name == "XDG_RUNTIME_DIR" and "PULSE_SERVER" not in os.environ and "XDG_RUNTIME_DIR" in os.environ:
                pulse = os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "native")
                if os.path.exists(pulse):
                    env["PULSE_SERVER"] = "unix:" + pulse
            env[name] = path
        env["BRENIC_VCAM"] = "0"
        env.update(env_extra or {})
        self.env = env
        command = [binary] + args
        if os.geteuid() == 0 and shutil.which("setpriv"):
            # Without the right to raise its priority, as a user's engine runs: as root it takes nice -10
            # for itself and its ffmpeg children, which starved the test's helpers and services.
            command = ["setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"] + command
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     start_new_session=True, cwd=cwd)
        if pipe_size:
            fcntl.fcntl(self.proc.stdout.fileno(), F_SETPIPE_SZ, pipe_size)

    def line(self):
        text = self.proc.stdout.readline()
        return json.loads(text) if text.startswith(b"{") else text.decode()

    def listening(self):
        """The "listening" line (skipping any line before it)."""
        while True:
            line = self.line()
            if isinstance(line, dict) and line.get("event") == "listening":
                return line
            if line == "":
                raise RuntimeError("the engine ended before listening: " + self.proc.stderr.read().decode())

    def finish(self, timeout=120):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pipe in (self.proc.stdout, self.proc.stderr):
            pipe.close()
        shutil.rmtree(self.home, ignore_errors=True)


class CommandFailed(Exception):
    def __init__(self, reply):
        super().__init__(f'{reply.get("code")}: {reply.get("msg")}')
        self.reply = reply


async def hello(url, token=TOKEN, meters=False, ping_interval=20):
    """Opens a connection and says hello: (the connection, the first message it answered)."""
    import websockets
    # A loaded two-core machine may take longer than websockets' 10 s for the handshake.
    deadline = time.monotonic() + CONNECT_TIMEOUT
    while True:
        ws = await websockets.connect(url, compression=None, max_size=None, ping_interval=ping_interval,
                                      open_timeout=CONNECT_TIMEOUT)
        try:
            await ws.send(json.dumps({"op": "hello", "token": token, "meters": meters}))
            return ws, json.loads(await asyncio.wait_for(ws.recv(), CONNECT_TIMEOUT))
        except websockets.exceptions.ConnectionClosedOK as closed:
            # The engine closes a connection whose hello it has not read 5 s after the accept;
            # on a loaded machine the handshake and the hello can take that long. Connect anew.
            if closed.rcvd is None or closed.rcvd.reason != "bye" or time.monotonic() >= deadline:
                raise


class Client:
    """One authenticated control connection. Use inside asyncio: `client = await Client.connect(url)`."""

    def __init__(self, ws, welcome, state):
        self.ws = ws
        self.welcome = welcome
        self.state = dict(state)        # the state document, patched as patches arrive
        self.patches = []               # every patch, in order
        self.events = []                # every (type, data) event, in order
        self.frames = []                # every binary message (preview-feed packets), in order
        self.replies = {}
        self.next_id = 1

    @classmethod
    async def connect(cls, url, token=TOKEN, meters=False, ping_interval=20):
        """ping_interval None: no keep-alive pings from this side (a command that runs for minutes)."""
        ws, welcome = await hello(url, token, meters, ping_interval)
        if welcome.get("op") != "welcome":
            raise RuntimeError(f"no welcome: {welcome}")
        state = json.loads(await asyncio.wait_for(ws.recv(), CONNECT_TIMEOUT))
        return cls(ws, welcome, state["patch"])

    async def _pump_one(self, timeout):
        raw = await asyncio.wait_for(self.ws.recv(), timeout)
        if isinstance(raw, bytes):
            self.frames.append(raw)
            return None
        message = json.loads(raw)
        op = message.get("op")
        if op == "res":
            self.replies[message.get("id")] = message
        elif op == "state":
            self.patches.append(message["patch"])
            self.state.update(message["patch"])
        elif op == "evt":
            self.events.append((message["type"], message.get("data")))
        return message

    async def send(self, type_, data=None, timeout=120):
        """The reply of one request (the whole "res" message)."""
        request_id = str(self.next_id)
        self.next_id += 1
        request = {"op": "req", "id": request_id, "type": type_}
        if data is not None:
            request["data"] = data
        await self.ws.send(json.dumps(request))
        deadline = time.monotonic() + timeout
        while request_id not in self.replies:
            await self._pump_one(max(0.1, deadline - time.monotonic()))
        return self.replies.pop(request_id)

    async def call(self, type_, data=None, timeout=120):
        """The data of a successful request; CommandFailed otherwise."""
        reply = await self.send(type_, data, timeout)
        if not reply.get("ok"):
            raise CommandFailed(reply)
        return reply.get("data")

    async def wait_for(self, condition, timeout=60, what="condition"):
        """Pumps messages until condition(self) holds."""
        deadline = time.monotonic() + timeout
        while not condition(self):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"timed out waiting for {what}")
            try:
                await self._pump_one(min(remaining, 1.0))
            except asyncio.TimeoutError:
                pass
        return True

    async def wait_event(self, type_, predicate=lambda data: True, timeout=60):
        """The first event of that type (seen from now on or already kept) matching predicate; removed."""
        def found(client):
            return any(t == type_ and predicate(d) for t, d in client.events)
        await self.wait_for(found, timeout, f'event "{type_}"')
        for i, (t, d) in enumerate(self.events):
            if t == type_ and predicate(d):
                del self.events[i]
                return d

    async def wait_state(self, key, predicate, timeout=60):
        """Waits until the state document's section key satisfies predicate; returns the section."""
        await self.wait_for(lambda c: key in c.state and predicate(c.state[key]), timeout, f'state "{key}"')
        return self.state[key]

    async def close(self):
        await self.ws.close()
