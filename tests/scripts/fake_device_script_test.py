"""examples/fake_device/fake_device.py as a user runs it: stopped by Ctrl+C
from a terminal (SIGINT to the whole foreground group), and run by a python3
that has no grpc module (a pyenv or venv one).

    fake_device_script_test.py DAEMON FAKE_AGENT FAKES
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from script_fixture import report

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "examples", "fake_device", "fake_device.py")
DEADLINE_S = 240


def python_without_grpc(folder):
    """This interpreter as a virtual environment without the system's site
    packages sees it: no python3-grpcio."""
    real = os.path.realpath(sys.executable)
    os.makedirs(os.path.join(folder, "bin"))
    with open(os.path.join(folder, "pyvenv.cfg"), "w") as f:
        f.write("home = %s\ninclude-system-site-packages = false\n" % os.path.dirname(real))
    python = os.path.join(folder, "bin", "python3")
    os.symlink(real, python)
    return python


def read_lines_until(pipe, last, deadline):
    """The lines the script printed, up to and with the one that starts with `last`."""
    lines, pending = [], b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(pipe.fileno(), 4096)
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            lines.append(line.decode("utf-8", "replace"))
            if lines[-1].startswith(last):
                return lines
    return lines


def value_after(lines, prefix):
    for line in lines:
        if line.startswith(prefix):
            return line[len(prefix):].strip()
    return None


def list_devices(port):
    """ListDevices with an empty request, its reply as raw bytes: no stubs needed."""
    import grpc  # python3-grpcio; this test runs under Debian's python3

    with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
        call = channel.unary_unary("/brevanto.BrevantoService/ListDevices")
        return call(b"", timeout=120)


def ctrl_c_stops_the_daemon_with_one_signal_and_keeps_the_logs(tools, failures):
    with tempfile.TemporaryFile() as errors:
        # A session of its own, like a terminal's foreground job: Ctrl+C is
        # SIGINT to that whole group.
        script = subprocess.Popen([sys.executable, SCRIPT, "--port", "0"] + tools, stdout=subprocess.PIPE,
                                  stderr=errors, start_new_session=True)
        kept = None
        try:
            lines = read_lines_until(script.stdout, "Ctrl+C", time.monotonic() + DEADLINE_S)
            daemon_log = value_after(lines, "Daemon log:")
            calls_log = value_after(lines, "Fake tool calls:")
            ca = next((line.rsplit(": ", 1)[1] for line in lines if line.startswith("Capture CA")), None)
            serving = value_after(lines, "brevanto-core serves on 127.0.0.1:")
            if not (daemon_log and calls_log and ca and serving):
                errors.seek(0)
                failures.append("the script printed %r, stderr %r" % (lines, errors.read()))
                return
            kept = os.path.dirname(daemon_log)
            if not ca.startswith(kept + os.sep):
                failures.append("the CA path %s is not in the script's folder %s" % (ca, kept))
            if b"emulator-5554" not in list_devices(int(serving.split()[0])):
                failures.append("ListDevices did not list the fake device")

            os.killpg(script.pid, signal.SIGINT)
            script.wait(timeout=DEADLINE_S)
            rest = read_lines_until(script.stdout, "The daemon's log", time.monotonic() + DEADLINE_S)
            if script.returncode != 0:
                failures.append("the script exited with %s" % script.returncode)
            if value_after(rest, "The daemon's log and the fake's call log stay in") != kept:
                failures.append("the script's last lines %r do not name %s" % (rest, kept))
            for path in (daemon_log, calls_log):
                if not os.path.isfile(path):
                    failures.append("%s is gone after the stop" % path)
            if os.path.isfile(daemon_log):
                with open(daemon_log, encoding="utf-8", errors="replace") as f:
                    log = f.read()
                # "Received Ctrl+C, shutting down", "Received SIGTERM again, ending every open call", ...
                received = [line.split("brevanto_core: ", 1)[1] for line in log.splitlines()
                            if "brevanto_core: Received " in line]
                if received != ["Received SIGTERM, shutting down"]:
                    failures.append("the daemon received %r, not the script's one SIGTERM" % received)
                if "Brevanto daemon shut down cleanly" not in log:
                    failures.append("no clean shutdown in the daemon's log")
        finally:
            if script.poll() is None:
                os.killpg(script.pid, signal.SIGKILL)
                script.wait()
            if kept:
                shutil.rmtree(kept, ignore_errors=True)


def check_runs_again_under_a_python3_with_grpc(tools, failures):
    with tempfile.TemporaryDirectory(prefix="python-without-grpc-") as folder:
        python = python_without_grpc(folder)
        if subprocess.run([python, "-c", "import grpc"], capture_output=True).returncode == 0:
            failures.append("%s imports grpc: the test cannot show anything" % python)
            return
        run = subprocess.run([python, SCRIPT, "--check", "--port", "0"] + tools, capture_output=True, text=True,
                             timeout=DEADLINE_S * 2)
        if run.returncode != 0 or "running again with" not in run.stderr:
            failures.append("--check under %s exited with %d:\n%s%s" % (python, run.returncode, run.stdout, run.stderr))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    daemon, fake_agent, fakes = sys.argv[1:]
    tools = ["--daemon", daemon, "--fake-agent", fake_agent, "--fakes", fakes]
    failures = []
    ctrl_c_stops_the_daemon_with_one_signal_and_keeps_the_logs(tools, failures)
    check_runs_again_under_a_python3_with_grpc(tools, failures)
    return report(failures, "fake_device.py: one signal for the daemon, logs kept, CA named, grpc found: OK")


if __name__ == "__main__":
    sys.exit(main())
