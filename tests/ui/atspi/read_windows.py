"""Reads the window tour through AT-SPI as a screen reader does: every control
is named, the expected controls are there with their roles and states, and no
contact's internal id is a text anywhere; then switches a contact's
auto-reply through its check box's actions, as a reader's user would. Prints
what failed; exits 1 then."""
import os
import sys
import time

import pyatspi
from gi.repository import GLib

APP = "mirvo-window-tour"
IDS = ("@80b180d7aa", "@f1", "@@fc17ee")
CONTROLS = {"push button", "check box", "page tab", "text", "password text", "table",
            "tree table", "tree", "entry", "toggle button"}
CHECKED, SELECTED = pyatspi.STATE_CHECKED, pyatspi.STATE_SELECTED

# window name -> (role, name, state that must be on, or off when prefixed "!")
WANTED = {
    "Mirvo客服助手-主窗口": [("push button", n, None) for n in (
        "最小化", "关闭", "停止", "聊天记录", "定时", "设置", "帮助", "教机器人", "提建议",
        "监听转发", "定时群发", "红包通知", "全选", "取消全选", "查找")] + [
        ("page tab", "微信好友", "selected"), ("page tab", "微信群", "!selected"),
        ("text", "查找昵称", None), ("table", "微信好友", None),
        ("table column header", "自动回复", None), ("table cell", "李四😄", None),
        ("check box", "李四😄", "checked"), ("check box", "運誠", "!checked")],
    "Mirvo客服助手微信版": [("text", "站点名称", None), ("text", "客服账号", None),
                        ("password text", "密码", None), ("push button", "登录", None),
                        ("push button", "注册", None)],
    "Mirvo客服助手-发送窗口": [("text", "发送消息给李四😄", None), ("push button", "确定", None),
                          ("push button", "关闭", None)],
    "你确定要退出吗？": [("push button", "确定", None), ("push button", "取消", None)],
    "Mirvo客服助手-聊天记录窗口": [("push button", "关闭", None), ("text", "聊天内容", None)],
    "error": [("push button", "确定", None)],
}


def walk(acc, depth=0):
    if acc is None or depth > 40:
        return
    yield acc
    for i in range(acc.childCount):
        yield from walk(acc.getChildAtIndex(i), depth + 1)


def texts(acc):
    out = [acc.name or "", acc.description or ""]
    try:
        t = acc.queryText()
        out.append(t.getText(0, min(t.characterCount, 2000)))
    except NotImplementedError:
        pass
    return out


def find_app():
    # The program registers itself when its windows come up; give it a moment.
    for _ in range(100):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == APP:
                return app
        time.sleep(0.1)
    return None


def record_says(name, on):
    """Whether the window tour last told the contact's record as `on`."""
    wanted = f"auto-reply {name} {1 if on else 0}"
    with open(os.environ["MIRVO_TOUR_LOG"], encoding="utf-8") as log:
        told = [line.strip() for line in log if line.startswith(f"auto-reply {name} ")]
    return bool(told) and told[-1] == wanted


def switch(box, action):
    """Runs the check box's action (by name) and waits, at most 5 s, for the
    box to tell its new state. Returns the state told (None when it told
    nothing), or the box's action names when it has no such action."""
    acts = box.queryAction()
    names = [acts.getName(i) for i in range(acts.nActions)]
    lowered = [n.lower() for n in names]
    if action not in lowered:
        return names
    loop = GLib.MainLoop()
    told = []

    def on_change(event):
        if event.source.getRoleName() == "check box" and event.source.name == box.name:
            told.append(bool(event.detail1))
            loop.quit()

    pyatspi.Registry.registerEventListener(on_change, "object:state-changed:checked")
    acts.doAction(lowered.index(action))
    if not told:
        GLib.timeout_add_seconds(5, loop.quit)
        loop.run()
    pyatspi.Registry.deregisterEventListener(on_change, "object:state-changed:checked")
    return told[0] if told else None


def check_switching(window, failures):
    boxes = [a for a in walk(window) if a.getRoleName() == "check box" and a.name == "運誠"]
    if not boxes:
        failures.append("no auto-reply check box to switch")
        return
    box = boxes[0]
    for action, on in (("toggle", True), ("press", False)):
        told = switch(box, action)
        if isinstance(told, list):
            failures.append(f"the check box has no {action} action (has {told})")
            continue
        if told != on:
            failures.append(f"{action}: the check box told {told}, not its new state")
        if box.getState().contains(CHECKED) != on:
            failures.append(f"{action}: the check box is not {'checked' if on else 'unchecked'}")
        if not record_says("運誠", on):
            failures.append(f"{action}: the contact's auto-reply is not {'on' if on else 'off'}")


def main():
    app = find_app()
    if app is None:
        print(f"{APP} is not on the accessibility bus")
        return 1
    failures = []
    windows = {}
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is not None:
            windows.setdefault(w.name, w)
    for title, wanted in WANTED.items():
        window = windows.get(title)
        if window is None:
            failures.append(f"no window named {title!r} (found {sorted(windows)})")
            continue
        nodes = []
        for acc in walk(window):
            states = acc.getState()
            nodes.append((acc.getRoleName(), acc.name or "", states))
            role = acc.getRoleName()
            checkable_cell = role == "table cell" and states.contains(pyatspi.STATE_CHECKABLE)
            if (role in CONTROLS or checkable_cell) and not (acc.name or "").strip():
                failures.append(f"{title}: a {role} without a name")
            for text in texts(acc):
                for i in IDS:
                    if i in text:
                        failures.append(f"{title}: the id {i} in {text!r}")
        for role, name, state in wanted:
            found = [n for n in nodes if n[0] == role and n[1] == name]
            if not found:
                failures.append(f"{title}: no {role} named {name!r}")
                continue
            if state:
                want = not state.startswith("!")
                flag = CHECKED if state.strip("!") == "checked" else SELECTED
                if found[0][2].contains(flag) != want:
                    failures.append(f"{title}: {role} {name!r} is not {state}")
        print(f"{title}: {len(nodes)} nodes read")
        if title == "Mirvo客服助手-主窗口":
            check_switching(window, failures)
    for f in failures:
        print("FAIL", f)
    print(f"windows read: {len(WANTED)}, faults: {len(failures)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
