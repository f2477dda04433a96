#!/usr/bin/python3
"""Runs the end-to-end scenarios against a build of the program whose service authority is
localhost:<port>, with a fake service on that port (see tests/e2e/CMakeLists.txt).

  run_e2e.py PROGRAM [--only NAME ...] [--jobs N] [--keep]

Prints one line per scenario and a closing "N passed, N failed"; exits 1 on any failure and 77
(skipped) when PROGRAM has not been built.
"""

import argparse
import concurrent.futures
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean

from fake_service import FakeService  # noqa: E402
from harness import device_id  # noqa: E402
from scenarios import SCENARIOS, Context  # noqa: E402

SKIPPED = 77
SUITE_LIMIT_SECONDS = 270
PORT_WAIT_SECONDS = 240
TOOLS = ("Xvfb", "trayer", "xdotool", "dbus-daemon", "gnome-keyring-daemon", "secret-tool", "openssl")


class Suite:
    def __init__(self, root, program, authority, service):
        self.root, self.program, self.authority, self.service = root, program, authority, service
        self.device_id = device_id()


def read_authority(program):
    """The build's service authority, from the CMake cache beside the program. Only a loopback
    authority is accepted: the suite must never reach a real service."""
    cache = os.path.join(os.path.dirname(program), "CMakeCache.txt")
    try:
        with open(cache) as f:
            found = re.search(r"^TOLVIN_AUTHORITY:STRING=(.*)$", f.read(), re.MULTILINE)
    except FileNotFoundError:
        found = None
    authority = found.group(1) if found else None
    if not authority or not re.fullmatch(r"localhost:\d+", authority):
        sys.exit(f"{program} is not built for the fake service (TOLVIN_AUTHORITY {authority!r}, "
                 "expected localhost:<port>)")
    return authority


def isolate_network(argv):
    """Re-runs the suite in a network namespace of its own when the system allows one: its port
    is then free whatever else runs on this machine, and no network change reaches the program.
    Returns whether the suite is isolated."""
    if os.environ.get("TOLVIN_E2E_NETNS") == "1":
        return True
    command = ["unshare", "--net", "--map-root-user"]
    if shutil.which("unshare") and subprocess.run([*command, "ip", "link", "set", "lo", "up"],
                                                  capture_output=True).returncode == 0:
        os.environ["TOLVIN_E2E_NETNS"] = "1"
        script = os.path.abspath(__file__)
        os.execvp("unshare", [*command, "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                              sys.executable, script, *argv])
    return False


def lock_port(port):
    """Without a namespace of its own, runs that share the port take turns."""
    lock = open(os.path.join(tempfile.gettempdir(), f"tolvin-e2e-{port}.lock"), "w")
    deadline = time.monotonic() + PORT_WAIT_SECONDS
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() > deadline:
                sys.exit(f"port {port} stayed taken by another end-to-end run")
            time.sleep(1)


def run_scenario(suite, function, tag):
    """Runs one scenario; returns its name, its failure (None when it passed) and its time."""
    started = time.monotonic()
    context = Context(suite, function.__name__, tag)
    failure = None
    try:
        function(context)
        context.finish()
    except AssertionError as error:
        failure = str(error) or traceback.format_exc(limit=-1).strip()
    except Exception:  # a fault of the harness or of the program's environment
        failure = traceback.format_exc(limit=-2).strip()
    finally:
        context.close()
    if failure:
        failure += "".join(f"\n    | {line}" for line in context.tail()) + f"\n    files: {context.session.dir}"
    return function.__name__, failure, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--only", nargs="+", metavar="NAME", help="run only these scenarios")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2))
    parser.add_argument("--keep", action="store_true", help="keep the scenarios' files")
    options = parser.parse_args()

    program = os.path.abspath(options.program)
    if not os.access(program, os.X_OK):
        print(f"SKIP: {program} is not built; scripts/test builds it (scripts/build build-e2e "
              "-DTOLVIN_AUTHORITY=localhost:48443 -DTOLVIN_BUILD_TESTS=OFF)")
        return SKIPPED
    authority = read_authority(program)
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        sys.exit(f"missing tools: {' '.join(missing)} (scripts/install-deps installs them)")
    chosen = [s for s in SCENARIOS if not options.only or s.__name__ in options.only]
    if not chosen:
        sys.exit(f"no such scenario; there are: {' '.join(s.__name__ for s in SCENARIOS)}")

    port = int(authority.split(":")[1])
    port_lock = None if isolate_network(sys.argv[1:]) else lock_port(port)
    # Whatever hangs, the suite ends: its processes die with it.
    watchdog = threading.Timer(SUITE_LIMIT_SECONDS, lambda: (print(f"FAIL: the suite took over "
                                                                   f"{SUITE_LIMIT_SECONDS} s", flush=True),
                                                             os._exit(1)))
    watchdog.daemon = True
    watchdog.start()

    root = tempfile.mkdtemp(prefix="tolvin-e2e-")
    passed = failed = 0
    with FakeService(root, port) as service:
        suite = Suite(root, program, authority, service)
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            futures = [pool.submit(run_scenario, suite, function, f"s{index:02d}")
                       for index, function in enumerate(chosen)]
            for future in concurrent.futures.as_completed(futures):
                name, failure, seconds = future.result()
                if failure:
                    failed += 1
                    print(f"FAIL {name} ({seconds:.1f} s): {failure}", flush=True)
                else:
                    passed += 1
                    print(f"PASS {name} ({seconds:.1f} s)", flush=True)
        stray = service.unrouted()
        if stray:
            failed += 1
            print(f"FAIL stray requests: {[(r['path'], r['body'][:80]) for r in stray]}", flush=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    if failed or options.keep:
        print(f"files: {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)
    if port_lock:
        port_lock.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
