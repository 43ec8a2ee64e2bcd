#!/usr/bin/python3
"""The proxy bench's measure of a named origin against the same origin by
address, at the size of a unit test: proxy_bench's proxy alone in its
process, its "names" client through it to a small origin of this script's
own, every body checked. It says nothing of the figures (they are the
bench's), only that the measure runs, counts both sides and finds every
body whole.

    python3 tests/scripts/proxy_bench_names_test.py PROXY_BENCH
"""
import functools
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from script_fixture import report


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def figures(line):
    """The key=value pairs of the client's line."""
    return dict(pair.split("=", 1) for pair in line.split() if "=" in pair)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    work = tempfile.mkdtemp(prefix="brevanto-proxy-bench-names-")
    failures = []
    proxy = None
    origin = None
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "small"), "wb") as body:
            body.write(subprocess.run([bench, "body", "512"], capture_output=True, check=True, timeout=60).stdout)
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietFiles, directory=www))
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        home = os.path.join(work, "home")
        os.makedirs(home)
        proxy = subprocess.Popen([bench, "proxy"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, HOME=home))
        started = figures(proxy.stdout.readline())
        if "port" not in started:
            failures.append("the proxy did not start")
            return report(failures, "")
        client = subprocess.run(
            [bench, "client", "names", "--origin", str(origin.server_address[1]), "--proxy", started["port"],
             "--proxy-stat", "/proc/%d/stat" % proxy.pid, "--path", "/small", "--size", "512",
             "--connections", "2", "--seconds", "0.2", "--rounds", "2"],
            capture_output=True, text=True, timeout=300)
        got = figures(client.stdout)
        if client.returncode != 0:
            failures.append("the client ended with %d: %s" % (client.returncode, client.stderr.strip()))
        for key in ("address_rate", "name_rate", "address_cpu_us_per_request", "name_cpu_us_per_request",
                    "cpu_ratio", "ratio_min", "ratio_max"):
            if key not in got:
                failures.append("no %s in %r" % (key, client.stdout))
        for side in ("address", "name"):
            if int(got.get(side + "_requests", "0")) <= 0:
                failures.append("no request counted by %s: %r" % (side, client.stdout))
        if got.get("failures") != "0" or int(got.get("verified", "0")) <= 0:
            failures.append("bodies not all verified: %r %s" % (client.stdout, client.stderr.strip()))
    finally:
        if proxy is not None:
            proxy.stdin.close()
            try:
                proxy.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proxy.kill()
                proxy.wait()
        if origin is not None:
            origin.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return report(failures, "the names measure ran: both sides counted, every body whole")


if __name__ == "__main__":
    sys.exit(main())
