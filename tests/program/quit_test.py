#!/usr/bin/env python3
"""The program as a user runs it (no display: the in-memory shell), stopped by
signals, against the local test server or a server that never answers.

    quit_test.py OSTREL_DESKTOP OSTREL_TEST_SERVER

Cases:
- a SIGTERM in the middle of a long first pass: the program exits within a few
  seconds, status.json says "stopped", the server got a last heartbeat;
- a paused configuration whose server takes connections and never answers:
  a SIGTERM soon after the start still ends the program within a few seconds;
- a second signal while the quit waits on that silent server ends the program
  at once, with a log line.
Each case has its own configuration, runtime and home folders.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

DESKTOP, TEST_SERVER = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("ÉCHEC :", what, flush=True)


def http(url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=20) as r:
        text = r.read().decode()
        return json.loads(text) if text else None


class TestServer:
    def __init__(self, root):
        self.log = open(os.path.join(root, "server.log"), "w+")
        data = os.path.join(root, "server-data")
        os.makedirs(data)
        self.proc = subprocess.Popen([TEST_SERVER, "--port", "0", "--data", data, "--user", "demo:demo"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.url = None
        for _ in range(200):
            self.log.seek(0)
            for line in self.log.read().splitlines():
                if line.startswith("listening on "):
                    self.url = line[len("listening on "):]
            if self.url:
                break
            time.sleep(0.05)
        assert self.url, "the test server did not start"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class SilentServer:
    """Takes connections (the kernel completes them) and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def stop(self):
        self.sock.close()


class Program:
    def __init__(self, root, config):
        self.root = root
        self.config_dir = os.path.join(root, "config")
        os.makedirs(self.config_dir, mode=0o700)
        for d in ("run", "home", "xdg-config", "xdg-data"):
            os.makedirs(os.path.join(root, d), mode=0o700)
        fd = os.open(os.path.join(self.config_dir, "client.json"), os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(config, f, indent=2)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(OSTREL_CLIENT_DIR=self.config_dir, XDG_RUNTIME_DIR=os.path.join(root, "run"),
                   HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "xdg-config"),
                   XDG_DATA_HOME=os.path.join(root, "xdg-data"), NO_COLOR="1", OSTREL_LOG="info")
        self.log_path = os.path.join(root, "program.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([DESKTOP, "--background"], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, limit):
        """The exit status, or None when the program is still running after `limit` seconds (then killed)."""
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def status(self):
        try:
            with open(os.path.join(self.config_dir, "status.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None


def base_config(server, folder, token="t0k", device_id="dev-1", instance_id="inst"):
    return {"server": server, "login": "demo", "token": token, "device_id": device_id,
            "instance_id": instance_id, "device_name": "poste-test",
            "folders": [{"local": folder, "remote": "", "unsynced": []}],
            "full_interval_secs": 300, "paused_since": None}


def stop_during_a_long_first_pass(root):
    server = TestServer(root)
    try:
        signed = http(server.url + "/_test/sign_in", {"login": "demo", "device_name": "poste-test"})
        info = http(server.url + "/_test/info")
        for i in range(600):
            http(server.url + "/_test/files", {"login": "demo", "path": "f%04d.txt" % i, "content": "contenu %d\n" % i})
        http(server.url + "/_test/faults", {"method": "GET", "path": "/api/files/*", "times": -1, "delay_ms": 100})
        folder = os.path.join(root, "Ostrel")
        os.makedirs(folder)
        program = Program(root, base_config(server.url, folder, signed["token"], signed["device_id"],
                                            info["instance_id"]))
        for _ in range(600):
            if len([n for n in os.listdir(folder) if not n.startswith(".")]) >= 3:
                break
            time.sleep(0.05)
        program.signal(signal.SIGTERM)
        asked = time.monotonic()
        rc = program.wait(30)
        took = time.monotonic() - asked
        check(rc == 0, "stop during a pass: exit status %r" % rc)
        check(took < 8, "stop during a pass: took %.1f s" % took)
        status = program.status()
        check(status is not None and status.get("state") == "stopped", "stop during a pass: status.json %r" %
              (status and status.get("state")))
        devices = http(server.url + "/_test/devices")
        beats = [b for d in devices if d["id"] == signed["device_id"] for b in d["heartbeats"]]
        check(beats and json.loads(beats[-1])["state"] == "stopped", "stop during a pass: last heartbeat %r" %
              (beats[-1] if beats else None))
        check("arrêt propre signalé au serveur" in program.output(), "stop during a pass: no clean-stop line")
        done = len([n for n in os.listdir(folder) if not n.startswith(".")])
        check(done < 600, "stop during a pass: the pass was not cut (%d files)" % done)
    finally:
        server.stop()


def quit_while_paused_against_a_silent_server(root):
    silent = SilentServer()
    try:
        folder = os.path.join(root, "Ostrel")
        os.makedirs(folder)
        config = base_config(silent.url, folder)
        config["paused_since"] = 1700000000
        program = Program(root, config)
        time.sleep(1.5)  # the start is at its heartbeat by now
        program.signal(signal.SIGTERM)
        asked = time.monotonic()
        rc = program.wait(60)
        took = time.monotonic() - asked
        check(rc == 0, "paused quit: exit status %r" % rc)
        check(took < 6, "paused quit: took %.1f s" % took)
    finally:
        silent.stop()


def second_signal_during_a_stuck_quit(root):
    silent = SilentServer()
    try:
        folder = os.path.join(root, "Ostrel")
        os.makedirs(folder)
        program = Program(root, base_config(silent.url, folder))
        time.sleep(1.5)  # the first pass waits for the listing
        program.signal(signal.SIGTERM)
        time.sleep(0.5)  # the quit now waits for its last heartbeat (3 s)
        program.signal(signal.SIGINT)
        again = time.monotonic()
        rc = program.wait(60)
        took = time.monotonic() - again
        out = program.output()
        check(rc == 128 + signal.SIGINT, "second signal: exit status %r" % rc)
        check(took < 2, "second signal: took %.1f s" % took)
        check("pendant l'arrêt : sortie immédiate" in out, "second signal: no log line")
        check("arrêt propre signalé au serveur" not in out, "second signal: the quit ran to its end")
    finally:
        silent.stop()


for case in (stop_during_a_long_first_pass, quit_while_paused_against_a_silent_server,
             second_signal_during_a_stuck_quit):
    with tempfile.TemporaryDirectory(prefix="ostrel-quit-") as root:
        print("—", case.__name__, flush=True)
        case(root)
        if failures:
            for name in ("program.log",):
                path = os.path.join(root, name)
                if os.path.exists(path):
                    print(open(path).read()[-4000:])
            break

sys.exit(1 if failures else 0)
