#!/usr/bin/env python3
"""The program's tray under real tray hosts, each in a private session of its own.

tests/shell/tray_hosts_test.py PROGRAM SYMBOLIC_ICON [--only NAME]  (a name of HOSTS)

- trayer under Xvfb (XEmbed), started after the program: the icon is embedded and legible, a left click pops the menu as a
  popup, and "Quit" in it ends the program with code 0.
- xfce4-panel under Xvfb (X11, StatusNotifierItem): the program starts before the panel (one Warn
  line, then the item is registered once the panel appears) and the panel is restarted (the item
  is registered again). The themed symbolic icon is installed in its data folder, so the item names
  it. Once more with QT_NO_GLIB=1, where Qt's event loop does not run GLib's main context.
- sway with swaybar, headless (Wayland, StatusNotifierItem): with XWayland, where the menu the host
  asks for pops as an X11 popup; without XWayland, and with it but QT_QPA_PLATFORM=wayland, where
  the menu opens as a small floating window: a choice in it acts and closes it, the focus going
  elsewhere or Escape closes it, and "Quit" in it ends the program with code 0. The X11 popup
  closes on a click on the desktop or on the bar and on Escape, as menus do.

Under both StatusNotifierItem hosts it checks over D-Bus that the item says ItemIsMenu=true, that
its dbusmenu layout holds the five entries with their texts and enabled states, that a status
change reaches the layout and that the icon has dark and light pixels; on screen that the icon is
on the bar and that a left click opens no ordinary window; and that the dbusmenu "clicked" event on
"Quit" ends the program with code 0.

With a notification server (dunst) on the bus, the sign-in notification reaches it: on X11 with no
tray host at all (with Qt's GLib event loop and with Qt's own), and under trayer, where the
program draws no balloon of its own; there, too, "Sign In..." with an `xdg-open` that fails logs
the failure.

Each session has its own D-Bus session bus, keyring, display and XDG folders in a scratch folder;
every process the test starts ends with it. Run as root, it runs everything as an unprivileged
user (sway refuses root).
"""

import argparse
import glob
import json
import os
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROGRAM_CLASS = "tolvin-pellarine"
WATCHER = "org.kde.StatusNotifierWatcher"
SYMBOLIC_ICON_NAME = "com.tolvin.pellarine-tray-symbolic"
NO_HOST_WARNING = "No tray host is running; the tray icon appears when one starts"
BAR_HEIGHT = 32
PASSED_ENV = ("PATH", "LANG", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


class Failure(Exception):
    pass


def wait_for(what, seconds, check, interval=0.1):
    deadline = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


class Session:
    """Scratch folders, a private session bus and a keyring; its processes end with close()."""

    def __init__(self, root, name):
        self.dir = Path(root) / name
        self.processes = []
        home = self.dir / "home"
        self.env = {key: os.environ[key] for key in PASSED_ENV if key in os.environ}
        self.env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                        XDG_DATA_HOME=str(home / ".local/share"), XDG_CACHE_HOME=str(home / ".cache"),
                        XDG_STATE_HOME=str(home / ".local/state"), XDG_RUNTIME_DIR=str(self.dir / "runtime"))
        # libxkbcommon hands strndup names that are not NUL-terminated; see tray_smoke_test.sh.
        self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":strict_string_checks=0"
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            Path(self.env[key]).mkdir(parents=True, exist_ok=True)
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)

    def log(self, name):
        return self.dir / f"{name}.log"

    def spawn(self, name, args, stdin=subprocess.DEVNULL, stdout=None, **extra_env):
        env = dict(self.env, **extra_env)
        with open(self.log(name), "ab") as log:
            process = subprocess.Popen(args, env=env, stdin=stdin, stdout=log if stdout is None else stdout,
                                       stderr=log, start_new_session=True)
        self.processes.append(process)
        return process

    def stop(self, process, sig=signal.SIGTERM):
        if process.poll() is None:
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                pass
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        # Whatever the process left in its group.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def close(self):
        for process in reversed(self.processes):
            self.stop(process)

    def run(self, args, timeout=10, **extra_env):
        return subprocess.run(args, env=dict(self.env, **extra_env), capture_output=True, text=True,
                               timeout=timeout, stdin=subprocess.DEVNULL)

    def start_bus(self):
        bus = self.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        if not self.env["DBUS_SESSION_BUS_ADDRESS"]:
            raise Failure("the session bus did not start")

    def start_keyring(self):
        keyring = self.spawn("keyring", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                         "--components=secrets"], stdin=subprocess.PIPE)
        keyring.stdin.write(b"\n")
        keyring.stdin.close()
        wait_for("the keyring", 30, lambda: self.name_has_owner("org.freedesktop.secrets"))

    def gdbus(self, destination, path, method, *args, timeout=10):
        result = self.run(["gdbus", "call", "--session", "--dest", destination, "--object-path", path,
                           "--method", method, *args], timeout=timeout)
        self.last_error = result.stderr.strip()
        return result.stdout if result.returncode == 0 else None

    def name_has_owner(self, name):
        reply = self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", name)
        return reply is not None and "true" in reply

    def start_xvfb(self, width=800, height=600):
        read_end, write_end = os.pipe()
        with open(self.log("xvfb"), "ab") as log:
            process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                        f"{width}x{height}x24", "-nolisten", "tcp"], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_end,),
                                       start_new_session=True)
        self.processes.append(process)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.env["DISPLAY"] = f":{number}"


# ---- The program ----

class Program:
    def __init__(self, session, path, **extra_env):
        self.session = session
        self.process = session.spawn("program", [path], **extra_env)

    def output(self):
        return self.session.log("program").read_text(errors="replace")

    def exit_code(self, seconds=15):
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end")


# ---- Over D-Bus ----

def strings_in(reply):
    return re.findall(r"'([^']*)'", reply or "")


def registered_item(session, program):
    """(bus name, object path) of the program's item as the watcher lists it, or None."""
    reply = session.gdbus(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get", WATCHER,
                          "RegisteredStatusNotifierItems")
    for entry in strings_in(reply):
        name, slash, path = entry.partition("/")
        path = slash + path if slash else "/StatusNotifierItem"
        owner = session.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if owner is not None and re.search(rf"\b{program.process.pid}\b", owner):
            return name, path
    return None


def item_property(session, item, name):
    return session.gdbus(item[0], item[1], "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name)


def menu_layout(session, item):
    """The menu's entries as (id, label, enabled), a separator as (id, None, None)."""
    path = strings_in(item_property(session, item, "Menu"))[0]
    reply = session.gdbus(item[0], path, "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "[]")
    if reply is None:
        raise Failure(f"GetLayout failed: {session.last_error}")
    entries = []
    for number, properties in re.findall(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", reply):
        if "'separator'" in properties:
            entries.append((int(number), None, None))
            continue
        label = re.search(r"'label': <(?:'([^']*)'|\"([^\"]*)\")>", properties)
        entries.append((int(number), label and (label.group(1) or label.group(2)), "'enabled': <false>" not in properties))
    return entries


def check_layout(session, item):
    entries = menu_layout(session, item)
    shape = [(label is None, enabled) for _, label, enabled in entries]
    if shape != [(False, False), (True, None), (False, True), (True, None), (False, True)]:
        raise Failure(f"the menu's entries are not status, separator, auth, separator, quit: {entries}")
    labels = [label for _, label, _ in entries]
    if not labels[0].startswith("Status: ") or labels[2] != "Sign In..." or labels[4] != "Quit":
        raise Failure(f"the menu's texts are wrong: {labels}")
    # Without a credential the start-up turns "Checking..." into "Not signed in".
    wait_for("the status change in the menu", 30,
             lambda: menu_layout(session, item)[0][1] == "Status: Not signed in")
    return entries[4][0]


def check_item(session, item):
    if "true" not in (item_property(session, item, "ItemIsMenu") or ""):
        raise Failure("the item does not say ItemIsMenu=true")
    pixels = [int(b, 16) for b in re.findall(r"0x([0-9a-f]{2})", item_property(session, item, "IconPixmap") or "")]
    argb = [pixels[i:i + 4] for i in range(0, len(pixels) - 3, 4)]
    dark = sum(1 for a, r, g, b in argb if a > 200 and max(r, g, b) < 80)
    light = sum(1 for a, r, g, b in argb if a > 200 and min(r, g, b) > 180)
    if dark < 10 or light < 10:
        raise Failure(f"the icon has {dark} dark and {light} light opaque pixels")
    return check_layout(session, item)


def quit_through_menu(session, item, program, quit_id):
    path = strings_in(item_property(session, item, "Menu"))[0]
    session.gdbus(item[0], path, "com.canonical.dbusmenu.Event", str(quit_id), "clicked", "<int32 0>", "0")
    code = program.exit_code()
    if code != 0:
        raise Failure(f"Quit ended the program with code {code}")


# ---- On screen ----

def read_ppm(data):
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if header is None:
        raise Failure("the screenshot is no PPM image")
    width, height = int(header.group(1)), int(header.group(2))
    return width, height, data[header.end():]


def icons_on_bar(shot, top, bottom, left=0, right=None):
    """The centres of the groups of pixels in the bar's box that stand out clearly from the box's
    most common shade, left to right."""
    width, height, pixels = read_ppm(shot)
    right = width if right is None else min(right, width)

    def luminance(x, y):
        r, g, b = pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]
        return (r * 3 + g * 6 + b) // 10

    shades = [luminance(x, y) for x in range(left, right) for y in range(top, bottom)]
    background = max(set(shades), key=shades.count)
    standing_out = {x: [y for y in range(top, bottom) if abs(luminance(x, y) - background) >= 100]
                    for x in range(left, right)}
    columns = [x for x in range(left, right) if standing_out[x]]
    # An icon's strokes lie a column or two apart; two icons lie further apart (their margins).
    groups = []
    for x in columns:
        if groups and x - groups[-1][-1] <= 4:
            groups[-1].append(x)
        else:
            groups.append([x])
    centres = []
    for group in groups:
        rows = [y for x in group for y in standing_out[x]]
        if len(rows) >= 10:
            centres.append(((group[0] + group[-1]) // 2, (min(rows) + max(rows)) // 2))
    return centres


def icon_on_bar(shot, top, bottom, left=0, right=None):
    """The centre of the rightmost icon on the bar, or None."""
    centres = icons_on_bar(shot, top, bottom, left, right)
    return centres[-1] if centres else None


def x_screenshot(session):
    result = subprocess.run(["import", "-window", "root", "ppm:-"], env=session.env, capture_output=True,
                            timeout=20)
    return result.stdout


def x_program_windows(session, display=None):
    env = {"DISPLAY": display} if display else {}
    result = session.run(["xdotool", "search", "--onlyvisible", "--classname", f"^{PROGRAM_CLASS}$"], **env)
    return result.stdout.split()


def x_is_popup(session, window, display=None):
    env = {"DISPLAY": display} if display else {}
    return "Override Redirect State: yes" in session.run(["xwininfo", "-id", window, "-all"], **env).stdout


def x_geometry(session, window):
    shell = session.run(["xdotool", "getwindowgeometry", "--shell", window]).stdout
    return {key: int(value) for key, value in (line.split("=") for line in shell.split()) if key != "SCREEN"}


def x_embedded_icon(session):
    """The geometry of the program's window no taller than the bar: its embedded icon."""
    for window in x_program_windows(session):
        geometry = x_geometry(session, window)
        if geometry.get("HEIGHT", BAR_HEIGHT + 1) <= BAR_HEIGHT:
            return geometry
    return None


def x_click(session, x, y):
    session.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])


def check_no_ordinary_x_window(session, display=None):
    ordinary = [w for w in x_program_windows(session, display) if not x_is_popup(session, w, display)]
    if ordinary:
        raise Failure(f"the program has ordinary windows open: {ordinary}")


# ---- Hosts ----

def trayer_host(root, program_path, symbolic_icon):
    session = Session(root, "trayer")
    try:
        session.start_xvfb()
        session.start_bus()
        session.start_keyring()
        # The program first: the icon embeds once the tray appears.
        program = Program(session, program_path)
        wait_for("the warning about the missing host", 30, lambda: NO_HOST_WARNING in program.output())
        session.spawn("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", str(BAR_HEIGHT)])
        icon = wait_for("the icon in the tray", 30, lambda: x_embedded_icon(session))
        # Start-up is over once device detection has reported.
        wait_for("the start-up", 30, lambda: "Device detection is not available" in program.output())
        x, y = wait_for("the icon on the bar", 30, lambda: icon_on_bar(
            x_screenshot(session), icon["Y"], icon["Y"] + icon["HEIGHT"], icon["X"], icon["X"] + icon["WIDTH"]))
        before = set(x_program_windows(session))
        x_click(session, x, y)
        menu = wait_for("the menu", 30, lambda: [w for w in x_program_windows(session) if w not in before])[0]
        if not x_is_popup(session, menu):
            raise Failure("the menu opened as an ordinary window")
        geometry = x_geometry(session, menu)
        # "Quit" is the last entry.
        x_click(session, geometry["X"] + geometry["WIDTH"] // 2, geometry["Y"] + geometry["HEIGHT"] - 8)
        code = program.exit_code()
        if code != 0:
            raise Failure(f"Quit ended the program with code {code}")
    finally:
        session.close()


XFCE_PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{size}"/>
      <property name="icon-size" type="uint" value="0"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


def xfce_host(root, program_path, symbolic_icon, name="xfce", **program_env):
    session = Session(root, name)
    try:
        icons = Path(session.env["XDG_DATA_HOME"]) / "icons"
        (icons / "hicolor/symbolic/apps").mkdir(parents=True)
        shutil.copy(symbolic_icon, icons / f"hicolor/symbolic/apps/{SYMBOLIC_ICON_NAME}.svg")
        session.start_xvfb()
        session.start_bus()
        session.start_keyring()
        channel = Path(session.env["XDG_CONFIG_HOME"]) / "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"
        channel.parent.mkdir(parents=True)
        channel.write_text(XFCE_PANEL.format(size=BAR_HEIGHT))

        # The menu's change signals, which tell the panel to draw the new texts.
        session.spawn("monitor", ["dbus-monitor", "--session", "interface='com.canonical.dbusmenu'"])
        # The program first: no host yet.
        program = Program(session, program_path, **program_env)
        wait_for("the warning about the missing host", 30, lambda: NO_HOST_WARNING in program.output())

        def start_panel():
            return session.spawn("panel", ["xfce4-panel", "--disable-wm-check"])

        panel = start_panel()
        item = wait_for("the item's registration", 30, lambda: registered_item(session, program))
        quit_id = check_item(session, item)
        wait_for("the menu's signal of the status change", 30, lambda: re.search(
            r"member=(ItemsPropertiesUpdated|LayoutUpdated)", session.log("monitor").read_text(errors="replace")))
        if (strings_in(item_property(session, item, "IconName")) != [SYMBOLIC_ICON_NAME]
                or strings_in(item_property(session, item, "IconThemePath")) != [str(icons)]):
            raise Failure("the item does not name the installed symbolic icon")
        centre = wait_for("the icon on the bar", 30, lambda: icon_on_bar(x_screenshot(session), 0, BAR_HEIGHT))
        x_click(session, *centre)
        time.sleep(1)
        check_no_ordinary_x_window(session)
        session.run(["xdotool", "key", "Escape"])

        # A panel crash: the item comes back with the new panel.
        session.stop(panel, signal.SIGKILL)
        wait_for("the watcher to go", 30, lambda: not session.name_has_owner(WATCHER))
        start_panel()
        item = wait_for("the item's registration with the restarted panel", 30, lambda: registered_item(session, program))
        time.sleep(1)  # time enough for a second icon to show, had the X11 one stayed
        if len(icons_on_bar(x_screenshot(session), 0, BAR_HEIGHT)) != 1:
            raise Failure("the panel does not show exactly one icon")
        if program.output().count(NO_HOST_WARNING) != 2:
            raise Failure("the missing host was not reported once for each time it was missing")
        quit_through_menu(session, item, program, quit_id)
    finally:
        session.close()


SWAY_CONFIG = """xwayland {xwayland}
bar {{
    position top
    height {height}
    tray_output *
    tray_padding 4
    # The tray is all there is on the bar.
    workspace_buttons no
    binding_mode_indicator no
    colors {{
        background #000000
    }}
}}
"""


class WaylandClient:
    """A connection to the compositor's Wayland socket, spoken by hand: what the virtual input
    devices below need. `globals` holds the name and version of each interface offered."""

    def __init__(self, socket_path):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(socket_path)
        self.socket.settimeout(10)
        self.buffer = b""
        self.next_id = 2
        self.registry = self.new_id()
        self.send(1, 1, struct.pack("<I", self.registry))  # wl_display.get_registry
        self.globals = {}
        for sender, opcode, body in self.roundtrip():
            if sender == self.registry and opcode == 0:
                name, = struct.unpack_from("<I", body)
                length, = struct.unpack_from("<I", body, 4)
                interface = body[8:8 + length - 1].decode()
                version, = struct.unpack_from("<I", body, 8 + (length + 3) // 4 * 4)
                self.globals.setdefault(interface, (name, version))

    def bind(self, interface, version):
        bound = self.new_id()
        self.send(self.registry, 0, struct.pack("<I", self.globals[interface][0]) + self.string(interface)
                  + struct.pack("<II", version, bound))  # wl_registry.bind
        return bound

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    @staticmethod
    def string(text):
        data = text.encode() + b"\0"
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)

    def send(self, sender, opcode, body):
        self.socket.sendall(struct.pack("<II", sender, (8 + len(body)) << 16 | opcode) + body)

    def roundtrip(self):
        callback = self.new_id()
        self.send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        events = []
        while True:
            while len(self.buffer) < 8 or len(self.buffer) < (struct.unpack_from("<I", self.buffer, 4)[0] >> 16):
                chunk = self.socket.recv(65536)
                if not chunk:
                    raise Failure("the compositor closed the connection")
                self.buffer += chunk
            sender, word = struct.unpack_from("<II", self.buffer)
            size = word >> 16
            events.append((sender, word & 0xFFFF, self.buffer[8:size]))
            self.buffer = self.buffer[size:]
            if sender == 1 and word & 0xFFFF == 0:
                raise Failure(f"protocol error: {events[-1][2]!r}")
            if sender == callback:
                return events

    def close(self):
        self.socket.close()


class VirtualPointer(WaylandClient):
    """A pointer of the compositor's virtual-pointer protocol."""

    def __init__(self, socket_path):
        super().__init__(socket_path)
        if "zwlr_virtual_pointer_manager_v1" not in self.globals:
            raise Failure("the compositor offers no virtual pointer")
        manager = self.bind("zwlr_virtual_pointer_manager_v1",
                            min(self.globals["zwlr_virtual_pointer_manager_v1"][1], 2))
        self.pointer = self.new_id()
        self.send(manager, 0, struct.pack("<II", 0, self.pointer))  # create_virtual_pointer(no seat)
        self.roundtrip()

    def click(self, x, y, width, height):
        now = int(time.monotonic() * 1000) & 0xFFFFFFFF
        self.send(self.pointer, 1, struct.pack("<IIIII", now, x, y, width, height))  # motion_absolute
        self.send(self.pointer, 4, b"")  # frame
        self.roundtrip()
        time.sleep(0.3)
        for state in (1, 0):
            self.send(self.pointer, 2, struct.pack("<III", now + 401 - state, 0x110, state))  # left button
            self.send(self.pointer, 4, b"")
        self.roundtrip()


class VirtualKeyboard(WaylandClient):
    """A keyboard of the compositor's virtual-keyboard protocol, with a US layout."""

    KEYMAP = b"""xkb_keymap {
  xkb_keycodes { include "evdev" };
  xkb_types { include "complete" };
  xkb_compat { include "complete" };
  xkb_symbols { include "pc+us" };
};\0"""
    ESCAPE = 1  # the evdev key code

    def __init__(self, socket_path):
        super().__init__(socket_path)
        if "zwp_virtual_keyboard_manager_v1" not in self.globals or "wl_seat" not in self.globals:
            raise Failure("the compositor offers no virtual keyboard")
        seat = self.bind("wl_seat", 1)
        manager = self.bind("zwp_virtual_keyboard_manager_v1", 1)
        self.keyboard = self.new_id()
        self.send(manager, 0, struct.pack("<II", seat, self.keyboard))  # create_virtual_keyboard
        keymap = os.memfd_create("keymap")
        os.write(keymap, self.KEYMAP)
        try:
            body = struct.pack("<II", 1, len(self.KEYMAP))  # keymap(xkb_v1, fd, size): the fd rides alongside
            message = struct.pack("<II", self.keyboard, (8 + len(body)) << 16 | 0) + body
            self.socket.sendmsg([message], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", keymap))])
        finally:
            os.close(keymap)
        self.roundtrip()

    def press(self, key):
        now = int(time.monotonic() * 1000) & 0xFFFFFFFF
        for state in (1, 0):
            self.send(self.keyboard, 1, struct.pack("<III", now + 1 - state, key, state))  # key, released after
        self.roundtrip()


def sway_windows(session, pid):
    """sway's windows of the process: (node, whether it floats)."""
    tree = json.loads(session.run(["swaymsg", "-t", "get_tree"]).stdout or "{}")
    found = []

    def walk(node, floating):
        if node.get("pid") == pid:
            found.append((node, floating))
        for child in node.get("nodes", []):
            walk(child, floating)
        for child in node.get("floating_nodes", []):
            walk(child, True)

    walk(tree, False)
    return found


def fake_browser(session):
    """A browser that writes down the link it was given; returns the file it writes to."""
    folder = session.dir / "bin"
    folder.mkdir()
    opened = session.dir / "opened-link"
    browser = folder / "xdg-open"
    browser.write_text(f"#!/bin/sh\nprintf '%s' \"$1\" > {opened}\n")
    browser.chmod(0o755)
    session.env["PATH"] = f"{folder}:{session.env.get('PATH', '/usr/bin:/bin')}"
    return opened


def repeated(action, done):
    """Does the action and tells whether it took effect. For a wait that repeats the action: the
    compositor may still be mapping a window the program has just shown, and an input event before
    that goes elsewhere."""
    action()
    time.sleep(0.5)
    return done()


def check_menu_window(session, program, click_icon, click, keyboard, desktop):
    """Under Qt on Wayland: the menu opens as a small floating window, a choice acts and closes
    it, the focus going elsewhere or Escape closes it, and Quit in it ends the program with code
    0."""
    opened = session.dir / "opened-link"

    def open_window():
        click_icon()
        wait_for("the menu window", 30, lambda: sway_windows(session, program.process.pid))
        # Placed for good once its title bar is there, which comes a moment after the window.
        seen = []

        def settled():
            seen.append(json.dumps(sway_windows(session, program.process.pid), sort_keys=True))
            return len(seen) >= 3 and seen[-1] == seen[-2] == seen[-3]
        wait_for("the menu window's place", 30, settled, interval=0.1)
        return sway_windows(session, program.process.pid)

    def window_gone(what, action=None):
        def gone():
            return not sway_windows(session, program.process.pid)
        wait_for(what, 30, (lambda: repeated(action, gone)) if action else gone)

    def click_in_window(place):
        """Clicks at place(x, y, width, height) of the window's content where sway has it now."""
        windows = sway_windows(session, program.process.pid)
        if windows:
            rect, inner = windows[0][0]["rect"], windows[0][0]["window_rect"]
            click(*place(rect["x"] + inner["x"], rect["y"] + inner["y"], inner["width"], inner["height"]))

    windows = open_window()
    if len(windows) != 1 or not windows[0][1]:
        raise Failure(f"the menu did not open as one floating window: {windows}")
    # "Sign In..." lies between the two separators, in the middle.
    link = wait_for("the sign-in page", 30, lambda: repeated(
        lambda: click_in_window(lambda x, y, width, height: (x + width // 2, y + height // 2)),
        lambda: opened.exists() and opened.read_text()))
    if "/pellarine-app-auth" not in link:
        raise Failure(f"Sign In opened {link}")
    window_gone("the window to close after the choice")

    open_window()
    window_gone("the window to close once the focus went elsewhere", lambda: click(*desktop))

    open_window()
    window_gone("the window to close on Escape", lambda: keyboard.press(VirtualKeyboard.ESCAPE))

    open_window()
    wait_for("Quit to end the program", 30, lambda: repeated(
        lambda: click_in_window(lambda x, y, width, height: (x + width // 2, y + height - 8)),  # the last entry
        lambda: program.process.poll() is not None))
    code = program.exit_code()
    if code != 0:
        raise Failure(f"Quit in the menu window ended the program with code {code}")


def sway_host(root, program_path, symbolic_icon, name, xwayland=True, **program_env):
    session = Session(root, name)
    try:
        session.start_bus()
        session.start_keyring()
        config = session.dir / "sway.conf"
        config.write_text(SWAY_CONFIG.format(height=BAR_HEIGHT, xwayland="enable" if xwayland else "disable"))
        runtime = session.env["XDG_RUNTIME_DIR"]
        session.spawn("sway", ["sway", "-c", str(config)], WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                      WLR_LIBINPUT_NO_DEVICES="1")
        sockets = wait_for("sway", 30, lambda: glob.glob(f"{runtime}/sway-ipc.*.sock"))
        wayland = wait_for("sway's Wayland socket", 30,
                           lambda: [p for p in glob.glob(f"{runtime}/wayland-*") if not p.endswith(".lock")])
        session.env["SWAYSOCK"] = sockets[0]
        session.env["WAYLAND_DISPLAY"] = os.path.basename(wayland[0])
        session.env["XDG_SESSION_TYPE"] = "wayland"
        if xwayland:
            display_file = session.dir / "xwayland-display"
            session.run(["swaymsg", "exec", f"printf %s \"$DISPLAY\" > {display_file}"])
            display = wait_for("XWayland's display", 30, lambda: display_file.exists() and display_file.read_text())
            session.env["DISPLAY"] = display
        wait_for("swaybar's watcher", 30, lambda: session.name_has_owner(WATCHER))
        # The host's requests to the item, as the bus carries them.
        session.spawn("monitor", ["dbus-monitor", "--session", "interface='org.kde.StatusNotifierItem'"])
        fake_browser(session)

        program = Program(session, program_path, **program_env)
        item = wait_for("the item's registration", 30, lambda: registered_item(session, program))
        quit_id = check_item(session, item)

        def screenshot():
            return subprocess.run(["grim", "-t", "ppm", "-"], env=session.env, capture_output=True, timeout=20).stdout

        centre = wait_for("the icon on the bar", 30, lambda: icon_on_bar(screenshot(), 0, BAR_HEIGHT))
        width, height, _ = read_ppm(screenshot())
        pointer = VirtualPointer(f"{runtime}/{session.env['WAYLAND_DISPLAY']}")
        keyboard = VirtualKeyboard(f"{runtime}/{session.env['WAYLAND_DISPLAY']}")
        requests = 0

        def click(x, y):
            pointer.click(x, y, width, height)

        def click_icon():
            nonlocal requests
            requests += 1
            click(*centre)
            wait_for("the host's request for the menu", 30, lambda: len(re.findall(
                r"member=(Activate|ContextMenu)", session.log("monitor").read_text(errors="replace"))) >= requests)

        try:
            if xwayland and not program_env:
                def pop_menu():
                    click_icon()
                    # The menu pops as an X11 popup at the host's coordinates.
                    popup = wait_for("the menu", 30, lambda: x_program_windows(session, display))
                    if not all(x_is_popup(session, window, display) for window in popup):
                        raise Failure("the menu opened as an ordinary X11 window")
                    tree = session.run(["swaymsg", "-t", "get_tree"]).stdout
                    if PROGRAM_CLASS in tree or f'"pid": {program.process.pid},' in tree:
                        raise Failure("a window of the program is among sway's windows")

                def closes_on(what, action):
                    wait_for(f"the menu to close on {what}", 30, lambda: repeated(
                        action, lambda: not x_program_windows(session, display)))

                # As menus do: a click outside, on the desktop or on the bar, or Escape closes it.
                pop_menu()
                closes_on("a click on the desktop", lambda: click(8, height - 8))
                pop_menu()
                closes_on("a click on the bar", lambda: click(4, BAR_HEIGHT // 2))
                pop_menu()
                closes_on("Escape", lambda: keyboard.press(VirtualKeyboard.ESCAPE))
                quit_through_menu(session, item, program, quit_id)
            else:
                # sway centres a floating window: the corner is the desktop's.
                check_menu_window(session, program, click_icon, click, keyboard, (8, height - 8))
        finally:
            keyboard.close()
            pointer.close()
    finally:
        session.close()


NOTIFICATIONS = "org.freedesktop.Notifications"
SIGN_IN_BODY = "Please sign in using the tray menu to enable the Tolvin Pellarine functions."
SIGN_IN_URL = "https://app.tolvin.example/pellarine-app-auth"
BROWSER_FAILURE = "[tolvin_pellarine_lib::tray][ERROR] Failed to open browser: xdg-open exited with status 3"


def start_notification_server(session):
    """dunst on the session's bus and display, and a record of the Notify calls the bus carries."""
    session.spawn("monitor-notify", ["dbus-monitor", "--session", f"interface='{NOTIFICATIONS}',member='Notify'"])
    # A monitor gives up its bus name once it monitors.
    wait_for("the bus monitor", 30, lambda: "member=NameLost" in session.log("monitor-notify").read_text(errors="replace"))
    session.spawn("dunst", ["dunst"])
    wait_for("the notification server", 30, lambda: session.name_has_owner(NOTIFICATIONS))


def check_sign_in_notification_delivered(session):
    wait_for("the sign-in notification on the bus", 30,
             lambda: SIGN_IN_BODY in session.log("monitor-notify").read_text(errors="replace"))
    wait_for("the notification on screen", 30,
             lambda: session.run(["dunstctl", "count", "displayed"]).stdout.strip() == "1")


def x11_notification_server_host(root, program_path, symbolic_icon, glib_loop=True):
    session = Session(root, "x11-notifications" if glib_loop else "x11-notifications-no-glib")
    try:
        session.start_xvfb()
        session.start_bus()
        session.start_keyring()
        start_notification_server(session)
        if not glib_loop:
            session.env["QT_NO_GLIB"] = "1"  # Qt's own event loop: nothing runs GLib's main context
        # No tray host of any kind: the notification still reaches the desktop's server.
        program = Program(session, program_path)
        check_sign_in_notification_delivered(session)
        wait_for("the start-up", 30, lambda: "Device detection is not available" in program.output())
        if x_program_windows(session):
            raise Failure("the program shows a window of its own")
        session.stop(program.process)
    finally:
        session.close()


def trayer_notification_server_host(root, program_path, symbolic_icon):
    session = Session(root, "trayer-notifications")
    try:
        # A browser opener that fails, and records the link it was given.
        stubs = session.dir / "bin"
        stubs.mkdir()
        opened = session.dir / "opened"
        (stubs / "xdg-open").write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{opened}'\nexit 3\n")
        (stubs / "xdg-open").chmod(0o755)
        session.env["PATH"] = f"{stubs}:{session.env.get('PATH', '/usr/bin:/bin')}"
        session.start_xvfb()
        session.start_bus()
        session.start_keyring()
        start_notification_server(session)
        session.spawn("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", str(BAR_HEIGHT)])
        wait_for("the tray", 30, lambda: session.run(["xdotool", "search", "--classname", "^trayer$"]).stdout)
        program = Program(session, program_path)
        icon = wait_for("the icon in the tray", 30, lambda: x_embedded_icon(session))
        check_sign_in_notification_delivered(session)
        wait_for("the start-up", 30, lambda: "Device detection is not available" in program.output())
        # The icon is the program's only window: no balloon of its own.
        windows = x_program_windows(session)
        if len(windows) != 1:
            raise Failure(f"the program shows {len(windows)} windows, not its icon alone")

        def open_menu():
            before = set(x_program_windows(session))
            x_click(session, icon["X"] + icon["WIDTH"] // 2, icon["Y"] + icon["HEIGHT"] // 2)
            menu = wait_for("the menu", 30, lambda: [w for w in x_program_windows(session) if w not in before])[0]
            return x_geometry(session, menu)

        # "Sign In..." is the middle entry.
        menu = open_menu()
        x_click(session, menu["X"] + menu["WIDTH"] // 2, menu["Y"] + menu["HEIGHT"] // 2)
        wait_for("the browser's failure in the log", 30, lambda: BROWSER_FAILURE in program.output())
        if opened.read_text() != SIGN_IN_URL + "\n":
            raise Failure(f"the opener was given {opened.read_text()!r}")
        menu = open_menu()
        x_click(session, menu["X"] + menu["WIDTH"] // 2, menu["Y"] + menu["HEIGHT"] - 8)
        code = program.exit_code()
        if code != 0:
            raise Failure(f"Quit ended the program with code {code}")
    finally:
        session.close()


HOSTS = {
    "trayer": trayer_host,
    "xfce": xfce_host,
    # Qt's event loop without GLib: the item's D-Bus work still runs.
    "xfce-no-glib": lambda root, program, icon: xfce_host(root, program, icon, "xfce-no-glib", QT_NO_GLIB="1"),
    "sway": lambda root, program, icon: sway_host(root, program, icon, "sway"),
    "sway-wayland": lambda root, program, icon: sway_host(root, program, icon, "sway-wayland", xwayland=False),
    # The user's choice of Qt's Wayland platform is kept although XWayland is there.
    "sway-qt-wayland": lambda root, program, icon: sway_host(root, program, icon, "sway-qt-wayland",
                                                           QT_QPA_PLATFORM="wayland"),
    "x11-notifications": x11_notification_server_host,
    "x11-notifications-no-glib": lambda root, program, icon: x11_notification_server_host(root, program, icon,
                                                                                          glib_loop=False),
    "trayer-notifications": trayer_notification_server_host,
}


def run_hosts(program, symbolic_icon, only, root):
    failures = []
    for name, host in HOSTS.items():
        if only and name != only:
            continue
        try:
            host(root, program, symbolic_icon)
            print(f"PASS {name}")
        except Exception as error:  # every host runs, each failure is reported with its logs
            failures.append(name)
            print(f"FAIL {name}: {error}")
            for log in sorted((Path(root) / name).glob("*.log")):
                print(f"--- {log.name}:\n{log.read_text(errors='replace')[-4000:]}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("symbolic_icon")
    parser.add_argument("--only", choices=HOSTS)
    parser.add_argument("--as-user", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    # Stopped from outside (ctest's timeout), the sessions still end their processes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if arguments.as_user:
        sys.exit(run_hosts(arguments.program, arguments.symbolic_icon, arguments.only, arguments.as_user))

    root = tempfile.mkdtemp(prefix="tray-hosts.")
    try:
        # The program and this script are copied in, so that an unprivileged user can run them.
        program = shutil.copy(arguments.program, root)
        script = shutil.copy(__file__, root)
        icon = shutil.copy(arguments.symbolic_icon, root)
        command = [sys.executable, script, program, icon, "--as-user", root]
        if arguments.only:
            command += ["--only", arguments.only]
        if os.geteuid() == 0:
            user = pwd.getpwnam("nobody")
            for path in [root] + [str(p) for p in Path(root).rglob("*")]:
                os.chown(path, user.pw_uid, user.pw_gid)
            command = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", *command]
        with subprocess.Popen(command) as runner:
            try:
                sys.exit(runner.wait(timeout=600))
            finally:
                if runner.poll() is None:
                    runner.terminate()
                    runner.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
