#!/usr/bin/python3
"""A fake Android device that runs what adb asks of it as a device would:
its own shell (mksh, Android's) and tools (toybox) in a root of its own, as
the device's users, on files with the device's owners and modes. The
fixture tests/support/fake_device.h starts it; the fake adb
(tests/fakes/fake_tool.py) hands it the calls of rules marked "on_device".

    unshare --pid --mount --fork --kill-child python3 fake_device.py serve ...

The device is one process, the first of a process namespace of its own:
every command it runs is its child there, so that `pkill` and `pgrep` on the
device see the device's processes only, and ending the device ends them
all. Its /data is laid out as a device's: /data/local/tmp belongs to
shell:shell with mode 0771 (an app cannot create files there), each app's
data directory to the app's own user with mode 0700; `run-as` (a set-user-ID
helper, tests/fakes/run_as.cc) runs a command as an installed app's user.

A command runs on after the adb client that asked for it is gone, as on a
device whose adbd does not end a command when its client goes: its output
goes to files the client relays, and its exit status is written when it
ends. "pm clear", "pm path", "am force-stop" and "dumpsys package" are the
system's services, done here: dumpsys prints as the Android release the
device is started as (--android) does, its times in the zone the device has
when it is asked. A test installs, updates and uninstalls apps as the
package manager would, and changes the device's zone.

Lines of the scenario's rules that the device reads (beside fake_tool.py's):
  "on_device": true            the call is carried out on the device
  "hold_until_released": NAME  the command starts only once released
  "cut_after_bytes": N         the client relays N bytes of the command's
                               output, then the connection drops
  a push                         the client sends the file and adbd writes
                               it: held, the client waits before it sends
                               anything, and a client that goes before it
                               has sent it all leaves no file
  "slow_push": {"first_bytes": N, "release": NAME}
                               a push whose file the device reads at the pace
                               the test sets: its first N bytes at once, the
                               rest once NAME is released (a FIFO stands in
                               for the file meanwhile)
While the scenario's mark "unplugged" is set, a running call's connection
drops ("error: closed").
"""
import argparse
import datetime
import json
import os
import re
import shutil
import socket
import stat
import sys
import threading
import time
import uuid
import zoneinfo

SHELL_UID = 2000
SYSTEM_UID = 1000
READPROC_GID = 3009
APPLETS = ("cat chmod chown cp du echo find grep head id kill ln ls mkdir mkfifo mv pgrep pkill printf ps rm "
           "rmdir sleep stat tar test touch true false wc").split()
HOLD_LIMIT_S = 300


# ---- the device --------------------------------------------------------------------------


def lay_out(root, apps, toybox, mksh, run_as):
    """The device's root: its tools and a /data as a device has it."""

    def make(path, mode, uid, gid):
        full = os.path.join(root, path.lstrip("/"))
        os.makedirs(full, exist_ok=True)
        os.chown(full, uid, gid)
        os.chmod(full, mode)
        return full

    make("/", 0o755, 0, 0)
    bin_dir = make("/system/bin", 0o755, 0, 2000)
    shutil.copy(mksh, os.path.join(bin_dir, "sh"))
    shutil.copy(toybox, os.path.join(bin_dir, "toybox"))
    for applet in APPLETS:
        os.symlink("toybox", os.path.join(bin_dir, applet))
    shutil.copy(run_as, os.path.join(bin_dir, "run-as"))
    os.chown(os.path.join(bin_dir, "run-as"), 0, SHELL_UID)
    os.chmod(os.path.join(bin_dir, "run-as"), 0o4750)
    # Without SELinux there is nothing to relabel.
    with open(os.path.join(bin_dir, "restorecon"), "w") as f:
        f.write("#!/system/bin/sh\nexit 0\n")
    os.chmod(os.path.join(bin_dir, "restorecon"), 0o755)
    # Names for the users, as bionic gives them.
    make("/etc", 0o755, 0, 0)
    with open(os.path.join(root, "etc/passwd"), "w") as f:
        f.write("root:x:0:0::/:/system/bin/sh\nsystem:x:1000:1000::/:/system/bin/sh\n"
                "shell:x:2000:2000::/:/system/bin/sh\n")
    with open(os.path.join(root, "etc/group"), "w") as f:
        f.write("root:x:0:\nsystem:x:1000:\nshell:x:2000:\nreadproc:x:3009:shell\n")
    make("/dev", 0o755, 0, 0)
    os.mknod(os.path.join(root, "dev/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    os.chmod(os.path.join(root, "dev/null"), 0o666)
    make("/proc", 0o555, 0, 0)
    make("/data", 0o771, SYSTEM_UID, SYSTEM_UID)
    make("/data/local", 0o751, 0, 0)
    make("/data/local/tmp", 0o771, SHELL_UID, SHELL_UID)
    make("/data/data", 0o771, SYSTEM_UID, SYSTEM_UID)
    make("/data/system", 0o775, SYSTEM_UID, SYSTEM_UID)
    make("/data/app", 0o771, SYSTEM_UID, SYSTEM_UID)
    open(os.path.join(root, "data/system/packages.list"), "w").close()
    for package, uid in apps:
        install(root, package, uid, True)


def install(root, package, uid, debuggable):
    """`pm install` of an app that is not installed: a line in packages.list
    (its third word says whether run-as may enter it), a data directory of
    the app's user with what the system puts there, a new folder for its
    code and a first-install time of its own, later than any the app had."""
    if app_uid(root, package) is not None:
        raise OSError("%s is installed" % package)
    for name, line in (("passwd", "u0_a%d:x:%d:%d::/data/data/%s:/system/bin/sh\n" % (uid - 10000, uid, uid, package)),
                       ("group", "u0_a%d:x:%d:\n" % (uid - 10000, uid))):
        path = os.path.join(root, "etc", name)
        with open(path) as f:
            known = f.read()
        if (":%d:" % uid) not in known:
            with open(path, "a") as f:
                f.write(line)
    times = install_times(root)
    # Whole seconds, as dumpsys prints them; later than the app's last install.
    first = int(time.time())
    if package in times:
        first = max(first, times[package] + 1)
    times[package] = first
    with open(os.path.join(root, "data/system/install-times.new"), "w") as f:
        f.writelines("%s %d\n" % item for item in sorted(times.items()))
    os.rename(os.path.join(root, "data/system/install-times.new"), os.path.join(root, "data/system/install-times"))
    data = os.path.join(root, "data/data", package)
    os.mkdir(data)
    os.chown(data, uid, uid)
    os.chmod(data, 0o700)
    for kept in ("cache", "code_cache"):
        os.mkdir(os.path.join(data, kept))
        os.chown(os.path.join(data, kept), uid, uid)
        os.chmod(os.path.join(data, kept), 0o771)
    number = 1
    while os.path.exists(os.path.join(root, "data/app/%s-%d" % (package, number))):
        number += 1
    libs = "/data/app/%s-%d/lib/x86_64" % (package, number)
    os.makedirs(os.path.join(root, libs.lstrip("/")))
    for folder in ("data/app/%s-%d" % (package, number), "data/app/%s-%d/lib" % (package, number), libs.lstrip("/")):
        os.chown(os.path.join(root, folder), SYSTEM_UID, SYSTEM_UID)
        os.chmod(os.path.join(root, folder), 0o755)
    # The system's own link, as installd makes it.
    os.symlink(libs, os.path.join(data, "lib"))
    os.lchown(os.path.join(data, "lib"), SYSTEM_UID, SYSTEM_UID)
    with open(os.path.join(root, "data/system/packages.list"), "a") as f:
        f.write("%s %d %d /data/user/0/%s default:targetSdkVersion=34 3003 0 1\n" % (
            package, uid, 1 if debuggable else 0, package))


def install_times(root):
    """When each app was first installed (seconds since the epoch), as the
    package manager keeps it (after an uninstall too, so that the next
    install is later)."""
    times = {}
    try:
        with open(os.path.join(root, "data/system/install-times")) as f:
            for line in f:
                package, _, stamp = line.rstrip("\n").partition(" ")
                times[package] = int(stamp)
    except FileNotFoundError:
        pass
    return times


def device_zone(root):
    """The device's time zone (persist.sys.timezone), UTC until set."""
    try:
        with open(os.path.join(root, "data/system/zone")) as f:
            return f.read().strip() or "UTC"
    except FileNotFoundError:
        return "UTC"


def local_time(root, seconds):
    """A moment as the system server prints it: SimpleDateFormat's
    "yyyy-MM-dd HH:mm:ss" in the device's zone at the time it is asked."""
    return datetime.datetime.fromtimestamp(seconds, zoneinfo.ZoneInfo(device_zone(root))).strftime("%Y-%m-%d %H:%M:%S")


def app_uid(root, package):
    with open(os.path.join(root, "data/system/packages.list")) as f:
        for line in f:
            words = line.split()
            if words and words[0] == package:
                return int(words[1])
    return None


def clear_app(root, package):
    """`pm clear`: the app's data goes, the link to its libraries and empty
    cache directories stay."""
    uid = app_uid(root, package)
    if uid is None:
        return 1, "", "Error: package %s not found\n" % package
    data = os.path.join(root, "data/data", package)
    for name in os.listdir(data):
        path = os.path.join(data, name)
        if name == "lib":
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    for kept in ("cache", "code_cache"):
        path = os.path.join(data, kept)
        os.mkdir(path, 0o771)
        os.chown(path, uid, uid)
        os.chmod(path, 0o771)
    return 0, "Success\n", ""


SERVICE = re.compile(r"^(pm clear|pm path|am force-stop|dumpsys package) '?([A-Za-z0-9_.]+)'?$")


def code_folder(root, package):
    """Where the installed app's code lies: a folder of each install's own."""
    for name in sorted(os.listdir(os.path.join(root, "data/app")), reverse=True):
        if name.rpartition("-")[0] == package:
            return "/data/app/" + name
    return None


# Which Android release's `dumpsys package` the device prints (serve's --android).
ANDROID = 11


def dump_package(root, package):
    """`dumpsys package PACKAGE` as the device's Android release prints it,
    the lines the daemon reads among others, the times in the device's zone:
    6 has "userId=" with the groups beside it, the package's first-install
    time and no inode on the user's line; 7 to 12 name user 0's
    "ceDataInode=" (the data directory's inode); 13 says "appId="; 14 and
    later print the first-install time in each user's part, and none for the
    package; 15 names "deDataInode=" beside it. For an app that is not
    installed, no block."""
    uid = app_uid(root, package)
    if uid is None:
        return 0, "Dexopt state:\n  Unable to find package: %s\n\nCompiler stats:\n" % package, ""
    first = local_time(root, install_times(root)[package])
    data = os.path.join(root, "data/data", package)
    inode = os.stat(data).st_ino
    flags = "DEBUGGABLE HAS_CODE ALLOW_CLEAR_USER_DATA" if debuggable(root, package) else "HAS_CODE ALLOW_CLEAR_USER_DATA"
    lines = ["Key Set Manager:", "  [%s]" % package, "      Signing KeySets: 12", "", "Packages:",
             "  Package [%s] (8f2c1d0):" % package]
    if ANDROID <= 6:
        lines.append("    userId=%d gids=[3003]" % uid)
    elif ANDROID <= 12:
        lines.append("    userId=%d" % uid)
    else:
        lines.append("    appId=%d" % uid)
    lines += ["    pkg=Package{3b1e7a2 %s}" % package, "    codePath=%s" % code_folder(root, package),
              "    versionCode=1 minSdk=24 targetSdk=34", "    flags=[ %s ]" % flags, "    timeStamp=%s" % first]
    if ANDROID <= 13:
        lines.append("    firstInstallTime=%s" % first)
    lines += ["    lastUpdateTime=%s" % first, "    installerPackageName=null", "    pkgFlags=[ %s ]" % flags]
    if ANDROID <= 6:
        lines.append("    User 0: installed=true hidden=false stopped=false notLaunched=false enabled=0")
    elif ANDROID <= 14:
        lines.append("    User 0: ceDataInode=%d installed=true hidden=false suspended=false stopped=false "
                     "notLaunched=false enabled=0 instant=false virtual=false" % inode)
    else:
        lines.append("    User 0: ceDataInode=%d deDataInode=%d installed=true hidden=false suspended=false "
                     "distractionFlags=0 stopped=false notLaunched=false enabled=0 instant=false virtual=false "
                     "quarantined=false" % (inode, inode + 1))
    if ANDROID >= 14:
        lines += ["      installReason=0", "      firstInstallTime=%s" % first, "      uninstallReason=0"]
    lines += ["      gids=[3003]", "", "Queries:", "  system apps queryable: false", ""]
    return 0, "\n".join(lines), ""


def service_call(root, line):
    match = SERVICE.match(line)
    if not match:
        return None
    if match.group(1) == "pm clear":
        return clear_app(root, match.group(2))
    if match.group(1) == "dumpsys package":
        return dump_package(root, match.group(2))
    if match.group(1) == "pm path":
        # An app that is not installed gets nothing at all.
        if app_uid(root, match.group(2)) is None:
            return 1, "", ""
        return 0, "package:%s/base.apk\n" % code_folder(root, match.group(2)), ""
    return 0, "", ""


def debuggable(root, package):
    with open(os.path.join(root, "data/system/packages.list")) as f:
        for line in f:
            words = line.split()
            if words and words[0] == package:
                return words[2] == "1"
    return False


def update(root, package, debuggable):
    """`pm install -r` of a new build of an installed app: its user, its data
    and its first install stay; whether run-as may enter it is the new
    build's."""
    if app_uid(root, package) is None:
        raise OSError("%s is not installed" % package)
    listed = os.path.join(root, "data/system/packages.list")
    with open(listed) as f:
        lines = f.readlines()
    with open(listed + ".new", "w") as f:
        for line in lines:
            words = line.split(" ")
            if words[0] == package:
                words[2] = "1" if debuggable else "0"
                line = " ".join(words)
            f.write(line)
    os.rename(listed + ".new", listed)


def set_zone(root, zone):
    """The device's zone changed (Settings, or a network that says so)."""
    zoneinfo.ZoneInfo(zone)  # a zone the device knows
    with open(os.path.join(root, "data/system/zone.new"), "w") as f:
        f.write(zone)
    os.rename(os.path.join(root, "data/system/zone.new"), os.path.join(root, "data/system/zone"))


def uninstall(root, package):
    """`pm uninstall`: the app's processes end, its data and package go."""
    uid = app_uid(root, package)
    if uid is None:
        raise OSError("%s is not installed" % package)
    listed = os.path.join(root, "data/system/packages.list")
    with open(listed) as f:
        kept = [line for line in f if line.split()[:1] != [package]]
    with open(listed + ".new", "w") as f:
        f.writelines(kept)
    os.rename(listed + ".new", listed)
    proc = os.path.join(root, "proc")
    for name in os.listdir(proc):
        try:
            with open(os.path.join(proc, name, "status")) as f:
                owner = [line.split()[1] for line in f if line.startswith("Uid:")]
            if name.isdigit() and owner == [str(uid)]:
                os.kill(int(name), 9)
        except OSError:
            pass  # ended meanwhile
    shutil.rmtree(os.path.join(root, "data/data", package))
    for name in os.listdir(os.path.join(root, "data/app")):
        if name.rpartition("-")[0] == package:
            shutil.rmtree(os.path.join(root, "data/app", name))


def wait_for(path, limit_s):
    end = time.monotonic() + limit_s
    while time.monotonic() < end and not os.path.exists(path):
        time.sleep(0.02)


def run_command(root, request):
    """In the forked child: becomes the command, or ends with its status."""
    os.setsid()
    if request.get("hold"):
        wait_for(request["hold"], HOLD_LIMIT_S)
    stdin = os.open(request.get("stdin") or os.devnull, os.O_RDONLY)
    out = os.open(request["out"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    err = os.open(request["err"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600) if request.get("err") else out
    os.dup2(stdin, 0)
    os.dup2(out, 1)
    os.dup2(err, 2)
    os.closerange(3, 65536)
    served = service_call(root, request["line"])
    if served is not None:
        status, stdout, stderr = served
        os.write(1, stdout.encode())
        os.write(2, stderr.encode())
        os._exit(status)
    os.chroot(root)
    os.chdir("/")
    uid = request["uid"]
    os.setgroups([READPROC_GID] if uid == SHELL_UID else [])
    os.setgid(uid)
    os.setuid(uid)
    os.umask(0)
    os.execve("/system/bin/sh", ["sh", "-c", request["line"]], {"PATH": "/system/bin", "HOME": "/"})


def receive_push(root, request):
    """In the forked child: the pushed file as adbd writes it, as the shell's
    user, from what the client sends; a transfer that ends short (its client
    gone) leaves no file, as adbd unlinks a failed one. Its command line is
    the device's own, not the file's."""
    os.setsid()
    # Opened without waiting for a writer: a client that is already gone
    # gives an empty stream, not a wait for ever.
    source = os.open(request["source"], os.O_RDONLY | os.O_NONBLOCK)
    os.set_blocking(source, True)
    os.chroot(root)
    os.chdir("/")
    os.setgroups([])
    os.setgid(request["uid"])
    os.setuid(request["uid"])
    os.umask(0)
    path = request["path"]
    # The file is made once the client sends it, not before.
    chunk = os.read(source, 65536)
    if not chunk and request["size"] != 0:
        os._exit(1)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    got = 0
    while chunk:
        os.write(fd, chunk)
        got += len(chunk)
        chunk = os.read(source, 65536)
    os.close(fd)
    if got != request["size"]:
        os.unlink(path)
        os._exit(1)
    os.chmod(path, request["mode"])
    os._exit(0)


def feed_slowly(root, request):
    """In the forked child: the pushed file, read through a FIFO, its first
    bytes at once and the rest once released."""
    os.setsid()
    path = os.path.join(root, request["path"].lstrip("/"))
    with open(request["local"], "rb") as f:
        data = f.read()
    end = time.monotonic() + HOLD_LIMIT_S
    fd = -1
    while fd < 0 and time.monotonic() < end and os.path.exists(path):
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.02)
    if fd < 0:
        os._exit(1)
    os.set_blocking(fd, True)
    try:
        first = min(request["first_bytes"], len(data))
        os.write(fd, data[:first])
        wait_for(request["release"], HOLD_LIMIT_S)
        view = memoryview(data)[first:]
        while view:
            view = view[os.write(fd, view):]
    except OSError:
        os._exit(1)
    os._exit(0)


class Device:
    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        self.status_files = {}  # pid: where its exit status goes

    def start(self, request):
        # A call's folder exists once the device has the command, and then
        # gets its exit status whatever becomes of the client.
        if request.get("out"):
            os.makedirs(os.path.dirname(request["out"]))
            for path in (request["out"], request.get("err")):
                if path:
                    open(path, "wb").close()
        with self.lock:
            pid = os.fork()
            if pid == 0:
                try:
                    if request["op"] == "feed":
                        feed_slowly(self.root, request)
                    if request["op"] == "push":
                        receive_push(self.root, request)
                    run_command(self.root, request)
                except BaseException as error:  # noqa: BLE001  whatever stops it, the child ends here
                    try:
                        os.write(2, ("device: %s\n" % error).encode())
                    finally:
                        os._exit(127)
            if request.get("status"):
                self.status_files[pid] = request["status"]
        return pid

    def reap(self):
        """The namespace's first process reaps every process that ends in it."""
        while True:
            try:
                pid, status = os.waitpid(-1, 0)
            except ChildProcessError:
                time.sleep(0.02)
                continue
            code = os.waitstatus_to_exitcode(status)
            with self.lock:
                path = self.status_files.pop(pid, None)
            if path:
                with open(path + ".new", "w") as f:
                    f.write(str(code if code >= 0 else 128 - code))
                os.rename(path + ".new", path)

    def commands(self):
        """The command lines of the device's processes, as its /proc shows them."""
        found = []
        proc = os.path.join(self.root, "proc")
        for name in os.listdir(proc):
            if not name.isdigit() or name == "1":
                continue
            try:
                with open(os.path.join(proc, name, "cmdline"), "rb") as f:
                    found.append(f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip())
            except OSError:
                pass  # ended meanwhile
        return found

    def make_fifo(self, request):
        path = os.path.join(self.root, request["path"].lstrip("/"))
        os.mkfifo(path, request["mode"])
        os.chown(path, request["uid"], request["uid"])
        os.chmod(path, request["mode"])


def serve(args):
    global ANDROID
    ANDROID = args.android
    lay_out(args.root, [(app.split(":")[0], int(app.split(":")[1])) for app in args.app], args.toybox, args.mksh,
            args.run_as)
    # The device's own view of its processes, as Android 7 and later mount
    # it: an app sees only its own, the shell (in readproc) all of them.
    mounted = os.system("/bin/mount -t proc -o hidepid=2,gid=%d proc '%s/proc'" % (READPROC_GID, args.root))
    if mounted != 0:
        sys.exit("cannot mount the device's /proc")
    device = Device(args.root)
    threading.Thread(target=device.reap, daemon=True).start()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.socket)
    listener.listen(64)
    print("ready", flush=True)
    while True:
        connection, _ = listener.accept()
        # A device outlives its clients: one the daemon ended at its deadline
        # (before it asked, or before its answer) ends only its own call.
        with connection:
            try:
                request = json.loads(connection.makefile().readline())
            except (OSError, ValueError):
                continue
            reply = {}
            try:
                if request["op"] == "fifo":
                    device.make_fifo(request)
                elif request["op"] == "uninstall":
                    uninstall(args.root, request["package"])
                elif request["op"] == "install":
                    install(args.root, request["package"], request["uid"], request["debuggable"])
                elif request["op"] == "update":
                    update(args.root, request["package"], request["debuggable"])
                elif request["op"] == "zone":
                    set_zone(args.root, request["zone"])
                elif request["op"] == "ps":
                    reply["commands"] = device.commands()
                else:
                    reply["pid"] = device.start(request)
            except (OSError, KeyError, ValueError) as error:
                reply["error"] = str(error)
            try:
                connection.sendall((json.dumps(reply) + "\n").encode())
            except OSError:
                pass


# ---- the adb client's side ---------------------------------------------------------------


def ask(config, request):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(config["socket"])
        connection.sendall((json.dumps(request) + "\n").encode())
        reply = json.loads(connection.makefile().readline())
    if "error" in reply:
        raise OSError(reply["error"])
    return reply


def quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def relay(source, sink, status_path, limit, dropped):
    """Copies what the command writes until it has ended; the exit status, or
    None when the connection dropped first."""
    done = 0
    with open(source, "rb") as f:
        while True:
            chunk = f.read(65536)
            if chunk:
                if limit is not None and done + len(chunk) > limit:
                    sink.write(chunk[: limit - done])
                    sink.flush()
                    return None
                done += len(chunk)
                sink.write(chunk)
                sink.flush()
                continue
            if os.path.exists(status_path):
                rest = f.read()
                sink.write(rest)
                sink.flush()
                with open(status_path) as s:
                    return int(s.read())
            if dropped():
                return None
            time.sleep(0.01)


def push(config, args, record, call_dir, request, marks):
    """adb push: the client sends the file, adbd writes it (with the file's
    own mode, as the shell's user). Held, the client waits before it sends
    anything; a client that goes before it has sent it all leaves nothing."""
    local, remote = args[3], args[4]
    info = os.stat(local)
    os.makedirs(call_dir)
    source = os.path.join(call_dir, "source")
    os.mkfifo(source, 0o600)
    # Open for both ends, so that the device's side opens at once and sees
    # the stream end only once this client has closed it, whenever it goes.
    channel = os.open(source, os.O_RDWR)
    status = request["status"]
    ask(config, {"op": "push", "uid": config["shell_uid"], "source": source, "path": remote,
                 "size": info.st_size, "mode": info.st_mode & 0o777, "status": status})
    record()
    if "hold" in request:
        wait_for(request.pop("hold"), HOLD_LIMIT_S)

    def dropped():
        if "unplugged" not in marks():
            return False
        sys.stderr.write("error: closed\n")
        return True

    with open(local, "rb") as f:
        while True:
            chunk = f.read(65536)
            if not chunk:
                break
            if dropped():
                return 1
            os.write(channel, chunk)
    os.close(channel)
    while not os.path.exists(status):
        if dropped():
            return 1
        time.sleep(0.01)
    with open(status) as s:
        code = int(s.read())
    if code != 0:
        sys.stderr.write("adb: error: failed to copy '%s' to '%s': remote write failed\n" % (local, remote))
        return 1
    print("%s: 1 file pushed, 0 skipped." % local)
    return 0


def client(config, args, rule, state_dir, record, marks):
    """Carries out `adb -s SERIAL VERB ...` on the device; the exit status."""
    verb = args[2]
    call_dir = os.path.join(config["calls"], uuid.uuid4().hex)
    out, err, status = (os.path.join(call_dir, name) for name in ("out", "err", "status"))
    request = {"op": "run", "uid": config["shell_uid"], "out": out, "err": err, "status": status}
    if "hold_until_released" in rule:
        request["hold"] = os.path.join(state_dir, "released-" + rule["hold_until_released"])
    sink = sys.stdout.buffer
    if verb in ("shell", "exec-out"):
        request["line"] = " ".join(args[3:])
        if verb == "exec-out":
            request["err"] = None  # one stream, as exec-out gives
    elif verb == "push":
        local, remote = args[3], args[4]
        mode = os.stat(local).st_mode & 0o777
        if "slow_push" in rule:
            slow = rule["slow_push"]
            ask(config, {"op": "fifo", "path": remote, "mode": mode, "uid": config["shell_uid"]})
            ask(config, {"op": "feed", "path": remote, "local": local, "first_bytes": slow["first_bytes"],
                         "release": os.path.join(state_dir, "released-" + slow["release"])})
            record()
            print("%s: 1 file pushed, 0 skipped." % local)
            return 0
        return push(config, args, record, call_dir, request, marks)
    elif verb == "pull":
        remote, local = args[3], args[4]
        request["line"] = "cat " + quoted(remote)
        sink = open(local, "wb")
    else:
        sys.stderr.write("fake device: adb %s is not modelled\n" % verb)
        return 1
    ask(config, request)
    # Written down once the device has the command: a test that sees the call
    # may end the client, and the command runs on.
    record()
    code = relay(out, sink, status, rule.get("cut_after_bytes"), lambda: "unplugged" in marks())
    errors = b""
    if request["err"]:
        with open(err, "rb") as f:
            errors = f.read()
    if code is None:
        sys.stderr.write("error: closed\n")
        return 1
    if verb == "push":
        if code != 0:
            sys.stderr.write("adb: error: failed to copy '%s' to '%s': remote %s" % (
                args[3], args[4], errors.decode("utf-8", "replace")))
            return 1
        print("%s: 1 file pushed, 0 skipped." % args[3])
        return 0
    if verb == "pull":
        sink.close()
        if code != 0:
            sys.stderr.write("adb: error: failed to pull '%s': %s" % (args[3], errors.decode("utf-8", "replace")))
            return 1
        return 0
    sys.stderr.buffer.write(errors)
    sys.stderr.flush()
    return 0 if verb == "exec-out" else code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["serve"])
    parser.add_argument("--root", required=True)
    parser.add_argument("--socket", required=True)
    parser.add_argument("--toybox", required=True)
    parser.add_argument("--mksh", required=True)
    parser.add_argument("--run-as", required=True)
    parser.add_argument("--app", action="append", default=[], help="PACKAGE:UID")
    parser.add_argument("--android", type=int, default=11, help="the release whose dumpsys the device prints")
    serve(parser.parse_args())


if __name__ == "__main__":
    main()
