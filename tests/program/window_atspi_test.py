"""The installer window as a screen reader meets it: the real program on a real
X server (Xvfb), with the accessibility bus on a private session bus, installing
from the local distribution service, read and driven through AT-SPI."""
import ctypes
import ctypes.util
import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

INSTALLER = os.environ.get("OMBREL_ATSPI_INSTALLER", "")
TOOLS_INSTALLER = os.environ.get("OMBREL_ATSPI_TOOLS_INSTALLER", "")
SERVER = os.environ.get("OMBREL_DIST_SERVER", "")
STATE = os.environ.get("OMBREL_ATSPI_STATE", "")
PORT = os.environ.get("OMBREL_ATSPI_PORT", "")
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
TITLE = "Ombrel VM 信箱安装器 · 图形向导（预览版）"

if not INSTALLER:
    pytest.skip("OMBREL_ATSPI_INSTALLER not set (run through ctest)", allow_module_level=True)
_missing = [t for t in ("Xvfb", "dbus-daemon") if not shutil.which(t)]
if not os.path.exists(BUS_LAUNCHER):
    _missing.append(BUS_LAUNCHER)
try:
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib  # noqa: F401  (bound after the bus exists)
except (ImportError, ValueError):
    _missing.append("gir1.2-atspi-2.0 / python3-gi")
if _missing:
    pytest.skip("missing (scripts/bootstrap installs them): " + ", ".join(_missing),
                allow_module_level=True)


def read_line(fd, what, bound=20.0):
    """One line from a pipe the child writes once it is ready."""
    deadline = time.monotonic() + bound
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        assert left > 0, "no answer from " + what
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 256)
            assert chunk, what + " ended before it was ready"
            data += chunk
    return data.decode().strip()


def start_with_ready_pipe(argv, what):
    r, w = os.pipe()
    proc = subprocess.Popen([a.replace("{fd}", str(w)) for a in argv], pass_fds=(w,),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(w)
    try:
        return proc, read_line(r, what)
    finally:
        os.close(r)


def wait_for(pred, what, bound):
    """Polls `pred` while letting AT-SPI events in, up to `bound` seconds."""
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + bound
    while True:
        while ctx.iteration(False):
            pass
        value = pred()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_slow_relay(port, upstream, free_bytes=8192, chunk=1024, pause=0.05):
    """Forwards 127.0.0.1:port to 127.0.0.1:upstream; past the first
    `free_bytes` of each answer, `chunk` bytes per `pause` seconds."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)

    def pipe(src, dst, slow):
        sent = 0
        try:
            while True:
                data = src.recv(chunk if slow else 65536)
                if not data:
                    break
                dst.sendall(data)
                sent += len(data)
                if slow and sent > free_bytes:
                    time.sleep(pause)
        except OSError:
            pass
        finally:
            for sock in (src, dst):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def serve():
        while True:
            try:
                client, _ = listener.accept()
                server = socket.create_connection(("127.0.0.1", upstream))
            except OSError:
                continue
            threading.Thread(target=pipe, args=(client, server, False), daemon=True).start()
            threading.Thread(target=pipe, args=(server, client, True), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()


@pytest.fixture(scope="module")
def session():
    procs = []
    tmp = tempfile.TemporaryDirectory(prefix="ombrel-atspi-")
    try:
        xvfb, display = start_with_ready_pipe(
            ["Xvfb", "-displayfd", "{fd}", "-screen", "0", "2600x2600x24", "-nolisten", "tcp"], "Xvfb")
        procs.append(xvfb)
        # The bus starts the accessibility registry, which needs the display.
        os.environ["DISPLAY"] = ":" + display
        bus, address = start_with_ready_pipe(
            ["dbus-daemon", "--session", "--nofork", "--print-address={fd}"], "dbus-daemon")
        procs.append(bus)
        os.environ["DISPLAY"] = ":" + display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        Atspi.init()

        ready = os.path.join(tmp.name, "service.ready")
        # The service behind a relay on the window's port that slows large
        # answers, so that a download lasts long enough to be read out.
        upstream = free_port()
        start_slow_relay(int(PORT), upstream)
        service = subprocess.Popen([SERVER, "--state", STATE, "--host", "dist.ombrel.test",
                                    "--port", str(upstream), "--ready-file", ready],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        procs.append(service)
        wait_for(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0 or service.poll() is not None,
                 "the distribution service", 30)
        assert service.poll() is None, "the distribution service did not start (port %s taken?)" % PORT
        yield {"display": ":" + display, "bus": address, "tmp": tmp.name}
    finally:
        for p in reversed(procs):
            stop(p)
        tmp.cleanup()


def start_window(session, name, program=None, tools=None):
    """The window on a home of its own; `tools`: stand-ins for the tools
    window (OMBREL_ATSPI_CLT_PROBE, OMBREL_ATSPI_PYTHON3)."""
    home = os.path.join(session["tmp"], name, "home")
    os.makedirs(os.path.join(home, ".claude"), exist_ok=True)
    os.makedirs(os.path.join(session["tmp"], name, "tmp"), mode=0o700, exist_ok=True)
    env = {"HOME": home, "TMPDIR": os.path.join(session["tmp"], name, "tmp"), "PATH": "/usr/bin:/bin",
           "LANG": "C.UTF-8", "DISPLAY": session["display"], "DBUS_SESSION_BUS_ADDRESS": session["bus"],
           "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1"}
    env.update(tools or {})
    proc = subprocess.Popen([program or INSTALLER], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc


def write_tool(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def wait_file(path, bound):
    deadline = time.monotonic() + bound
    while not os.path.exists(path):
        assert time.monotonic() < deadline, "no " + path
        time.sleep(0.02)


def pid_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie until its new parent reaps it.
    with open("/proc/%d/stat" % pid) as f:
        return f.read().split(") ", 1)[1].startswith("Z")


def walk(acc):
    acc.clear_cache()  # names, states and children change as the window does
    yield acc
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def app_of(proc):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == proc.pid:
            return app
    return None


def main_frame(app):
    for i in range(app.get_child_count()):
        frame = app.get_child_at_index(i)
        if frame is not None and frame.get_name() == TITLE:
            return frame
    return None


def fresh_name(acc):
    acc.clear_cache()
    return acc.get_name()


def log_text(frame):
    for acc in walk(frame):
        if acc.get_name() == "安装日志":
            text = acc.get_text_iface()
            return text.get_text(0, text.get_character_count()) if text else ""
    return ""


def showing(acc):
    return acc.get_state_set().contains(Atspi.StateType.SHOWING)


def by_description(frame, description):
    for acc in walk(frame):
        if acc.get_description() == description:
            return acc
    return None


def by_role_and_name(frame, role, name):
    for acc in walk(frame):
        if acc.get_role() == role and acc.get_name() == name:
            return acc
    return None


def press(acc, action):
    for i in range(acc.get_n_actions()):
        if acc.get_action_name(i) == action:
            assert acc.do_action(i)
            return
    raise AssertionError("no action %s on %s" % (action, acc.get_name()))


def focused(frame):
    for acc in walk(frame):
        if acc.get_state_set().contains(Atspi.StateType.FOCUSED) and acc.get_role() != Atspi.Role.FRAME:
            return acc
    return None


CONTROL_ROLES = {Atspi.Role.PUSH_BUTTON, Atspi.Role.CHECK_BOX, Atspi.Role.LABEL, Atspi.Role.TEXT,
                 Atspi.Role.PROGRESS_BAR}


def test_window_through_the_accessibility_bus(session):
    renamed = []
    listener = Atspi.EventListener.new(lambda e: renamed.append((e.source.get_description(), e.source.get_name())))
    listener.register("object:property-change:accessible-name")
    busy = []
    busy_listener = Atspi.EventListener.new(lambda e: busy.append((e.type, e.source.get_role())))
    busy_listener.register("object:state-changed:busy")
    busy_listener.register("object:property-change:accessible-value")
    busy_listener.register("object:value-changed")
    # The progress text, as assistive tools get it: the bar's description.
    described = []

    def on_description(e):
        # The event names the object, not the value: read it at once (the
        # download is slowed by the relay, so the text is still there).
        described.append((e.source.get_role(), e.source.get_description()))
    description_listener = Atspi.EventListener.new(on_description)
    description_listener.register("object:property-change:accessible-description")
    proc = start_window(session, "window")
    try:
        app = wait_for(lambda: app_of(proc), "the window on the accessibility bus", 30)
        frame = wait_for(lambda: main_frame(app), "the main window", 30)
        badge = wait_for(lambda: by_description(frame, "环境状态"), "the status badge", 10)
        # The badge's text is what is read, and it follows the probes.
        wait_for(lambda: fresh_name(badge).startswith("环境状态：系统组件就绪"), "the probed badge", 10)
        checklist = by_description(frame, "就绪清单")
        assert checklist.get_name().startswith("安装完成后，请打开 Ombrel VM 管理器")
        banner_text = by_description(frame, "命令行组件状态")
        assert banner_text is not None
        if showing(banner_text):
            assert banner_text.get_name().startswith("本机尚未安装 Xcode 命令行工具")

        start = by_role_and_name(frame, Atspi.Role.PUSH_BUTTON, "开始一键安装")
        wait_for(lambda: start.get_state_set().contains(Atspi.StateType.ENABLED), "the start button", 10)
        press(start, "Press")
        try:
            wait_for(lambda: fresh_name(checklist).startswith("当前就绪清单：\n"), "the install's checklist", 120)
        except AssertionError:
            raise AssertionError("no checklist after the install; the log says:\n" + log_text(frame))
        wait_for(lambda: any(d == "就绪清单" and n.startswith("当前就绪清单：") for d, n in renamed),
                 "the checklist's change announced", 10)
        # The success is announced, and the bar's busy spells were heard.
        wait_for(lambda: any(n and n.startswith("安装进度：安装完成") for _, n in renamed),
                 "the success announced", 10)
        assert any(role == Atspi.Role.PROGRESS_BAR for _, role in busy), busy
        # The download's figures were read out: amount, share and exact bytes.
        progress = [d for role, d in described if role == Atspi.Role.PROGRESS_BAR and d]
        assert any(" MiB / " in d and "%" in d and "字节" in d for d in progress), progress

        # Every control shown has a role and a name.
        controls = [a for a in walk(frame) if a.get_role() in CONTROL_ROLES and showing(a)]
        assert len(controls) >= 12
        for acc in controls:
            assert acc.get_role_name(), acc
            assert acc.get_name(), acc.get_role_name()
        boxes = [a for a in controls if a.get_role() == Atspi.Role.CHECK_BOX]
        assert len(boxes) >= 6  # the base-app checkbox and the release's hosts

        # Tab walks every enabled control in reading order, from the start button.
        # (Without a window manager the keyboard follows the pointer.)
        box = frame.get_extents(Atspi.CoordType.SCREEN)
        Atspi.generate_mouse_event(box.x + box.width // 2, box.y + 10, "abs")
        press(start, "SetFocus")
        wait_for(lambda: focused(frame) is not None and focused(frame).get_name() == "开始一键安装",
                 "focus on the start button", 10)
        enabled = lambda a: a.get_state_set().contains(Atspi.StateType.ENABLED)  # noqa: E731
        expected = ["安装日志"] + [b.get_name() for b in boxes[1:]]
        expected += [a.get_name() for a in controls if a.get_role() == Atspi.Role.PUSH_BUTTON
                     and enabled(a) and a.get_name() != "开始一键安装"]
        expected += [boxes[0].get_name(), "开始一键安装"]
        seen = []
        for want in expected:
            before = focused(frame)
            Atspi.generate_keyboard_event(0xff09, None, Atspi.KeySynthType.SYM)  # Tab
            now = wait_for(lambda: (f := focused(frame)) is not None and f.get_name() != before.get_name() and f,
                           "focus after Tab (so far %s, then %s)" % (seen, before.get_name()), 10)
            seen.append(now.get_name())
        assert seen == expected

        # An alert (nothing ticked), then the window is closed as a window
        # manager would: the program ends at once.
        for b in boxes[1:]:
            if b.get_state_set().contains(Atspi.StateType.CHECKED):
                press(b, "Toggle")
        apply = by_role_and_name(frame, Atspi.Role.PUSH_BUTTON, "确认写入所选 AI 总控 Skill")
        press(apply, "Press")
        wait_for(lambda: any(by_role_and_name(f, Atspi.Role.LABEL, "未选择任何总控")
                             for f in [app.get_child_at_index(i) for i in range(app.get_child_count())] if f),
                 "the alert", 10)
        # In the alert only its button is focused: nothing unnamed beside it.
        alert = next(f for f in [app.get_child_at_index(i) for i in range(app.get_child_count())]
                     if f and by_role_and_name(f, Atspi.Role.LABEL, "未选择任何总控"))
        wait_for(lambda: [a.get_name() for a in walk(alert)
                          if a.get_state_set().contains(Atspi.StateType.FOCUSED)] == ["知道了"],
                 "focus on the alert's button alone (focused: %s)" % [
                     (a.get_role_name(), a.get_name()) for a in walk(alert)
                     if a.get_state_set().contains(Atspi.StateType.FOCUSED)], 5)
        send_close(session["display"], proc.pid)
        proc.wait(timeout=1.0)
        assert proc.returncode == 0
    finally:
        listener.deregister("object:property-change:accessible-name")
        description_listener.deregister("object:property-change:accessible-description")
        for kind in ("object:state-changed:busy", "object:property-change:accessible-value", "object:value-changed"):
            busy_listener.deregister(kind)
        stop(proc)


def test_a_slow_probe_leaves_the_window_answering_and_closable(session):
    """A tools probe that takes 5 s: the window answers meanwhile and a close
    one second in ends it within a second, the probe with it."""
    name = "slow-probe"
    os.makedirs(os.path.join(session["tmp"], name), exist_ok=True)
    probe = os.path.join(session["tmp"], name, "probe")
    started = os.path.join(session["tmp"], name, "probe.pid")
    write_tool(probe, "echo $$ > '%s.tmp'; mv '%s.tmp' '%s'; exec sleep 5\n" % (started, started, started))
    proc = start_window(session, name, TOOLS_INSTALLER, {"OMBREL_ATSPI_CLT_PROBE": probe})
    try:
        app = wait_for(lambda: app_of(proc), "the window on the accessibility bus", 30)
        frame = wait_for(lambda: main_frame(app), "the main window", 30)
        wait_file(started, 10)
        opened = time.monotonic()
        probe_pid = int(open(started).read())
        badge = by_description(frame, "环境状态")
        t = time.monotonic()
        assert fresh_name(badge) == "环境状态：正在检测…"
        assert time.monotonic() - t < 0.5, "the window did not answer while the probe ran"
        # Closed one second into the probe.
        wait_for(lambda: time.monotonic() - opened >= 1.0, "a second of probing", 2)
        assert not pid_gone(probe_pid), "the probe ended early"
        t = time.monotonic()
        send_close(session["display"], proc.pid)
        proc.wait(timeout=1.0)
        assert time.monotonic() - t < 1.0
        assert proc.returncode == 0
        wait_for(lambda: pid_gone(probe_pid), "the probe ended with the window", 5)
    finally:
        stop(proc)


def frame_named(app, name):
    for i in range(app.get_child_count()):
        f = app.get_child_at_index(i)
        if f is not None and (f.get_name() == name or by_role_and_name(f, Atspi.Role.LABEL, name)):
            return f
    return None


def point_at(acc):
    """Without a window manager the keyboard follows the pointer."""
    box = acc.get_extents(Atspi.CoordType.SCREEN)
    Atspi.generate_mouse_event(box.x + box.width // 2, box.y + 5, "abs")


def key(sym):
    Atspi.generate_keyboard_event(sym, None, Atspi.KeySynthType.SYM)


def test_keyboard_export_then_space_leaves_the_checkbox(session):
    """Export by keyboard through the save panel and the alert; the next
    Space presses the export button again instead of unticking the checkbox."""
    proc = start_window(session, "keyboard-export")
    try:
        app = wait_for(lambda: app_of(proc), "the window on the accessibility bus", 30)
        frame = wait_for(lambda: main_frame(app), "the main window", 30)
        base_box = wait_for(lambda: by_role_and_name(
            frame, Atspi.Role.CHECK_BOX, "若本机尚未安装免费开源底座 Ombrel VM Manager，自动下载并安装（强制校验 SHA-256）"),
            "the base checkbox", 10)
        # Once the probes answer, the start button takes the keyboard: moved
        # before that, the focus would be taken back from the export button.
        start = by_role_and_name(frame, Atspi.Role.PUSH_BUTTON, "开始一键安装")
        wait_for(lambda: start.get_state_set().contains(Atspi.StateType.ENABLED), "the start button", 30)
        base_box.clear_cache()
        ticked = base_box.get_state_set().contains(Atspi.StateType.CHECKED)
        export = by_role_and_name(frame, Atspi.Role.PUSH_BUTTON, "导出诊断日志")
        point_at(frame)
        press(export, "SetFocus")
        wait_for(lambda: (f := focused(frame)) is not None and f.get_name() == "导出诊断日志", "focus on export", 10)
        key(0x20)  # Space
        panel = wait_for(lambda: frame_named(app, "导出脱敏诊断日志 (.zip)"), "the save panel", 10)
        point_at(panel)
        key(0xff0d)  # Return: save under the proposed name
        alert = wait_for(lambda: frame_named(app, "诊断日志已导出"), "the export's alert", 30)
        point_at(alert)
        key(0xff0d)  # Return: dismissed
        wait_for(lambda: frame_named(app, "诊断日志已导出") is None, "the alert gone", 10)
        point_at(frame)
        wait_for(lambda: (f := focused(frame)) is not None and f.get_name() == "导出诊断日志",
                 "the keyboard back on the export button", 10)
        key(0x20)  # Space again
        panel = wait_for(lambda: frame_named(app, "导出脱敏诊断日志 (.zip)"), "the save panel again", 10)
        base_box.clear_cache()
        assert base_box.get_state_set().contains(Atspi.StateType.CHECKED) == ticked
        point_at(panel)
        key(0xff1b)  # Escape
    finally:
        stop(proc)


def test_cancel_while_the_install_core_runs(session):
    """Cancel pressed while the install core works: the window is ready again,
    says so, leaves no working folder and the installed release as it was."""
    name = "cancel"
    base = os.path.join(session["tmp"], name)
    os.makedirs(base, exist_ok=True)
    hold = os.path.join(base, "hold")
    held = os.path.join(base, "held")
    python = os.path.join(base, "python3")
    write_tool(python, 'case "$2" in */installer/entry.py) if [ "$3" = install ] && [ -e \'%s\' ]; then '
                       ': > \'%s\'; exec sleep 120; fi ;; esac\nexec /usr/bin/python3 "$@"\n' % (hold, held))
    renamed = []
    listener = Atspi.EventListener.new(lambda e: renamed.append(e.source.get_name()))
    listener.register("object:property-change:accessible-name")
    proc = start_window(session, name, TOOLS_INSTALLER, {"OMBREL_ATSPI_PYTHON3": python})
    try:
        app = wait_for(lambda: app_of(proc), "the window on the accessibility bus", 30)
        frame = wait_for(lambda: main_frame(app), "the main window", 30)
        start = by_role_and_name(frame, Atspi.Role.PUSH_BUTTON, "开始一键安装")
        base_box = wait_for(lambda: by_role_and_name(
            frame, Atspi.Role.CHECK_BOX, "若本机尚未安装免费开源底座 Ombrel VM Manager，自动下载并安装（强制校验 SHA-256）"),
            "the base checkbox", 10)
        if base_box.get_state_set().contains(Atspi.StateType.CHECKED):
            press(base_box, "Toggle")
        wait_for(lambda: start.get_state_set().contains(Atspi.StateType.ENABLED), "the start button", 10)
        # A first install puts a release in place.
        press(start, "Press")
        current = os.path.join(base, "home", "Library", "Application Support", "OmbrelVMManager-Mailbox", "current")
        wait_for(lambda: os.path.exists(os.path.join(current, "release.json")) and
                 start.get_state_set().contains(Atspi.StateType.ENABLED), "the first install", 120)
        before = open(os.path.join(current, "release.json")).read()
        target = os.readlink(current) if os.path.islink(current) else None

        open(hold, "w").close()
        press(start, "Press")
        cancel = wait_for(lambda: (c := by_role_and_name(frame, Atspi.Role.PUSH_BUTTON, "取消安装")) and showing(c) and c,
                          "the cancel button", 10)
        assert cancel.get_description()
        wait_file(held, 120)
        press(cancel, "Press")
        wait_for(lambda: log_text(frame).endswith("操作已取消\n"), "the cancellation logged", 15)
        wait_for(lambda: start.get_state_set().contains(Atspi.StateType.ENABLED), "ready again", 10)
        wait_for(lambda: any(n and n.startswith("安装进度：安装已取消") for n in renamed), "the cancel announced", 10)
        assert not showing(cancel) or not cancel.get_state_set().contains(Atspi.StateType.VISIBLE)
        assert [e for e in os.listdir(os.path.join(base, "tmp")) if e.startswith("qzk-")] == []
        assert open(os.path.join(current, "release.json")).read() == before
        if target is not None:
            assert os.readlink(current) == target
    finally:
        listener.deregister("object:property-change:accessible-name")
        stop(proc)


# --- a window manager's close, by hand --------------------------------------

class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def send_close(display_name, pid):
    """WM_DELETE_WINDOW to the program's top-level windows that are not
    transient for another: its main window, not the alert."""
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                     ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display_name.encode())
    assert dpy, "cannot open " + display_name
    try:
        def prop(win, atom_name):
            atom = x.XInternAtom(dpy, atom_name, 0)
            t, f, n, rest = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.POINTER(ctypes.c_ubyte)()
            if x.XGetWindowProperty(dpy, win, atom, 0, 1, 0, 0, ctypes.byref(t), ctypes.byref(f),
                                    ctypes.byref(n), ctypes.byref(rest), ctypes.byref(data)) != 0:
                return None
            value = None
            if n.value and f.value == 32:
                value = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]
            if data:
                x.XFree(data)
            return value

        root = x.XDefaultRootWindow(dpy)
        r, p = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x.XQueryTree(dpy, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(count))
        wins = [children[i] for i in range(count.value)]
        if children:
            x.XFree(children)
        # (Qt ignores the message on its hidden leader window.)
        targets = [w for w in wins if prop(w, b"_NET_WM_PID") == pid and prop(w, b"WM_TRANSIENT_FOR") is None]
        assert targets, "no main window of process %d" % pid
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = targets[0]
        ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        for w in targets:
            ev.xclient.window = w
            x.XSendEvent(dpy, w, 0, 0, ctypes.byref(ev))
        x.XFlush(dpy)
    finally:
        x.XCloseDisplay(dpy)
