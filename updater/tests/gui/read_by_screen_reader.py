#!/usr/bin/env python3
"""read_by_screen_reader.py PROGRAM SIMULATOR_SCRIPT: reads the window as a screen reader
does, through AT-SPI. Run it on an X display and in a D-Bus session of its own (the
accessibility bus is started from there). The window runs in simulator mode with no unit;
the button, the status line and the progress bar must each have a role and a name, and
once a unit is plugged in, the new status must be announced as a change of the status
line's name; pressed through AT-SPI, the button starts the write, and the bar then has
the name of its run.""" 
import os
import subprocess
import sys
import tempfile
import time

try:
    import pyatspi
    from gi.repository import GLib
except ImportError as e:
    print(f"read_by_screen_reader.py: {e} (scripts/bootstrap test installs python3-pyatspi)",
          file=sys.stderr)
    sys.exit(1)

STEP_S = 30


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def walk(node, depth=0):
    yield node
    if depth > 20:
        return
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def find_application(name, deadline):
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def on_session_bus(pid, deadline):
    """Whether process pid has a connection to the session bus before the deadline."""
    def call(method, *args):
        return subprocess.run(["dbus-send", "--session", "--print-reply",
                               "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus." + method, *args],
                              capture_output=True, text=True).stdout
    while time.monotonic() < deadline:
        for name in call("ListNames").split('"')[1::2]:
            if name.startswith(":") and call("GetConnectionUnixProcessID",
                                             "string:" + name).split()[-1:] == [str(pid)]:
                return True
        time.sleep(0.2)
    return False


def described(node):
    return f"{node.getRoleName()} {node.name!r}"


def main(program, simulator):
    with tempfile.TemporaryDirectory(prefix="screen-reader-") as work:
        return read_window(program, simulator, work)


def read_window(program, simulator, work):
    env = dict(os.environ)
    env.update({
        "TMPDIR": work,
        "DFU_UTIL_SIMULATOR_STATE": os.path.join(work, "bus"),
        "DFU_UTIL_SIMULATOR_RETURN_DELAY": "0.2",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "XDG_DATA_HOME": os.path.join(work, "data"),
    })

    def simulated(config):
        subprocess.run([simulator, "--dfu-util-command", "setup_prepared_config",
                        "--fast-progress", config],
                       env=env, check=True, stdout=subprocess.DEVNULL)

    simulated("no_unit")
    window = subprocess.Popen([program, "-s"], env=env, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(work, "program.log"), "w"))
    try:
        # A window that finds the accessibility bus already there when it starts never
        # shows on it; one that is waiting for it joins it once it is started. Nothing
        # here starts the bus before the window is on the session bus, waiting.
        if not on_session_bus(window.pid, time.monotonic() + STEP_S):
            fail("the window never connected to the session bus")
        app = find_application(os.path.basename(program), time.monotonic() + STEP_S)
        if app is None:
            fail("the window never showed up on the accessibility bus")

        # The widgets appear once the window is laid out; the status line once it says
        # that no unit is connected.
        deadline = time.monotonic() + STEP_S
        button = status = bar = None
        while time.monotonic() < deadline and not (button and status and bar):
            nodes = list(walk(app))
            buttons = [n for n in nodes if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name]
            labels = [n for n in nodes if n.getRole() == pyatspi.ROLE_LABEL and
                      "left knob" in n.name]
            bars = [n for n in nodes if n.getRole() == pyatspi.ROLE_PROGRESS_BAR]
            button = buttons[0] if buttons else None
            status = labels[0] if labels else None
            bar = bars[0] if bars else None
            time.sleep(0.2)
        if not button:
            fail("no push button with a name")
        if not status:
            fail("no label that says to hold the left knob (the status line)")
        if not bar:
            fail("no progress bar")
        print(f"ok: {described(button)}")
        print(f"ok: {described(status)}")
        print(f"ok: {bar.getRoleName()} (hidden while no unit is written)")

        announced = []

        def on_name_changed(event):
            if event.source is not None and event.source.getRole() == pyatspi.ROLE_LABEL:
                announced.append(event.source.name)

        pyatspi.Registry.registerEventListener(on_name_changed,
                                               "object:property-change:accessible-name")
        simulated("needs_upgrade")
        loop = GLib.MainLoop()
        end = time.monotonic() + STEP_S

        def check():
            if any("Connected to" in text for text in announced) or time.monotonic() > end:
                loop.quit()
                return False
            return True

        GLib.timeout_add(100, check)
        loop.run()
        pyatspi.Registry.deregisterEventListener(on_name_changed,
                                                 "object:property-change:accessible-name")
        said = [text for text in announced if "Connected to" in text]
        if not said:
            fail(f"no change of the status line was announced; heard {announced!r}")
        print(f"ok: announced {said[0]!r}")

        # A screen reader's user presses the button through its action.
        deadline = time.monotonic() + STEP_S
        while (time.monotonic() < deadline and
               not button.getState().contains(pyatspi.STATE_ENABLED)):
            time.sleep(0.2)
        if not button.getState().contains(pyatspi.STATE_ENABLED):
            fail(f"the button was never enabled: {described(button)}")
        action = button.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        if "Press" not in names:
            fail(f"the button has no Press action, only {names!r}")
        action.doAction(names.index("Press"))
        deadline = time.monotonic() + STEP_S
        while time.monotonic() < deadline and not bar.name:
            time.sleep(0.1)
        if not bar.name:
            fail("the progress bar has no name during the write")
        print(f"ok: {described(bar)}")
    finally:
        window.terminate()
        try:
            window.wait(120)
        except subprocess.TimeoutExpired:
            window.kill()
            window.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
