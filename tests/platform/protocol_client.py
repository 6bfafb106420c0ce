#!/usr/bin/python3
"""An independent client of the database server, written from docs/protocol.md alone with
Debian's python3-websockets: signs in with a token, listens, writes, reads, runs a
transaction and checks every answer and event the document promises.

usage: protocol_client.py PORT TOKEN UID
Exits 0 when everything held; prints what did not and exits 1 otherwise.
"""
import asyncio
import json
import sys

import websockets

TIMEOUT = 10


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


class Conn:
    """One connection; frames read but not yet wanted wait in `pending`."""

    def __init__(self, ws, batch=False):
        self.ws = ws
        self.batch = batch
        self.pending = []
        self.next_id = 1

    async def send(self, frame):
        await self.ws.send(json.dumps(frame))

    async def request(self, frame):
        frame = dict(frame)
        frame["id"] = self.next_id
        self.next_id += 1
        await self.send(frame)
        return frame["id"]

    async def take(self, pred, what):
        for i, f in enumerate(self.pending):
            if pred(f):
                return self.pending.pop(i)
        while True:
            try:
                text = await asyncio.wait_for(self.ws.recv(), TIMEOUT)
            except asyncio.TimeoutError:
                raise Failed("no frame for: " + what + "; unclaimed: " + json.dumps(self.pending))
            check(isinstance(text, str), "the server sent a binary frame")
            f = json.loads(text)
            if isinstance(f, list):  # a batch (asked for in the hello): its frames in order
                check(self.batch, "a batch to a connection that did not ask for batches")
                self.pending.extend(f)
                for i, g in enumerate(self.pending):
                    if pred(g):
                        return self.pending.pop(i)
                continue
            if pred(f):
                return f
            self.pending.append(f)

    async def answer(self, rid):
        return await self.take(lambda f: f.get("id") == rid and "ev" not in f, "answer to request %d" % rid)

    async def call(self, frame):
        rid = await self.request(frame)
        a = await self.answer(rid)
        check(a.get("ok") is True, "%s refused: %s" % (frame["op"], json.dumps(a)))
        return a

    async def event(self, lid, ev):
        return await self.take(lambda f: f.get("l") == lid and f.get("ev") == ev, "%s event of listener %d" % (ev, lid))

    async def quiet(self, seconds=0.3):
        """Nothing further arrives (beyond what waits in pending)."""
        try:
            text = await asyncio.wait_for(self.ws.recv(), seconds)
        except asyncio.TimeoutError:
            return
        raise Failed("unexpected frame: " + text)


async def sign_in(port, **hello):
    ws = await websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None)
    c = Conn(ws, hello.get("batch", False))
    frame = {"id": 0, "op": "hello", "v": 1}
    frame.update(hello)
    await c.send(frame)
    w = await c.answer(0)
    check(w.get("ok") is True and w.get("op") == "welcome", "no welcome: " + json.dumps(w))
    check(w.get("v") == 1 and isinstance(w.get("time"), int), "welcome without version or time: " + json.dumps(w))
    return c, w


async def main(port, token, uid):
    # Signed in with the token: the welcome names the token's user.
    a, welcome = await sign_in(port, token=token)
    check(welcome["uid"] == uid, "uid %r, expected %r" % (welcome["uid"], uid))
    check(welcome["admin"] is False, "a token made an admin connection")
    check(welcome.get("expires", 0) > welcome["time"], "no expiry in the welcome")
    check("max_frame_bytes" in welcome.get("limits", {}), "no limits in the welcome")

    # A forged token: signed out, with a note, and no way to claim a uid afterwards.
    # (This one also takes batches: several frames in one message.)
    b, bw = await sign_in(port, token=token[:-2] + ("AA" if token[-2:] != "AA" else "BB"), batch=True)
    check(bw["uid"] == "" and "note" in bw, "a forged token was accepted: " + json.dumps(bw))
    again = await b.request({"op": "hello", "v": 1, "token": token})
    err = await b.answer(again)
    check(err.get("error", {}).get("code") == "invalid_argument", "a second hello was taken: " + json.dumps(err))

    # Listeners: a value listener hears the current value before its answer.
    lv = await a.request({"op": "listen", "path": "py/count", "kind": "value"})
    first = await a.take(lambda f: f.get("l") == lv or f.get("id") == lv, "first frame of the value listener")
    check(first.get("ev") == "value" and first.get("value") is None, "value listener began with " + json.dumps(first))
    check((await a.answer(lv)).get("ok") is True, "value listen refused")
    lc = await a.request({"op": "listen", "path": "py/chat", "kind": "children"})
    check((await a.answer(lc)).get("ok") is True, "children listen refused")

    # Another connection writes; the listener hears it, the placeholder became the server's time.
    await b.call({"op": "set", "path": "py/chat/m1", "value": {"t": "hi", "at": {".sv": "timestamp"}}})
    added = await a.event(lc, "added")
    check(added["key"] == "m1" and added["value"]["t"] == "hi" and added["prev"] == "", "added: " + json.dumps(added))
    check(isinstance(added["value"]["at"], int) and abs(added["value"]["at"] - welcome["time"]) < 60000,
          "timestamp placeholder not resolved: " + json.dumps(added))

    # A multi-path update: one commit, both listeners hear it.
    await a.call({"op": "update", "path": "py", "values": {"chat/m2": "yo", "count": 1}})
    added2 = await a.event(lc, "added")
    check(added2["key"] == "m2" and added2["value"] == "yo" and added2["prev"] == "m1", "added: " + json.dumps(added2))
    v1 = await a.event(lv, "value")
    check(v1["value"] == 1, "value event: " + json.dumps(v1))

    # Changed and removed events.
    await b.call({"op": "set", "path": "py/chat/m2", "value": "yo!"})
    ch = await a.event(lc, "changed")
    check(ch["key"] == "m2" and ch["value"] == "yo!", "changed: " + json.dumps(ch))
    await b.call({"op": "set", "path": "py/chat/m1", "value": None})
    rm = await a.event(lc, "removed")
    check(rm["key"] == "m1" and rm["value"]["t"] == "hi", "removed: " + json.dumps(rm))

    # A transaction based on a stale value is answered with the current one; then it commits.
    t1 = await a.call({"op": "txn", "path": "py/count", "seen": 0, "value": 5})
    check(t1.get("committed") is False and t1.get("changed") is True and t1.get("value") == 1, "stale txn: " + json.dumps(t1))
    t2 = await a.call({"op": "txn", "path": "py/count", "seen": t1["value"], "value": t1["value"] + 1})
    check(t2.get("committed") is True and t2.get("value") == 2, "txn: " + json.dumps(t2))
    check((await a.event(lv, "value"))["value"] == 2, "the committed txn was not heard")

    # Reads, plain and with a query (which also gives the order of the keys).
    g = await a.call({"op": "get", "path": "py/count"})
    check(g["value"] == 2 and "order" not in g, "get: " + json.dumps(g))
    await b.call({"op": "update", "path": "py/scores", "values": {"x": {"s": 3}, "y": {"s": 1}, "z": {"s": 2}}})
    q = await a.call({"op": "get", "path": "py/scores", "q": {"order": "child", "child": "s", "last": 2}})
    check(q["order"] == ["z", "x"] and q["value"] == {"z": {"s": 2}, "x": {"s": 3}}, "query get: " + json.dumps(q))

    # A pipelined burst: every answer arrives, in order, batched or not.
    ids = []
    for i in range(50):
        ids.append(await b.request({"op": "set", "path": "py/burst/%d" % i, "value": i}))
    got = []
    for _ in ids:
        f = await b.take(lambda f: "id" in f and "ev" not in f, "answers of the burst")
        check(f.get("ok") is True, "burst write refused: " + json.dumps(f))
        got.append(f["id"])
    check(got == ids, "answers out of order: %s" % got)

    # After unlisten the listener hears nothing more.
    await a.call({"op": "unlisten", "l": lc})
    await b.call({"op": "set", "path": "py/chat/m3", "value": "late"})
    await a.quiet()
    check(not any(f.get("l") == lc for f in a.pending), "events after unlisten: " + json.dumps(a.pending))

    # Ping; malformed frames are answered without an id and the connection stays open.
    p = await a.call({"op": "ping"})
    check(isinstance(p["time"], int), "ping: " + json.dumps(p))
    await a.ws.send("{not json")
    bad = await a.take(lambda f: "error" in f and "id" not in f, "error for a malformed frame")
    check(bad["error"]["code"] == "invalid_argument", "malformed frame: " + json.dumps(bad))
    u = await a.request({"op": "frobnicate"})
    check((await a.answer(u)).get("error", {}).get("code") == "invalid_argument", "unknown op accepted")
    check((await a.call({"op": "get", "path": "py/chat/m3"}))["value"] == "late", "connection unusable after errors")

    # A first frame that is not hello ends the connection with a closing frame.
    ws = await websockets.connect("ws://127.0.0.1:%d/" % port)
    c = Conn(ws)
    await c.send({"id": 1, "op": "get", "path": "py"})
    closing = await c.take(lambda f: f.get("op") == "closing", "closing frame")
    check(closing["error"]["code"] == "hello_first", "closing: " + json.dumps(closing))
    try:
        await asyncio.wait_for(ws.recv(), TIMEOUT)
        raise Failed("the connection stayed open after closing")
    except websockets.ConnectionClosed as e:
        check(e.code == 1008, "close code %s" % e.code)

    await a.ws.close()
    await b.ws.close()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    try:
        asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3]))
    except Failed as e:
        print("protocol check failed:", e)
        sys.exit(1)
    print("protocol check passed")
