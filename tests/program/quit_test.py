#!/usr/bin/env python3
"""The program as a user runs it (no display: the in-memory shell), stopped by
signals, against the local test server or a server that never answers.

    quit_test.py OSTREL_DESKTOP OSTREL_TEST_SERVER

Cases:
- a SIGTERM or SIGINT at points of the start, each found by a sign of it (the
  handlers in place, the first log line, the first status line, status.json):
  the program ends as a quit does, with exit status 0; one sent at once after
  exec may also find the program before its handlers, which then ends it
  before it has written anything;
- a SIGTERM in the middle of a long first pass: the program exits within a few
  seconds, status.json says "stopped", the server got a last heartbeat;
- a paused configuration whose server takes connections and never answers:
  a SIGTERM once the start has sent its heartbeat there still ends the
  program within a few seconds;
- a second signal while the quit waits on that silent server ends the program
  at once, with a log line;
- a SIGTERM while the pass waits for a sync of a disk that lets no write
  through (an ext4 on a loop device whose writes the block layer holds back,
  where the machine allows one): the program ends within the engine's stop
  bound, with exit status 0, while that sync is still under way, and its state
  file records none of the files the sync was for; the next start takes it
  from there and sends none of them again.
Each case has its own configuration, runtime and home folders. Every wait is
for a sign, with a bound that only a stuck program reaches; the time limits
count from the signal.
"""
import glob
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

DESKTOP, TEST_SERVER = sys.argv[1], sys.argv[2]
STUCK_S = 60  # a program that shows no sign within this is stuck
failures = []


def wait_until(cond, limit=STUCK_S, step=0.02):
    """True as soon as cond() holds; False when it still fails after `limit` seconds."""
    end = time.monotonic() + limit
    while True:
        if cond():
            return True
        if time.monotonic() > end:
            return False
        if step:
            time.sleep(step)
        else:
            os.sched_yield()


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
    """Takes connections (the kernel completes them), reads them and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.taken = {}  # connection -> what it has sent so far

    def request(self, *parts, limit=STUCK_S):
        """Waits until a request of the program holds every one of `parts` (bytes)."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            ready, _, _ = select.select([self.sock] + list(self.taken), [], [], 0.2)
            for r in ready:
                if r is self.sock:
                    conn, _ = self.sock.accept()
                    self.taken[conn] = b""
                    continue
                data = r.recv(65536)
                self.taken[r] += data
                if all(p in self.taken[r] for p in parts):
                    return True
                if not data:
                    r.close()
                    del self.taken[r]
        return False

    def stop(self):
        for conn in self.taken:
            conn.close()
        self.sock.close()


class Program:
    def __init__(self, root, config, log="program.log"):
        """Started in `root`; a later start there keeps the folders of the one before."""
        self.root = root
        self.config_dir = os.path.join(root, "config")
        os.makedirs(self.config_dir, mode=0o700, exist_ok=True)
        for d in ("run", "home", "xdg-config", "xdg-data"):
            os.makedirs(os.path.join(root, d), mode=0o700, exist_ok=True)
        fd = os.open(os.path.join(self.config_dir, "client.json"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(config, f, indent=2)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(OSTREL_CLIENT_DIR=self.config_dir, XDG_RUNTIME_DIR=os.path.join(root, "run"),
                   HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "xdg-config"),
                   XDG_DATA_HOME=os.path.join(root, "xdg-data"), NO_COLOR="1", OSTREL_LOG="info")
        self.log_path = os.path.join(root, log)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([DESKTOP, "--background"], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def catches(self, sig):
        """Whether the program has its own handler for `sig` (SigCgt in /proc)."""
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("SigCgt:"):
                        return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
        except OSError:
            pass
        return False

    def logged(self, text):
        return text in self.output()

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


def signed_config(server, folder):
    """A configuration signed in to the test server (a new device)."""
    signed = http(server.url + "/_test/sign_in", {"login": "demo", "device_name": "poste-test"})
    info = http(server.url + "/_test/info")
    return signed, base_config(server.url, folder, signed["token"], signed["device_id"], info["instance_id"])


def files_in(path):
    return sorted(os.path.relpath(os.path.join(d, n), path) for d, _, names in os.walk(path) for n in names)


# Points of the start: (name, the sign that the start has reached it, the signal sent then).
# A sign of None sends the signal as soon as the program is executed.
START_POINTS = (
    ("at once after exec", None, signal.SIGTERM),
    ("handlers in place", lambda p: p.catches(signal.SIGTERM), signal.SIGINT),
    ("handlers in place", lambda p: p.catches(signal.SIGTERM), signal.SIGTERM),
    ("first log line", lambda p: p.logged("sans affichage : shell en mémoire"), signal.SIGTERM),
    ("first status line", lambda p: p.logged("Synchronisation…"), signal.SIGINT),
    ("status.json written", lambda p: p.status() is not None, signal.SIGTERM),
)


def signal_during_the_start(root):
    server = TestServer(root)
    try:
        for i, (point, sign, sig) in enumerate(START_POINTS):
            what = "signal %d at %s" % (sig, point)
            case_root = os.path.join(root, "start-%d" % i)
            folder = os.path.join(case_root, "Ostrel")
            os.makedirs(folder)
            _, config = signed_config(server, folder)
            program = Program(case_root, config)
            with open(os.path.join(program.config_dir, "client.json")) as f:
                written = f.read()
            if sign is not None and not wait_until(lambda: sign(program) or program.proc.poll() is not None,
                                                   step=0):
                check(False, "%s: never reached" % what)
            program.signal(sig)
            asked = time.monotonic()
            rc = program.wait(STUCK_S)
            took = time.monotonic() - asked
            out = program.output()
            if sign is None and rc == -sig:
                # Before its handlers the program has done nothing yet.
                with open(os.path.join(program.config_dir, "client.json")) as f:
                    kept = f.read()
                check(kept == written and files_in(program.config_dir) == ["client.json"],
                      "%s: the configuration folder changed: %s" % (what, files_in(program.config_dir)))
                left = [d for d in ("Ostrel", "run", "home", "xdg-config", "xdg-data")
                        if files_in(os.path.join(case_root, d))]
                check(not left and out == "", "%s: something was written: %s %r" % (what, left, out[:200]))
                print("  %s: ended before its handlers" % what, flush=True)
                continue
            check(rc == 0, "%s: exit status %r" % (what, rc))
            check(took < 6, "%s: took %.1f s" % (what, took))
            check("signal %d reçu : arrêt" % sig in out, "%s: no log line of the signal" % what)
            try:
                with open(os.path.join(program.config_dir, "client.json")) as f:
                    json.load(f)
            except (OSError, ValueError) as e:
                check(False, "%s: client.json unreadable after the quit: %s" % (what, e))
            if failures:
                print(out[-4000:])
                return
    finally:
        server.stop()


def stop_during_a_long_first_pass(root):
    server = TestServer(root)
    try:
        for i in range(600):
            http(server.url + "/_test/files", {"login": "demo", "path": "f%04d.txt" % i, "content": "contenu %d\n" % i})
        http(server.url + "/_test/faults", {"method": "GET", "path": "/api/files/*", "times": -1, "delay_ms": 100})
        folder = os.path.join(root, "Ostrel")
        os.makedirs(folder)
        signed, config = signed_config(server, folder)
        program = Program(root, config)
        check(wait_until(lambda: len([n for n in os.listdir(folder) if not n.startswith(".")]) >= 3),
              "stop during a pass: no download came in")
        program.signal(signal.SIGTERM)
        asked = time.monotonic()
        rc = program.wait(STUCK_S)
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
        check(silent.request(b"POST /api/devices/heartbeat", b'"state":"paused"'),
              "paused quit: the start sent no heartbeat")
        program.signal(signal.SIGTERM)
        asked = time.monotonic()
        rc = program.wait(STUCK_S)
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
        check(silent.request(b"GET /api/tree"), "second signal: the first pass asked for no listing")
        program.signal(signal.SIGTERM)
        # The quit waits on its last heartbeat, sent to the silent server.
        check(silent.request(b"POST /api/devices/heartbeat", b'"state":"stopped"'),
              "second signal: the quit sent no last heartbeat")
        program.signal(signal.SIGINT)
        again = time.monotonic()
        rc = program.wait(STUCK_S)
        took = time.monotonic() - again
        out = program.output()
        check(rc == 128 + signal.SIGINT, "second signal: exit status %r" % rc)
        check(took < 2, "second signal: took %.1f s" % took)
        check("pendant l'arrêt : sortie immédiate" in out, "second signal: no log line")
        check("arrêt propre signalé au serveur" not in out, "second signal: the quit ran to its end")
    finally:
        silent.stop()


class HeldDisk:
    """An ext4 file system in an image file, mounted through a loop device whose
    writes the block layer lets through at a few bytes a second: a sync of that
    file system waits in the kernel until let_through(). Needs root, loop devices
    and the blkio throttle; make() is False where the machine has none of them."""

    KNOB = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device"

    def __init__(self, root):
        self.image = os.path.join(root, "disk.img")
        self.at = os.path.join(root, "disk")
        self.device = None
        self.mounted = False

    def make(self):
        if os.geteuid() != 0 or not os.path.exists(self.KNOB):
            return False
        os.makedirs(self.at)
        with open(self.image, "wb") as f:
            f.truncate(64 << 20)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if subprocess.call(["mkfs.ext4", "-q", "-F", self.image], **quiet) != 0:
            return False
        # noatime: reading a file never waits for the held journal.
        if subprocess.call(["mount", "-o", "loop,noatime", self.image, self.at], **quiet) != 0:
            return False
        self.mounted = True
        rdev = os.stat(self.at).st_dev
        self.device = "%d:%d" % (os.major(rdev), os.minor(rdev))
        return True

    def hold(self):
        with open(self.KNOB, "w") as f:
            f.write("%s 16\n" % self.device)

    def let_through(self):
        if self.device:
            with open(self.KNOB, "w") as f:
                f.write("%s 0\n" % self.device)

    def remove(self):
        self.let_through()
        if self.mounted:
            subprocess.call(["umount", self.at])


def waiting_on_disk(pid):
    """The tasks of the process `pid` and of its children that sleep in the kernel
    uninterruptibly (state D), as (pid, tid)."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/task/[0-9]*/stat"):
        try:
            with open(stat) as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        owner = int(stat.split("/")[2])
        if fields[0] == "D" and (owner == pid or int(fields[1]) == pid):
            found.append((owner, int(stat.split("/")[4])))
    return found


def in_state_d(task):
    try:
        with open("/proc/%d/task/%d/stat" % task) as f:
            text = f.read()
    except OSError:
        return False
    return text[text.rindex(")") + 2:].split()[0] == "D"


def quit_while_the_disk_holds_a_sync(root):
    disk = HeldDisk(root)
    server = None
    try:
        if not disk.make():
            print("  skipped: no loop device with a write throttle here (root, loop devices, blkio needed)",
                  flush=True)
            return
        server = TestServer(root)
        folder = os.path.join(disk.at, "Ostrel")
        os.makedirs(folder)
        _, config = signed_config(server, folder)
        program = Program(root, config)
        check(wait_until(lambda: (program.status() or {}).get("state") == "up_to_date"),
              "held sync: the first pass never ended")
        disk.hold()
        # Another program writes there without flushing; then the user adds 20 files.
        with open(os.path.join(disk.at, "autre.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))
        names = ["n%02d.txt" % i for i in range(20)]
        for name in names:
            with open(os.path.join(folder, name), "w") as f:
                f.write("nouveau %s\n" % name)

        def uploaded():
            listed = http(server.url + "/_test/entries?" + urllib.parse.urlencode({"login": "demo"}))
            return {e["path"].strip("/") for e in listed} >= set(names)

        check(wait_until(uploaded), "held sync: the 20 files never reached the server")
        check(wait_until(lambda: waiting_on_disk(program.proc.pid)), "held sync: nothing waits for the disk")
        held = waiting_on_disk(program.proc.pid)
        if failures:
            return
        program.signal(signal.SIGTERM)
        asked = time.monotonic()
        ended = wait_until(lambda: program.proc.poll() is not None)
        took = time.monotonic() - asked
        still_held = [t for t in held if in_state_d(t)]
        if not ended:
            # A process with a task asleep on the disk cannot even be killed before the disk lets it go.
            disk.let_through()
            program.proc.kill()
            program.proc.wait()
        rc = program.proc.returncode
        out = program.output()
        check(ended and rc == 0, "held sync: exit status %r" % (rc if ended else "none: still running"))
        check(took < 10, "held sync: the quit took %.1f s" % took)
        check(still_held, "held sync: the sync was over when the program ended, the case shows nothing")
        check("arrêt propre signalé au serveur" in out, "held sync: no clean-stop line")
        check("arrêt sans attendre le disque" in out, "held sync: no line of the save given up")
        states = glob.glob(os.path.join(program.config_dir, "state-*.json"))
        recorded = set()
        for path in states:
            with open(path) as f:
                recorded |= set(json.load(f).get("files", {}))
        check(not recorded & set(names), "held sync: the state records files not flushed: %s" %
              sorted(recorded & set(names)))
        disk.let_through()
        check(wait_until(lambda: not any(in_state_d(t) for t in held)), "held sync: the sync never ended")

        # The next start finds those files the same on both sides: it records them and sends nothing.
        http(server.url + "/_test/requests/clear", {})
        again = Program(root, config, log="again.log")
        check(wait_until(lambda: (again.status() or {}).get("state") == "up_to_date"),
              "held sync: the next start never ended its pass")
        sent = [r["path"] for r in http(server.url + "/_test/requests") if r["method"] == "PUT"]
        check(not sent, "held sync: the next start sent again: %s" % sent)
        recorded = set()
        for path in glob.glob(os.path.join(program.config_dir, "state-*.json")):
            with open(path) as f:
                recorded |= set(json.load(f).get("files", {}))
        check(set(names) <= recorded, "held sync: the next start did not record the files")
        again.signal(signal.SIGTERM)
        check(again.wait(STUCK_S) == 0, "held sync: the next start did not quit")
    finally:
        disk.remove()
        if server:
            server.stop()


for case in (signal_during_the_start, stop_during_a_long_first_pass, quit_while_paused_against_a_silent_server,
             second_signal_during_a_stuck_quit, quit_while_the_disk_holds_a_sync):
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
