#!/usr/bin/python3
"""Runs tap_example.py against a real brevanto-core on the fake Android device
of examples/fake_device (the fake platform tools and the fake agent with their
ready scenarios): no device needed. The test command runs it as a ctest case;
by hand:

    python3 examples/python/run_with_fakes.py --daemon build/brevanto-core \\
        --fake-agent build/tests/fake_agent_server --fakes tests/fakes

It checks the example's exit status and output, that every adb call the
daemon made was one the scenario expects, and the tap line the agent
received, and exits 0 when all hold.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fake_device"))
from fake_device import PACKAGE, SERIAL, FakeDevice  # noqa: E402

EXAMPLE = os.path.join(HERE, "tap_example.py")
EXAMPLE_TIMEOUT_S = 300


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--fake-agent", required=True)
    parser.add_argument("--fakes", required=True, help="the folder holding fake_tool.py")
    args = parser.parse_args()

    failures = []
    with FakeDevice(args.daemon, args.fake_agent, args.fakes) as device:
        run = subprocess.run(
            [sys.executable, EXAMPLE, "--address", "127.0.0.1:%d" % device.port, "--package", PACKAGE,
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

        device.stop()
        taps = [line for line in device.agent_lines() if line.get("method") == "tap"]
        if [tap.get("params") for tap in taps] != [{"text": "Login", "timeout": 5000}]:
            failures.append("the agent received %r" % taps)
        for call in device.unexpected_calls():
            failures.append("unexpected %s call: %r" % (call["tool"], call["argv"]))

    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if not failures:
        print("example ran against brevanto-core with the fake tools and the fake agent: OK")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
