"""Drives the control server with Debian's python3-websockets (a real, independent client).

Usage: interop_client.py PORT TOKEN. Prints "ok <case>" per case; exits 1 at the first failure.
"""
import asyncio
import json
import sys

import websockets

PORT, TOKEN = int(sys.argv[1]), sys.argv[2]
URL = f"ws://127.0.0.1:{PORT}/v1"
HELLO = json.dumps({"op": "hello", "token": TOKEN, "meters": False})


async def connect(hello=HELLO):
    ws = await websockets.connect(URL, compression=None, max_size=None)
    await ws.send(hello)
    welcome = json.loads(await ws.recv())
    assert welcome["op"] == "welcome", welcome
    state = json.loads(await ws.recv())
    assert state["op"] == "state" and state["full"] is True, state
    return ws


async def reply(ws, request):
    await ws.send(request)
    while True:
        message = json.loads(await ws.recv())
        if message["op"] == "res":
            return message


def padded_request(size):
    head = '{"op":"req","id":1,"type":"ping","data":"'
    tail = '"}'
    return head + "x" * (size - len(head) - len(tail)) + tail


async def main():
    ws = await connect()
    print("ok hello")

    # Fragments, ending with an empty continuation frame.
    await ws.send(iter(['{"op":"req",', '"id":"frag",', '"type":"ping"}']))
    while True:
        message = json.loads(await ws.recv())
        if message["op"] == "res":
            break
    assert message["id"] == "frag", message
    print("ok fragmented")

    await asyncio.wait_for(await ws.ping(b"abc"), 5)
    print("ok ping")

    # Idle past several server keep-alive pings: the client answers them and stays connected.
    await asyncio.sleep(1.0)
    assert (await reply(ws, '{"op":"req","id":2,"type":"ping"}'))["id"] == "2"
    print("ok keepalive")

    message = await reply(ws, padded_request(65536))
    assert message["id"] == "1", message
    print("ok 65536")

    await ws.send(padded_request(65537))
    try:
        while True:
            await ws.recv()
    except websockets.ConnectionClosed:
        pass
    print("ok 65537 closes")

    binary = await connect(HELLO.encode())
    await binary.close()
    print("ok binary hello")

    closing = await connect()
    await closing.close()
    assert closing.close_code == 1000, closing.close_code
    assert closing.close_reason == "bye", closing.close_reason
    print("ok close 1000")


try:
    asyncio.run(main())
except Exception as error:  # noqa: BLE001 - report any failure as the test's output
    print("FAILED", type(error).__name__, error)
    sys.exit(1)
