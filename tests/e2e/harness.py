"""The private environment in which one end-to-end scenario runs the program, and the means to
drive and observe it: a virtual display with a tray host, a private D-Bus session with an
unlocked secret store, private XDG directories, the program's log and output, second launches
and the tray menu's Quit.

Every process started here runs in a process group of its own, dies with the driver, and is
ended when its session closes.
"""

import ctypes
import hmac
import hashlib
import json
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time
import uuid

APP_ID = "com.tolvin.pellarine"
USER_AGENT = "Tolvin-Pellarine/1.2.1"
EXIT_LINE = "App exiting, signalling background tasks to shut down"
KEYRING_PASSWORD = b"e2e"

# "[2026-12-16][12:00:00][target][LEVEL] message"
LOG_LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d)\]\[(\d\d:\d\d:\d\d)\]\[([^\]]*)\]\[([A-Z]+)\] (.*)$")

# A session bus without service activation: a secret store that has been stopped stays stopped.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


# Every wait is an upper bound; a loaded machine (CI on two cores, every scenario starting its
# own display at once) needs more room than a quiet one, and a passing run never waits longer.
WAIT_SLACK = 3


def wait_until(check, timeout, what, interval=0.1):
    """Calls check() until it returns something true; returns that, or fails after
    timeout x WAIT_SLACK seconds."""
    deadline = time.monotonic() + timeout * WAIT_SLACK
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout * WAIT_SLACK:g} s waiting for {what}")
        time.sleep(interval)


def launch_message(args, cwd):
    """A hand-over as a later launch sends it: the version (1) and the body's length, then the
    argument count, each argument (program path first) and the working directory, every text as
    its length and its UTF-8 bytes; numbers are 4 bytes, little-endian."""
    texts = [text.encode() for text in (*args, cwd)]
    body = struct.pack("<I", len(args)) + b"".join(struct.pack("<I", len(text)) + text for text in texts)
    return struct.pack("<II", 1, len(body)) + body


def device_id(machine_id_file="/etc/machine-id"):
    """The program's device identifier: "did_" and the application-specific machine UUID
    (HMAC-SHA256 of the application's id keyed with the machine id, as a version 4 UUID)."""
    with open(machine_id_file) as f:
        machine = bytes.fromhex(f.read().strip())
    app = uuid.UUID("51d8c3fd-3766-48bf-9a70-4f117301d598").bytes
    digest = bytearray(hmac.new(machine, app, hashlib.sha256).digest()[:16])
    digest[6] = (digest[6] & 0x0F) | 0x40
    digest[8] = (digest[8] & 0x3F) | 0x80
    return "did_" + str(uuid.UUID(bytes=bytes(digest))).upper()


def compact_json(value):
    """The compact JSON text that the program writes for a request record."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


class LogLine:
    def __init__(self, match):
        self.date, self.time, self.target, self.level, self.message = match.groups()

    def __repr__(self):
        return f"[{self.target}][{self.level}] {self.message}"


def _matches(line, message, target, level):
    if target is not None and line.target != target:
        return False
    if level is not None and line.level != level:
        return False
    if isinstance(message, re.Pattern):
        return message.fullmatch(line.message) is not None
    return line.message == message


class Session:
    """One scenario's private desktop, bus, secret store and directories."""

    def __init__(self, root, name, program, ca_file):
        self.name, self.program = name, program
        self.dir = tempfile.mkdtemp(prefix=f"{name}-", dir=root)
        self.processes = []
        self.keyring = None
        self.outputs = []  # files whose text must hold no secret
        paths = {key: os.path.join(self.dir, sub) for key, sub in (
            ("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"), ("XDG_STATE_HOME", "home/.local/state"),
            ("XDG_DATA_HOME", "home/.local/share"), ("XDG_CACHE_HOME", "home/.cache"), ("XDG_RUNTIME_DIR", "run"))}
        for path in paths.values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "SSL_CERT_FILE": ca_file,
            "QT_QPA_PLATFORM": "xcb",
            "NO_AT_BRIDGE": "1",
            **paths,
        }
        # A sanitizer build of the program keeps the test run's settings, except that
        # libxkbcommon-x11 hands strndup names that are not NUL-terminated, which AddressSanitizer's
        # strict string check reports although strndup reads no further than its bound.
        for variable in ("UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if variable in os.environ:
                self.env[variable] = os.environ[variable]
        self.env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":strict_string_checks=0"
        self.log_file = os.path.join(paths["XDG_STATE_HOME"], APP_ID, "logs", "tolvin-pellarine.log")
        self.outputs.append(self.log_file)

    # ---- processes ----

    def _start(self, argv, name, preexec=None, **kwargs):
        """Starts a process in a group of its own; its standard output and error go to <name>.out.
        `preexec` runs in the child just before the program (after the redirections)."""
        def prepare():
            _die_with_parent()
            if preexec:
                preexec()
        with open(os.path.join(self.dir, f"{name}.out"), "wb") as out:
            process = subprocess.Popen(argv, env=self.env, stdout=out, stderr=subprocess.STDOUT, cwd=self.dir,
                                       start_new_session=True, preexec_fn=prepare, **kwargs)
        self.processes.append(process)
        return process

    @staticmethod
    def _stop(process, grace=2.0):
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(grace)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        try:
            os.killpg(process.pid, signal.SIGKILL)  # leftovers of its group
        except ProcessLookupError:
            pass
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            pass

    def close(self):
        for process in reversed(self.processes):
            self._stop(process)
        self.processes.clear()

    def run(self, argv, timeout=10, **kwargs):
        return subprocess.run(argv, env=self.env, capture_output=True, timeout=timeout * WAIT_SLACK, cwd=self.dir,
                              preexec_fn=_die_with_parent, **kwargs)

    # ---- desktop: virtual display and tray host ----

    def start_desktop(self):
        for _ in range(3):
            if self._start_display():
                break
        else:
            raise AssertionError("Xvfb did not start")
        self._start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"],
                    "trayer")
        wait_until(lambda: self.windows("trayer", visible=False), 10, "the tray host")

    def _start_display(self):
        """Starts Xvfb on a free display; false when it did not come up (another server can
        take the display it chose between its choice and its listening)."""
        read_end, write_end = os.pipe()
        xvfb = self._start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                           "xvfb", pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = pipe.readline().strip()
        self.env["DISPLAY"] = f":{display}"
        answers = wait_until(lambda: "dead" if xvfb.poll() is not None else
                             self.run(["xdotool", "getdisplaygeometry"]).returncode == 0, 10, "the display")
        if display and answers is True:
            return True
        self._stop(xvfb)
        self.processes.remove(xvfb)
        return False

    def windows(self, classname, visible=True):
        argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--classname", f"^{classname}$"]
        result = self.run(argv)
        return [int(w) for w in result.stdout.split()]

    def geometry(self, window):
        result = self.run(["xdotool", "getwindowgeometry", "--shell", str(window)])
        values = dict(line.split("=", 1) for line in result.stdout.decode().split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, window, x, y):
        self.run(["xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1"])

    # ---- session bus and secret store ----

    def start_bus(self):
        socket_path = os.path.join(self.env["XDG_RUNTIME_DIR"], "bus")
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=socket_path))
        self._start(["dbus-daemon", "--config-file", config, "--nofork", "--nopidfile"], "dbus")
        wait_until(lambda: os.path.exists(socket_path), 10, "the session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={socket_path}"

    def start_keyring(self):
        """Starts the secret store, unlocked; its keyring file outlives it."""
        self.keyring = self._start(["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
                                   "keyring", stdin=subprocess.PIPE)
        self.keyring.stdin.write(KEYRING_PASSWORD)
        self.keyring.stdin.close()
        wait_until(self._keyring_answers, 10, "the secret store")

    def _keyring_answers(self):
        result = self.run(["secret-tool", "lookup", "service", APP_ID, "account", "none"])
        return result.returncode == 1 and not result.stderr

    def stop_keyring(self):
        self._stop(self.keyring)
        self.processes.remove(self.keyring)
        self.keyring = None

    def store_secret(self, account, value):
        """Stores an item as the program stores its tokens (schema, service, account)."""
        result = self.run(["secret-tool", "store", "--label", f"{APP_ID} {account}", "xdg:schema", APP_ID,
                           "service", APP_ID, "account", account], input=value.encode())
        if result.returncode != 0:
            raise AssertionError(f"secret-tool store failed: {result.stderr.decode()}")

    def secret(self, account):
        """The stored item of `account` ("user-token" or "device-token"), or None."""
        result = self.run(["secret-tool", "lookup", "service", APP_ID, "account", account])
        if result.returncode != 0:
            if result.stderr:
                raise AssertionError(f"secret-tool lookup failed: {result.stderr.decode()}")
            return None
        return result.stdout.decode()

    # ---- the program ----

    def start_program(self, *args, wrapper=(), preexec=None):
        """Starts the program with `args`, through the command `wrapper` when given (which must
        end by executing the program in its own process); `preexec` as for _start."""
        app = App(self, self._start([*wrapper, self.program, *args], "program", preexec=preexec))
        if wrapper:
            # The wrapper may give the program file systems of its own: its log is read through
            # the program's root, while it runs.
            app.log_file = f"/proc/{app.pid}/root{self.log_file}"
        self.outputs.append(app.output_file)
        return app

    @property
    def socket_path(self):
        """Where the running instance takes later launches' hand-overs."""
        return os.path.join(self.env["XDG_RUNTIME_DIR"], f"{APP_ID}.sock")

    def connect(self):
        """A connection to the running instance, nothing sent yet."""
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.connect(self.socket_path)
        return connection

    def hand_over(self, *args):
        """Hands `args` over as a later launch of the program would, and waits until the instance
        has taken them (it closes the connection)."""
        with self.connect() as connection:
            connection.sendall(launch_message([self.program, *args], self.dir))
            connection.shutdown(socket.SHUT_WR)
            connection.settimeout(10 * WAIT_SLACK)
            while connection.recv(4096):
                pass

    def second_launch(self, *args, quick=5.0):
        """Launches the program again; it must hand over to the running one and exit 0 at once."""
        started = time.monotonic()
        result = self.run([self.program, *args], timeout=quick + 10)
        took = time.monotonic() - started
        path = os.path.join(self.dir, f"second-launch-{len(self.outputs)}.out")
        with open(path, "wb") as f:
            f.write(result.stdout + result.stderr)
        self.outputs.append(path)
        if result.returncode != 0:
            raise AssertionError(f"second launch {args!r} exited with {result.returncode}")
        if took > quick:
            raise AssertionError(f"second launch {args!r} took {took:.1f} s")


class App:
    """The running program: its log, its output and its tray menu."""

    def __init__(self, session, process):
        self.session, self.process = session, process
        self.output_file = os.path.join(session.dir, "program.out")
        self.log_file = session.log_file  # as the program sees it, seen from here

    @property
    def pid(self):
        return self.process.pid

    def log_text(self):
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def lines(self):
        return [LogLine(m) for m in map(LOG_LINE.match, self.log_text().splitlines()) if m]

    def arguments(self):
        """The program's arguments after its path, as the process list shows them."""
        with open(f"/proc/{self.pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[1:-1]

    def threads(self):
        with open(f"/proc/{self.pid}/status") as f:
            return int(re.search(r"^Threads:\s+(\d+)$", f.read(), re.MULTILINE).group(1))

    def output(self):
        """What the program wrote to standard output and standard error."""
        with open(self.output_file, encoding="utf-8", errors="replace") as f:
            return f.read()

    def find(self, message, target=None, level=None):
        return [line for line in self.lines() if _matches(line, message, target, level)]

    def count(self, message, target=None, level=None):
        return len(self.find(message, target, level))

    def wait_line(self, message, target=None, level=None, count=1, timeout=15):
        """Waits until the log holds `count` lines with this message (a text, or a pattern that
        must match the whole message); returns them."""
        def enough():
            self.check_running()
            found = self.find(message, target, level)
            return found if len(found) >= count else None
        shown = message.pattern if isinstance(message, re.Pattern) else message
        return wait_until(enough, timeout, f"log line {shown!r}" + (f" x{count}" if count > 1 else ""))

    def wait_status(self, text, timeout=15):
        return self.wait_line(f"Tray status update: {text}", target="tolvin_pellarine_lib::tray", timeout=timeout)

    def running(self):
        return self.process.poll() is None

    def check_running(self):
        if not self.running():
            raise AssertionError(f"the program ended with code {self.process.returncode}")

    # ---- tray ----

    def _icon(self):
        """The program's tray icon: its smallest visible window."""
        def icon():
            windows = self.session.windows("tolvin-pellarine")
            sized = [(w * h, window) for window in windows for (w, h) in [self.session.geometry(window)] if h <= 64]
            return min(sized)[1] if sized else None
        return wait_until(icon, 15, "the tray icon")

    def quit_via_tray(self, timeout=10):
        """Opens the tray menu with a click on the icon and clicks Quit, its last entry; returns
        the exit code."""
        self.check_running()
        for attempt in range(2):
            icon = self._icon()
            before = set(self.session.windows("tolvin-pellarine"))
            width, height = self.session.geometry(icon)
            self.session.click(icon, width // 2, height // 2)
            menu = wait_until(lambda: [w for w in self.session.windows("tolvin-pellarine") if w not in before],
                              5, "the tray menu")[0]
            time.sleep(0.2)  # let the menu settle under the pointer
            width, height = self.session.geometry(menu)
            self.session.click(menu, width // 2, height - 8)
            try:
                return self.process.wait(timeout if attempt else 3)
            except subprocess.TimeoutExpired:
                if attempt:
                    raise AssertionError("the program did not end after Quit")
                self.session.run(["xdotool", "key", "Escape"])
        raise AssertionError("unreachable")
