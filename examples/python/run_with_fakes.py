#!/usr/bin/python3
"""Runs tap_example.py against a real brevanto-core with the fake platform
tools (tests/fakes) and the fake on-device agent (fake_agent_server): no
device needed. The test command runs it as a ctest case; by hand:

    python3 examples/python/run_with_fakes.py --daemon build/brevanto-core \\
        --fake-agent build/tests/fake_agent_server --fakes tests/fakes

It checks the example's exit status and output, the exact adb calls the
daemon made and the tap line the agent received, and exits 0 when all hold.
"""
import argparse
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SERIAL = "emulator-5554"
PACKAGE = "com.example.app"
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tap_example.py")
START_TIMEOUT_S = 20
EXAMPLE_TIMEOUT_S = 120
STOP_TIMEOUT_S = 30


def android_rules(agent_port):
    """Every adb call the example causes, each answered by an exact rule."""
    def shell(command):
        return ["-s", SERIAL, "shell", command]

    return [
        {"args": ["devices", "-l"],
         "stdout": "List of devices attached\n%s          device product:sdk model:Pixel_7\n" % SERIAL},
        {"args": ["-s", SERIAL, "shell", "getprop", "ro.product.model"], "stdout": "Pixel 7\n"},
        {"args": ["-s", SERIAL, "shell", "getprop", "ro.build.version.release"], "stdout": "14\n"},
        {"args": ["-s", SERIAL, "wait-for-device"]},
        {"args": ["-s", SERIAL, "get-state"], "stdout": "device\n"},
        {"args": shell("getprop sys.boot_completed"), "stdout": "1\n"},
        {"args": shell("cmd package list packages >/dev/null")},
        {"args": shell("pm list packages dev.brevanto.agent"), "stdout": "package:dev.brevanto.agent\n"},
        {"args": shell("nohup am instrument -w -e targetPackage '%s' dev.brevanto.agent/.BrevantoAgent "
                       "> /dev/null 2>&1 &" % PACKAGE)},
        {"args": ["-s", SERIAL, "forward", "tcp:%d" % agent_port, "tcp:18700"]},
    ]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, deadline):
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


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


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--fake-agent", required=True)
    parser.add_argument("--fakes", required=True, help="the folder holding fake_tool.py")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="brevanto-example-")
    processes = []
    failures = []
    try:
        bin_dir = os.path.join(work, "bin")
        home = os.path.join(work, "home")
        os.makedirs(bin_dir)
        os.makedirs(home)
        os.symlink(os.path.join(os.path.abspath(args.fakes), "fake_tool.py"), os.path.join(bin_dir, "adb"))
        which = shutil.which("which")
        if which:
            os.symlink(which, os.path.join(bin_dir, "which"))
        record = os.path.join(work, "agent-lines.txt")
        invocations = os.path.join(work, "invocations.jsonl")

        agent = subprocess.Popen([args.fake_agent, "--port", "0", "--record", record], stdout=subprocess.PIPE)
        processes.append(agent)
        banner = read_line(agent.stdout, time.monotonic() + START_TIMEOUT_S)
        if not banner.startswith("listening on 127.0.0.1:"):
            raise SystemExit("fake agent did not start: %r" % banner)
        agent_port = int(banner.rsplit(":", 1)[1])

        rules = android_rules(agent_port)
        scenario = os.path.join(work, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"rules": rules}, f)

        daemon_port = free_port()
        env = {"PATH": bin_dir, "HOME": home, "TMPDIR": home, "NO_COLOR": "1",
               "BREVANTO_FAKE_SCENARIO": scenario, "BREVANTO_FAKE_LOG": invocations}
        daemon_log = open(os.path.join(work, "daemon.log"), "wb")
        daemon = subprocess.Popen(
            [args.daemon, "--port", str(daemon_port), "--agent-port", str(agent_port), "--platform", "android"],
            env=env, stdout=daemon_log, stderr=subprocess.STDOUT)
        processes.append(daemon)
        if not wait_for_port(daemon_port, daemon, time.monotonic() + START_TIMEOUT_S):
            raise SystemExit("brevanto-core did not start serving")

        run = subprocess.run(
            [sys.executable, EXAMPLE, "--address", "127.0.0.1:%d" % daemon_port, "--package", PACKAGE,
             "--text", "Login"],
            capture_output=True, text=True, timeout=EXAMPLE_TIMEOUT_S)
        sys.stdout.write(run.stdout)
        sys.stderr.write(run.stderr)
        if run.returncode != 0:
            failures.append("the example exited with %d" % run.returncode)
        for expected in ("device: %s (android, Pixel 7, Discovered)" % SERIAL,
                         "StartAgent: request_id=example-start success=True",
                         "Tap: request_id=example-tap success=True error_code='' error_message='' "
                         "screenshot_bytes=0"):
            if expected not in run.stdout:
                failures.append("missing from the example's output: %r" % expected)

        stop(daemon)
        stop(agent)
        with open(record) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        taps = [line for line in lines if line.get("method") == "tap"]
        if [tap.get("params") for tap in taps] != [{"text": "Login", "timeout": 5000}]:
            failures.append("the agent received %r" % lines)
        known = [rule["args"] for rule in rules]
        with open(invocations) as f:
            for entry in (json.loads(line) for line in f if line.strip()):
                if entry["argv"] not in known:
                    failures.append("unexpected %s call: %r" % (entry["tool"], entry["argv"]))
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if not failures:
        print("example ran against brevanto-core with the fake tools and the fake agent: OK")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
