#!/usr/bin/python3
"""One fake for every platform tool (adb, xcrun, xcodebuild, PlistBuddy, iproxy,
pkill, ffmpeg). The tool's name is the name it was run as. Every call is
recorded as one JSON line in $BREVANTO_FAKE_LOG and answered from the scenario
in $BREVANTO_FAKE_SCENARIO:

{
  "rules": [
    {
      "tool": "adb",                      # optional: any tool when absent
      "args": ["devices", "-l"],          # whole argv must equal, or
      "args_prefix": ["-s", "X"],         # argv starts with these, or
      "args_contains": ["getprop"],       # these appear in order as a run, or
      "args_regex": "shell .*screencap",  # regex searched in the blank-joined argv
      "stdout": "text", "stdout_b64": "...", "stderr": "text", "exit": 0,
      "delay_ms": 0,                      # sleep before answering
      "write_files": {"/path": "content"},
      "write_arg_files": {"--json-output": "content"},
                                          # writes to the path given after that flag
      "write_arg_files_b64": {"--type=png": "iVBORw0KGgo="},
                                          # the same with raw bytes given in base64
      "signal": 9,                        # end by this signal instead of exiting
      "ignore_stdin": true,               # never read stdin (simctl pbcopy reads it whole)
      "lines": [{"stderr": "a\n", "delay_ms": 50}, {"stdout": "b\n"}],
                                          # written after stdout/stderr, in order,
                                          # each flushed, each after its own delay
                                          # ("stdout_b64"/"stderr_b64" for raw bytes)
                                          # or once released ("hold_until_released")
      "hold_ms": 30000,                   # keep running this long before ending
      "hold_until_released": "name",      # keep running until the test releases this
                                          # name (FakeEnv::release), at most hold_ms
                                          # (default 300000), or until the scenario
                                          # file is gone; the call is recorded first,
                                          # so a test can wait for that mark
      "stdin_until": "q",                 # after the lines, read stdin until this line
                                          # (or its end), then end; before hold_ms
      "write_last_arg": "content",        # written to the path given as the last argument
                                          # at the start (a recorder's output file)
      "on_sigint": {"write_last_arg": "x", "exit": 0},
                                          # SIGINT ends the call this way (files first);
                                          # "ignore" instead: SIGINT changes nothing
      "exec": ["/usr/bin/real", "{last}"],
                                          # after recording the call, become this program
                                          # ("{last}" stands for the last argument,
                                          # "{args}" for all of them)
      "if_marked": "name",                # the rule serves only while this mark is set,
      "unless_marked": "name",            # or only while it is not
      "mark": "name", "unmark": "name",   # sets or clears a mark once the rule is chosen
                                          # (a device's state: a redirect installed, say;
                                          # a test reads them with FakeEnv::marks)
      "add_line": {"list": "reverse", "line": "host-19 {3} {4}"},
                                          # adds the line (once) to a list the device keeps,
                                          # "{N}" standing for the call's Nth argument
      "remove_lines": {"list": "reverse", "containing": " {4} "},
                                          # drops the list's lines that contain the text
      "set_line": {"list": "proxy", "line": "{m1}"},
                                          # makes the line the list's only one (a
                                          # setting the device keeps); "{mN}" stands for
                                          # the Nth group of the rule's args_regex
      "stdout_list": "reverse",           # answers the list's lines (`adb reverse --list`)
                                          # (the three only when the call does not fail)
      "iptables_nat": true,               # the call's last argument is an `iptables -t nat`
                                          # command line, carried out on the nat table the
                                          # device keeps (the list "nat": its -N and -A
                                          # lines as `iptables -S` prints them) and answered
                                          # as iptables-legacy 1.8 answers it (see
                                          # iptables_nat); not when the call fails
      "keep_arg_file": {"as": "ca", "arg": 3},
                                          # keeps the content of the host file the call's
                                          # Nth argument names (what `adb push` sends)
      "stdout_file": "ca",                # answers a kept content as it is (`exec-out cat`)
      "if_server": "tcp:10.0.0.2:5037",   # adb: the rule serves only calls that reach this
                                          # server (see adb_server below); every call's
                                          # server is written down with it
      "release": "name",                  # once the rule is chosen, releases calls held
                                          # under that name (the device ends a recorder)
      "times": 1,                         # the rule serves this many calls, then is skipped
      "fail_times": 2,                    # the first N matching calls answer "fail" instead
      "fail": {"stderr": "error: closed", "exit": 1}
    }
  ],
  "default": {"exit": 1, "stderr": "..."}  # when no rule matches
}

A rule with "on_device": true carries the call out on the fake Android
device that the scenario's "device" names (tests/fakes/fake_device.py,
which documents what such rules may say more).

Counters for "times" and "fail_times" and the marks live in
$BREVANTO_FAKE_STATE (a directory, default: the scenario path + ".state"),
under a lock, so parallel calls count correctly. Releasing a held name creates
the file "released-{name}" in that directory.
"""
import base64
import fcntl
import json
import os
import re
import signal
import socket
import sys
import time


def tool_name():
    return os.path.basename(sys.argv[0])


def load_scenario():
    path = os.environ.get("BREVANTO_FAKE_SCENARIO")
    if not path or not os.path.exists(path):
        return {"rules": []}, None
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8")), path


def matches(rule, tool, args):
    if "tool" in rule and rule["tool"] != tool:
        return False
    if "args" in rule and rule["args"] != args:
        return False
    if "args_prefix" in rule and args[: len(rule["args_prefix"])] != rule["args_prefix"]:
        return False
    if "args_contains" in rule:
        want = rule["args_contains"]
        if not any(args[i : i + len(want)] == want for i in range(len(args) - len(want) + 1)):
            return False
    if "args_regex" in rule and not re.search(rule["args_regex"], " ".join(args)):
        return False
    return True


def state_dir_of(scenario_path):
    return os.environ.get("BREVANTO_FAKE_STATE") or (scenario_path + ".state")


def hold_until_released(name, scenario_path, limit_s):
    """A deadline test must not need the fake to finish anything in time: the
    test decides when a held call ends."""
    mark = os.path.join(state_dir_of(scenario_path), "released-" + name) if scenario_path else None
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        if mark is None or os.path.exists(mark) or not os.path.exists(scenario_path):
            return
        time.sleep(0.02)


def release(scenario_path, name):
    with open(os.path.join(state_dir_of(scenario_path), "released-" + name), "w"):
        pass


def with_state(scenario_path, fn):
    state_dir = state_dir_of(scenario_path)
    os.makedirs(state_dir, exist_ok=True)
    lock_path = os.path.join(state_dir, "counters.json")
    with open(lock_path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        text = f.read()
        counters = json.loads(text) if text.strip() else {}
        before = json.loads(text) if text.strip() else {}
        result = fn(counters)
        # Written only when changed: a look (a held call polls the marks) that
        # is killed part-way, at its deadline, must not empty the file.
        if counters != before:
            f.seek(0)
            f.truncate()
            f.write(json.dumps(counters))
            f.flush()
        fcntl.flock(f, fcntl.LOCK_UN)
    return result


def keep_lists(rule, lists, args):
    """The rule's changes to the lists the device keeps; the rule as answered."""

    found = re.search(rule["args_regex"], " ".join(args)) if "args_regex" in rule else None

    def group(index):
        return (found.group(index) or "") if found and index <= (found.re.groups or 0) else ""

    def filled(text):
        text = re.sub(r"\{m(\d+)\}", lambda m: group(int(m.group(1))), text)
        return re.sub(r"\{(\d+)\}", lambda m: args[int(m.group(1))] if int(m.group(1)) < len(args) else "", text)

    if "add_line" in rule:
        lines = lists.setdefault(rule["add_line"]["list"], [])
        line = filled(rule["add_line"]["line"])
        if line not in lines:
            lines.append(line)
    if "remove_lines" in rule:
        name = rule["remove_lines"]["list"]
        text = filled(rule["remove_lines"]["containing"])
        lists[name] = [line for line in lists.get(name, []) if text not in line]
    if "set_line" in rule:
        lists[rule["set_line"]["list"]] = [filled(rule["set_line"]["line"])]
    if "stdout_list" in rule:
        rule = dict(rule, stdout="".join(line + "\n" for line in lists.get(rule["stdout_list"], [])))
    return rule


NAT_CHAINS = ("PREROUTING", "INPUT", "OUTPUT", "POSTROUTING")
NAT_TARGETS = ("ACCEPT", "DROP", "RETURN", "REDIRECT", "DNAT", "SNAT", "MASQUERADE")
NO_CHAIN = ("", "iptables: No chain/target/match by that name.\n", 1)


def printed_rule(chain, given):
    """A rule as `iptables -S` prints it: the match a protocol's port option
    loads ("-m tcp") written out, REDIRECT's port option as "--to-ports"."""
    words = []
    for index, word in enumerate(given):
        if word in ("--dport", "--sport") and index >= 2 and given[index - 2] == "-p" and "-m" not in given[:index]:
            words += ["-m", given[index - 1]]
        words.append("--to-ports" if word == "--to-port" else word)
    return " ".join(["-A", chain] + words)


def iptables_nat(line, rules):
    """Carries out one `iptables -t nat ...` command line (with `| grep WORD`
    after a listing) on the nat table kept as `rules`; (stdout, stderr, exit)."""
    line, _, grep = line.partition(" | grep ")
    words = line.split()
    if words[:3] != ["iptables", "-t", "nat"] or len(words) < 4:
        return "", "iptables v1.8.7 (legacy): no command specified\n", 2
    command, rest = words[3], words[4:]
    made = [rule.split()[1] for rule in rules if rule.startswith("-N ")]

    def exists(chain):
        return chain in NAT_CHAINS or chain in made

    if command == "-S" and not rest:
        out = "".join("-P %s ACCEPT\n" % chain for chain in NAT_CHAINS)
        out += "".join(rule + "\n" for rule in rules if rule.startswith("-N "))
        for chain in NAT_CHAINS + tuple(made):
            out += "".join(rule + "\n" for rule in rules if rule.split()[:2] == ["-A", chain])
        return out, "", 0
    if command == "-L" and rest == ["OUTPUT", "-n"]:
        out = "Chain OUTPUT (policy ACCEPT)\ntarget     prot opt source               destination         \n"
        for rule in rules:
            given = rule.split()
            if given[:2] == ["-A", "OUTPUT"] and "-j" in given:
                out += "%-10s all  --  0.0.0.0/0            0.0.0.0/0           \n" % given[given.index("-j") + 1]
        if grep:
            found = [kept for kept in out.splitlines() if grep.strip() in kept]
            return "".join(kept + "\n" for kept in found), "", 0 if found else 1
        return out, "", 0
    if command in ("-N", "-X", "-F") and len(rest) == 1:
        chain = rest[0]
        if command == "-N":
            if exists(chain):
                return "", "iptables: Chain already exists.\n", 1
            rules.append("-N " + chain)
            return "", "", 0
        if not exists(chain) or (command == "-X" and chain in NAT_CHAINS):
            return NO_CHAIN
        own = [rule for rule in rules if rule.split()[:2] == ["-A", chain]]
        if command == "-F":
            rules[:] = [rule for rule in rules if rule not in own]
            return "", "", 0
        if any(rule.split()[-2:] == ["-j", chain] or " -j %s " % chain in rule for rule in rules):
            return "", "iptables: Too many links.\n", 1
        if own:
            return "", "iptables: Directory not empty.\n", 1
        rules.remove("-N " + chain)
        return "", "", 0
    if command in ("-A", "-I", "-D") and rest:
        chain, given = rest[0], rest[1:]
        if not exists(chain):
            return NO_CHAIN
        target = given[given.index("-j") + 1] if "-j" in given and given.index("-j") + 1 < len(given) else None
        if target is not None and target not in NAT_TARGETS and not exists(target):
            return ("", "iptables v1.8.7 (legacy): Couldn't load target `%s':No such file or directory\n\n"
                    "Try `iptables -h' or 'iptables --help' for more information.\n" % target, 2)
        rule = printed_rule(chain, given)
        if command == "-D":
            if rule not in rules:
                return "", "iptables: Bad rule (does a matching rule exist in that chain?).\n", 1
            rules.remove(rule)
        elif command == "-I":
            first = next((i for i, kept in enumerate(rules) if kept.split()[:2] == ["-A", chain]), len(rules))
            rules.insert(first, rule)
        else:
            rules.append(rule)
        return "", "", 0
    return "", "iptables v1.8.7 (legacy): unknown option %r\n" % " ".join(rest), 2


def keep_files(rule, files, args):
    """The rule's kept file contents; the rule as answered."""
    if "keep_arg_file" in rule:
        index = rule["keep_arg_file"]["arg"]
        if index < len(args):
            with open(args[index], "rb") as f:
                files[rule["keep_arg_file"]["as"]] = f.read().decode("latin-1")
    if "stdout_file" in rule:
        rule = dict(rule, stdout_b64=base64.b64encode(files.get(rule["stdout_file"], "").encode("latin-1")).decode())
    return rule


def adb_server():
    """The server a real adb would reach from this environment: the
    variables as adb reads them, a host name looked up now (as adb does at
    every call) and named by the address it gives."""
    spec = os.environ.get("ADB_SERVER_SOCKET")
    if spec is None:
        port = os.environ.get("ANDROID_ADB_SERVER_PORT") or "5037"
        address = os.environ.get("ANDROID_ADB_SERVER_ADDRESS")
        spec = "tcp:%s:%s" % (address, port) if address is not None else "tcp:%s" % port
    found = re.fullmatch(r"tcp:([^\[\]:]+):(\d+)", spec)
    if found and found.group(1) != "localhost":
        try:
            address = socket.getaddrinfo(found.group(1), int(found.group(2)), type=socket.SOCK_STREAM)[0][4][0]
        except OSError:
            address = found.group(1)
        return "tcp:%s:%s" % (address, found.group(2))
    return spec


def choose(scenario, scenario_path, tool, args, server):
    rules = scenario.get("rules", [])

    def pick(counters):
        marks = counters.setdefault("marks", [])
        for index, rule in enumerate(rules):
            if not matches(rule, tool, args):
                continue
            if "if_server" in rule and rule["if_server"] != server:
                continue
            if "if_marked" in rule and rule["if_marked"] not in marks:
                continue
            if "unless_marked" in rule and rule["unless_marked"] in marks:
                continue
            used = counters.get(str(index), 0)
            if "times" in rule and used >= rule["times"]:
                continue
            counters[str(index)] = used + 1
            if "mark" in rule and rule["mark"] not in marks:
                marks.append(rule["mark"])
            if "unmark" in rule and rule["unmark"] in marks:
                marks.remove(rule["unmark"])
            if used < rule.get("fail_times", 0):
                return rule.get("fail", {"exit": 1, "stderr": "fake failure\n"})
            rule = keep_lists(rule, counters.setdefault("lists", {}), args)
            if rule.get("iptables_nat") and args:
                nat = counters.setdefault("lists", {}).setdefault("nat", [])
                out, err, status = iptables_nat(args[-1], nat)
                rule = dict(rule, stdout=out, stderr=err, exit=status)
            rule = keep_files(rule, counters.setdefault("files", {}), args)
            if "release" in rule:
                release(scenario_path, rule["release"])
            return rule
        return None

    rule = with_state(scenario_path, pick) if scenario_path and rules else None
    if rule is None:
        rule = scenario.get(
            "default",
            {"exit": 1, "stderr": "fake %s: no scenario rule for: %s\n" % (tool, " ".join(args))},
        )
    return rule


def record(tool, args, stdin_text, server=None):
    log = os.environ.get("BREVANTO_FAKE_LOG")
    if not log:
        return
    entry = {"tool": tool, "argv": args, "time": time.time(), "pid": os.getpid()}
    if server is not None:
        entry["server"] = server
    if stdin_text is not None:
        entry["stdin"] = stdin_text
    line = (json.dumps(entry) + "\n").encode("utf-8")
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def write_last_arg(args, content):
    if args:
        with open(args[-1], "wb") as f:
            f.write(content.encode("utf-8"))


def install_sigint(rule, args):
    action = rule.get("on_sigint")
    if action is None:
        return
    if action == "ignore":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        return

    def handler(signum, frame):
        if "write_last_arg" in action:
            write_last_arg(args, action["write_last_arg"])
        sys.stdout.flush()
        os._exit(action.get("exit", 0))

    signal.signal(signal.SIGINT, handler)


def main():
    tool = tool_name()
    args = sys.argv[1:]
    scenario, scenario_path = load_scenario()
    server = adb_server() if tool == "adb" else None
    rule = choose(scenario, scenario_path, tool, args, server)
    stdin_text = None
    if tool == "xcrun" and args[:2] == ["simctl", "pbcopy"] and not rule.get("ignore_stdin"):
        stdin_text = sys.stdin.buffer.read().decode("utf-8", "replace")
    # Set up before the call is written down, so that a test that sees the
    # call knows the fake's signal handling and its output file are in place.
    if rule.get("on_device"):
        sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
        import fake_device

        sys.exit(fake_device.client(scenario["device"], args, rule, state_dir_of(scenario_path),
                                    lambda: record(tool, args, stdin_text, server),
                                    lambda: with_state(scenario_path, lambda c: list(c.get("marks", [])))))
    install_sigint(rule, args)
    if "write_last_arg" in rule:
        write_last_arg(args, rule["write_last_arg"])
    record(tool, args, stdin_text, server)
    if "exec" in rule:
        argv = []
        for item in rule["exec"]:
            if item == "{args}":
                argv.extend(args)
            elif item == "{last}" and args:
                argv.append(args[-1])
            else:
                argv.append(item)
        os.execv(argv[0], argv)

    if rule.get("delay_ms"):
        time.sleep(rule["delay_ms"] / 1000.0)
    for path, content in rule.get("write_files", {}).items():
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode("utf-8"))
    for flag, content in rule.get("write_arg_files", {}).items():
        if flag in args[:-1]:
            with open(args[args.index(flag) + 1], "wb") as f:
                f.write(content.encode("utf-8"))
    for flag, content in rule.get("write_arg_files_b64", {}).items():
        if flag in args[:-1]:
            with open(args[args.index(flag) + 1], "wb") as f:
                f.write(base64.b64decode(content))
    if "stdout_b64" in rule:
        sys.stdout.buffer.write(base64.b64decode(rule["stdout_b64"]))
    elif "stdout" in rule:
        sys.stdout.buffer.write(rule["stdout"].encode("utf-8"))
    if "stderr" in rule:
        sys.stderr.buffer.write(rule["stderr"].encode("utf-8"))
    sys.stdout.flush()
    sys.stderr.flush()
    for item in rule.get("lines", []):
        if "hold_until_released" in item:
            hold_until_released(item["hold_until_released"], scenario_path, item.get("hold_ms", 300000) / 1000.0)
        if item.get("delay_ms"):
            time.sleep(item["delay_ms"] / 1000.0)
        for name, stream in (("stdout", sys.stdout), ("stderr", sys.stderr)):
            if name in item:
                stream.buffer.write(item[name].encode("utf-8"))
            if name + "_b64" in item:
                stream.buffer.write(base64.b64decode(item[name + "_b64"]))
            stream.flush()
    if "stdin_until" in rule:
        for line in sys.stdin:
            if line.rstrip("\r\n") == rule["stdin_until"]:
                break
    if "hold_until_released" in rule:
        hold_until_released(rule["hold_until_released"], scenario_path, rule.get("hold_ms", 300000) / 1000.0)
    elif rule.get("hold_ms"):
        time.sleep(rule["hold_ms"] / 1000.0)
    if "signal" in rule:
        os.kill(os.getpid(), rule["signal"])
        time.sleep(5)
    sys.exit(rule.get("exit", 0))


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
