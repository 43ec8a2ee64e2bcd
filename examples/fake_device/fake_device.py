#!/usr/bin/python3
"""Runs brevanto-core against a fake Android device, so that every RPC can be
tried without one: the fake platform tools (tests/fakes/fake_tool.py, as
`adb`) answer from android_scenario.json, a rooted Android 14 emulator
"emulator-5554" with the agent installed, and the fake agent
(build/tests/fake_agent_server) answers from agent_scenario.json, a login
screen. A call that neither scenario expects fails and names itself.

    python3 examples/fake_device/fake_device.py [--port 50051]

The daemon then serves on 127.0.0.1:PORT until Ctrl+C; the script prints
where its log, the fakes' call log and the capture CA are, and leaves them
there after the stop. The daemon has a private HOME, so its CA is not the one
in ~/.brevanto. Start with ListDevices, SetDevice (emulator-5554) and
StartAgent (target_package com.example.app); StartNetworkCapture answers a
proxy port that curl can use: curl -x http://127.0.0.1:PROXY_PORT
http://example.com/. SSL_CERT_FILE and SSL_CERT_DIR reach the daemon, so that
it can trust a local HTTPS origin.

With --check it runs that session itself (capture through curl included),
stops the daemon and exits 0 when everything went as expected: the test
command runs it so, which keeps both scenarios true. --check needs grpcio:
run by a python3 without it (a pyenv one, say), the script runs itself again
with Debian's /usr/bin/python3 (python3-grpcio). Other scripts import
FakeDevice to run a client against the same fakes.
"""
import argparse
import http.server
import importlib.util
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
ANDROID_SCENARIO = os.path.join(HERE, "android_scenario.json")
AGENT_SCENARIO = os.path.join(HERE, "agent_scenario.json")
SERIAL = "emulator-5554"
PACKAGE = "com.example.app"
START_TIMEOUT_S = 60
STOP_TIMEOUT_S = 60
CALL_TIMEOUT_S = 120
# Interpreters that may have grpcio when the one running this has not:
# Debian's (python3-grpcio), then Homebrew's.
GRPC_PYTHONS = ("/usr/bin/python3", "/opt/homebrew/bin/python3", "/usr/local/bin/python3")
# Set on the run that a python3 without grpcio started, so that it never loops.
RERUN_MARK = "BREVANTO_FAKE_DEVICE_RERUN"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_line(pipe, deadline):
    line = b""
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(pipe.fileno(), 1)
        if not chunk:
            break
        line += chunk
    return line.decode("utf-8", "replace").strip()


def load_fake_tool(fakes):
    """The fake tool's own rule matcher, to tell which calls a scenario expected."""
    spec = importlib.util.spec_from_file_location("fake_tool", os.path.join(fakes, "fake_tool.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def has_grpc(python):
    try:
        return subprocess.run([python, "-c", "import grpc"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=CALL_TIMEOUT_S).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def ensure_grpc():
    """Runs the script again under an interpreter that has grpcio when this
    one lacks it; returns only when grpc can be imported here."""
    try:
        import grpc  # noqa: F401  python3-grpcio
        return
    except ImportError:
        pass
    if not os.environ.get(RERUN_MARK):
        for python in GRPC_PYTHONS:
            if os.access(python, os.X_OK) and has_grpc(python):
                print("%s has no grpc module: running again with %s" % (sys.executable, python), file=sys.stderr,
                      flush=True)
                os.environ[RERUN_MARK] = "1"
                os.execv(python, [python, os.path.abspath(__file__)] + sys.argv[1:])
    sys.exit("%s has no grpc module: install python3-grpcio (apt-get install python3-grpcio) and run this with "
             "/usr/bin/python3" % sys.executable)


class FakeDevice:
    """The daemon, the fake agent and the fake tools, each in a private folder;
    stop() ends them. Leaving the `with` block also removes the folder, unless
    `keep` is set: then the logs stay for reading after the stop."""

    def __init__(self, daemon, fake_agent, fakes, port=None, android=ANDROID_SCENARIO, agent=AGENT_SCENARIO,
                 keep=False):
        self.fakes = os.path.abspath(fakes)
        self.android = android
        self.keep = keep
        self.work = tempfile.mkdtemp(prefix="brevanto-fake-device-")
        self.invocations = os.path.join(self.work, "invocations.jsonl")
        self.daemon_log = os.path.join(self.work, "daemon.log")
        self.agent_record = os.path.join(self.work, "agent-lines.txt")
        # The daemon's HOME is private: the first StartNetworkCapture makes the CA here,
        # and the daemon keeps its journal of device changes beside it.
        self.ca_path = os.path.join(self.work, "home", ".brevanto", "ca.pem")
        self.journal_dir = os.path.join(self.work, "home", ".brevanto", "journal")
        self.scenario = os.path.join(self.work, "android_scenario.json")
        self.daemon = self.agent = None
        self.daemon_status = None
        try:
            self._start(daemon, fake_agent, port, agent)
        except BaseException:
            self.stop()
            raise

    def _start(self, daemon, fake_agent, port, agent):
        bin_dir = os.path.join(self.work, "bin")
        home = os.path.join(self.work, "home")
        os.makedirs(bin_dir)
        os.makedirs(home)
        os.symlink(os.path.join(self.fakes, "fake_tool.py"), os.path.join(bin_dir, "adb"))
        which = shutil.which("which")
        if which:
            os.symlink(which, os.path.join(bin_dir, "which"))
        # The fake keeps its counters beside the scenario: a private copy.
        scenario = self.scenario
        shutil.copy(self.android, scenario)

        # Each child in a process group of its own: a terminal's Ctrl+C reaches
        # only this script, which then stops each of them with one signal (a
        # second one would make the daemon end every call in progress).
        self.agent = subprocess.Popen([fake_agent, "--port", "0", "--scenario", agent, "--record", self.agent_record],
                                      stdout=subprocess.PIPE, start_new_session=True)
        banner = read_line(self.agent.stdout, time.monotonic() + START_TIMEOUT_S)
        if not banner.startswith("listening on 127.0.0.1:"):
            raise RuntimeError("the fake agent did not start: %r" % banner)
        self.agent_port = int(banner.rsplit(":", 1)[1])

        self.port = port or free_port()
        # The fake device is this run's alone: reached through an adb server
        # of its own (the fake adb never asks one), so that its hold is apart
        # from a real emulator-5554's.
        env = {"PATH": bin_dir, "HOME": home, "TMPDIR": home, "NO_COLOR": "1",
               "ADB_SERVER_SOCKET": "localfilesystem:" + os.path.join(self.work, "adb-server"),
               "BREVANTO_FAKE_SCENARIO": scenario, "BREVANTO_FAKE_LOG": self.invocations}
        # The roots the daemon verifies origins with, for a local HTTPS origin.
        for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            if name in os.environ:
                env[name] = os.environ[name]
        with open(self.daemon_log, "wb") as log:
            self.daemon = subprocess.Popen(
                [daemon, "--port", str(self.port), "--agent-port", str(self.agent_port), "--platform", "android"],
                env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline and self.daemon.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("brevanto-core did not start serving:\n" + self.log())

    def log(self):
        with open(self.daemon_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def calls(self):
        if not os.path.exists(self.invocations):
            return []
        with open(self.invocations) as f:
            return [json.loads(line) for line in f if line.strip()]

    def unexpected_calls(self):
        """The fake tools' calls that no rule of the Android scenario matched."""
        fake_tool = load_fake_tool(self.fakes)
        with open(self.android) as f:
            rules = json.load(f)["rules"]
        return [call for call in self.calls()
                if not any(fake_tool.matches(rule, call["tool"], call["argv"]) for rule in rules)]

    def _state(self):
        counters = os.path.join(self.scenario + ".state", "counters.json")
        if not os.path.exists(counters):
            return {}
        with open(counters) as f:
            text = f.read()
        return json.loads(text) if text.strip() else {}

    def marks(self):
        """The fake device's state: what the daemon changed on it and has not undone."""
        return self._state().get("marks", [])

    def nat_rules(self):
        """The device's nat table: its chains and rules as `iptables -S` prints them."""
        return self._state().get("lists", {}).get("nat", [])

    def journals(self):
        """The daemon's journals of device changes not yet undone."""
        if not os.path.isdir(self.journal_dir):
            return []
        return sorted(name for name in os.listdir(self.journal_dir) if name.endswith(".journal"))

    def agent_lines(self):
        """What the fake agent read (written when it stops)."""
        with open(self.agent_record) as f:
            return [json.loads(line) for line in f if line.strip()]

    @staticmethod
    def _terminate(process):
        """SIGTERM, SIGKILL when that is not enough; the exit status."""
        if process is None:
            return None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def stop_daemon(self):
        """SIGTERM, then the daemon's exit status."""
        self.daemon_status = self._terminate(self.daemon)
        return self.daemon_status

    def stop_agent(self):
        self._terminate(self.agent)

    def stop(self):
        self.stop_daemon()
        self.stop_agent()

    def remove(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.keep:
            self.stop()
        else:
            self.remove()


def load_stubs(out_dir):
    """brevanto_pb2 and brevanto_pb2_grpc, compiled from the schema (as tap_example.py does)."""
    sys.path.insert(0, os.path.join(ROOT, "examples", "python"))
    import tap_example
    return tap_example.generate_stubs(out_dir)


class Origin:
    """A local web server for curl to reach through the capture proxy."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = ("origin saw " + self.path).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def check(device):
    """A session as a user would start one; the list of what went wrong."""
    import grpc  # python3-grpcio, which ensure_grpc() made sure of

    failures = []

    def expect(condition, text):
        if not condition:
            failures.append(text)

    with tempfile.TemporaryDirectory(prefix="brevanto-stubs-") as stub_dir:
        pb, pb_grpc = load_stubs(stub_dir)
        with grpc.insecure_channel("127.0.0.1:%d" % device.port) as channel:
            stub = pb_grpc.BrevantoServiceStub(channel)
            listed = stub.ListDevices(pb.ListDevicesRequest(), timeout=CALL_TIMEOUT_S)
            expect([(d.serial, d.platform, d.model) for d in listed.devices] == [(SERIAL, "android", "Pixel 7")],
                   "ListDevices answered %s" % listed)
            selected = stub.SetDevice(pb.SetDeviceRequest(serial=SERIAL), timeout=CALL_TIMEOUT_S)
            expect(selected.success, "SetDevice: %s" % selected)
            started = stub.StartAgent(pb.StartAgentRequest(target_package=PACKAGE), timeout=CALL_TIMEOUT_S)
            expect(started.success, "StartAgent: %s" % started)
            tapped = stub.Tap(pb.TapRequest(selector=pb.Selector(text="Login"), timeout_ms=5000), timeout=CALL_TIMEOUT_S)
            expect(tapped.success, "Tap: %s" % tapped)
            found = stub.FindElement(pb.FindElementRequest(selector=pb.Selector(text="Login")), timeout=CALL_TIMEOUT_S)
            expect(found.element.resource_id == "com.example.app:id/login", "FindElement: %s" % found)
            tree = stub.GetUiHierarchy(pb.UiHierarchyRequest(), timeout=CALL_TIMEOUT_S)
            expect('text="Login"' in tree.hierarchy, "GetUiHierarchy: %s" % tree)
            shot = stub.TakeScreenshot(pb.ScreenshotRequest(), timeout=CALL_TIMEOUT_S)
            expect(shot.success and shot.data.startswith(b"\x89PNG"), "TakeScreenshot: success=%s" % shot.success)

            capture = stub.StartNetworkCapture(pb.StartNetworkCaptureRequest(), timeout=CALL_TIMEOUT_S)
            expect(capture.success and capture.proxy_port > 0, "StartNetworkCapture: %s" % capture)
            expect(os.path.isfile(device.ca_path), "no capture CA at %s" % device.ca_path)
            origin = Origin()
            try:
                url = "http://127.0.0.1:%d/hello" % origin.port
                curl = subprocess.run(["curl", "-sS", "--max-time", "60", "-x", "http://127.0.0.1:%d" % capture.proxy_port,
                                       url], capture_output=True, text=True, timeout=CALL_TIMEOUT_S,
                                      env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
                expect(curl.stdout == "origin saw /hello", "curl through the proxy: %r %r" % (curl.stdout, curl.stderr))
            finally:
                origin.close()
            stopped = stub.StopNetworkCapture(pb.StopNetworkCaptureRequest(), timeout=CALL_TIMEOUT_S)
            expect([(e.method, e.url, e.status_code) for e in stopped.entries] == [("GET", url, 200)],
                   "StopNetworkCapture: %s" % stopped)
            expect(stopped.revert_error == "", "StopNetworkCapture left the redirect: %s" % stopped.revert_error)

    status = device.stop_daemon()
    expect(status == 0, "the daemon exited with %s" % status)
    expect("Brevanto daemon shut down cleanly" in device.log(), "no clean shutdown in the daemon's log")
    # What the device holds, not what the daemon says: every change undone.
    expect(device.marks() == [], "the fake device still holds %s" % device.marks())
    expect(device.nat_rules() == [], "the fake device's nat table still holds %s" % device.nat_rules())
    expect(device.journals() == [], "the daemon left the journals %s" % device.journals())
    for call in device.unexpected_calls():
        failures.append("the Android scenario did not expect %s %s" % (call["tool"], " ".join(call["argv"])))
    device.stop_agent()
    taps = [line for line in device.agent_lines() if line.get("method") == "tap"]
    expect([tap.get("params") for tap in taps] == [{"text": "Login", "timeout": 5000}],
           "the fake agent read %r" % taps)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=50051, help="the daemon's port (0: a free one)")
    parser.add_argument("--daemon", default=os.path.join(ROOT, "build", "brevanto-core"))
    parser.add_argument("--fake-agent", default=os.path.join(ROOT, "build", "tests", "fake_agent_server"))
    parser.add_argument("--fakes", default=os.path.join(ROOT, "tests", "fakes"), help="the folder of fake_tool.py")
    parser.add_argument("--check", action="store_true", help="run a session against it, then stop")
    args = parser.parse_args()
    for path in (args.daemon, args.fake_agent):
        if not os.access(path, os.X_OK):
            sys.exit("%s is missing: build it first (scripts/build.sh)" % path)

    if args.check:
        ensure_grpc()
        with FakeDevice(args.daemon, args.fake_agent, args.fakes, port=args.port or None) as device:
            failures = check(device)
            for failure in failures:
                print("FAIL: " + failure, file=sys.stderr)
            if failures:
                device.keep = True
                sys.stderr.write("--- daemon log ---\n" + device.log())
                print("The daemon's log and the fake's call log stay in %s" % device.work, file=sys.stderr)
                return 1
            print("fake Android device: ListDevices, SetDevice, StartAgent, Tap, FindElement, GetUiHierarchy, "
                  "TakeScreenshot and capture through curl OK")
            return 0

    stop = threading.Event()
    # SIGHUP too: the children are in groups of their own, so a closed
    # terminal reaches only this script.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    with FakeDevice(args.daemon, args.fake_agent, args.fakes, port=args.port or None, keep=True) as device:
        print("brevanto-core serves on 127.0.0.1:%d with a fake Android device, %s, and the fake agent on port %d."
              % (device.port, SERIAL, device.agent_port))
        print("Daemon log: %s\nFake tool calls: %s" % (device.daemon_log, device.invocations))
        print("Capture CA (made by the first StartNetworkCapture; the daemon's HOME is private): %s" % device.ca_path)
        print("Ctrl+C stops both.", flush=True)
        while not stop.is_set() and device.daemon.poll() is None:
            stop.wait(0.5)
        status = device.stop_daemon()
        print("brevanto-core exited with status %s" % status)
    print("The daemon's log and the fake's call log stay in %s" % device.work, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
