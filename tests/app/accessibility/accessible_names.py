#!/usr/bin/python3
"""Walks the running desktop application through AT-SPI, the way a screen
reader sees it: the sign-in screen, then (signed in through the same
interface) both tabs of the main view and the History dialog. Fails on any
input field, table or button without a name, and when the two Browse buttons
of a tab do not say which folder each chooses.

Reads KORVANE_TEST_EMAIL and KORVANE_TEST_AUTH_STRING for the sign-in."""

import os
import sys
import time

import pyatspi

WAIT_SECONDS = 120

# What must have a name: input fields, tables and buttons of every kind.
NAMED_ROLES = {
    pyatspi.ROLE_TEXT: "text field",
    pyatspi.ROLE_PASSWORD_TEXT: "password field",
    pyatspi.ROLE_ENTRY: "entry",
    pyatspi.ROLE_SPIN_BUTTON: "spin box",
    pyatspi.ROLE_COMBO_BOX: "combo box",
    pyatspi.ROLE_TABLE: "table",
    pyatspi.ROLE_TREE_TABLE: "table",
    pyatspi.ROLE_PUSH_BUTTON: "button",
    pyatspi.ROLE_TOGGLE_BUTTON: "button",
    pyatspi.ROLE_RADIO_BUTTON: "radio button",
    pyatspi.ROLE_CHECK_BOX: "check box",
}
# Their cells and headers are the table's own, named by the model.
NOT_WALKED = {pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_LIST, pyatspi.ROLE_MENU_BAR}


# What is shown when a wait gives up: the window's labels and controls.
shown_on_failure = []


def wait_for(what, find):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        try:
            found = find()
        except Exception:  # the tree changes under the walk: look again
            found = None
        if found:
            return found
        time.sleep(0.2)
    for root in shown_on_failure:
        for _, path in walk(root):
            print("  shown:", " > ".join(path), file=sys.stderr)
    sys.exit(f"accessible names: gave up waiting for {what}")


def children(node):
    try:
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return []


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def walk(node, path=()):
    """Every showing node below `node`, with the path of names leading to it."""
    for child in children(node):
        if child is None or not showing(child):
            continue
        here = path + (f"{child.getRoleName()} '{child.name}'",)
        yield child, here
        if child.getRole() not in NOT_WALKED:
            yield from walk(child, here)


def find(root, role, name=None):
    """The first showing node of `role` below `root`; with `name`, the first
    whose name starts with it."""
    for node, _ in walk(root):
        if node.getRole() == role and (name is None or node.name.startswith(name)):
            return node
    return None


def the_application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        if app is not None and app.name == "Korvane Batch Encryption Tool":
            return app
    return None


def press(button):
    action = button.queryAction()
    names = [action.getName(i).lower() for i in range(action.nActions)]
    action.doAction(names.index("press") if "press" in names else 0)


problems = []


def check_names(root, where):
    seen = 0
    for node, path in walk(root):
        role = node.getRole()
        if role in NAMED_ROLES:
            seen += 1
            if not node.name.strip():
                problems.append(f"{where}: {NAMED_ROLES[role]} without a name at {' > '.join(path)}")
    if seen == 0:
        problems.append(f"{where}: no input field, table or button found at all")


def check_browse_buttons(root, where, folders):
    """The Browse buttons of a tab: different names, each naming its folder."""
    browse = [node.name for node, _ in walk(root)
              if node.getRole() == pyatspi.ROLE_PUSH_BUTTON
              and any(folder in node.name.lower() for folder in ("folder", "directory"))]
    if len(browse) != len(folders) or len(set(browse)) != len(browse):
        problems.append(f"{where}: Browse buttons named {browse}, not one distinct name for each of {folders}")
        return
    for folder in folders:
        if not any(folder in name.lower() for name in browse):
            problems.append(f"{where}: no Browse button names the {folder} folder (names: {browse})")


def main():
    email = os.environ["KORVANE_TEST_EMAIL"]
    auth = os.environ["KORVANE_TEST_AUTH_STRING"]
    app = wait_for("the application on the accessibility bus", the_application)
    window = wait_for("the main window", lambda: find(app, pyatspi.ROLE_FRAME))
    shown_on_failure.append(window)

    # The sign-in screen.
    wait_for("the sign-in button", lambda: find(window, pyatspi.ROLE_PUSH_BUTTON, "Sign In"))
    check_names(window, "sign-in screen")
    email_field = find(window, pyatspi.ROLE_TEXT)
    code_field = find(window, pyatspi.ROLE_PASSWORD_TEXT)
    if email_field is None or code_field is None:
        sys.exit("accessible names: the e-mail or authentication field is missing")
    email_field.queryEditableText().setTextContents(email)
    code_field.queryEditableText().setTextContents(auth)
    press(find(window, pyatspi.ROLE_PUSH_BUTTON, "Sign In"))

    # The main view, one tab after the other.
    wait_for("the main view", lambda: find(window, pyatspi.ROLE_PUSH_BUTTON, "Sign Out"))
    tabs = wait_for("the two tabs", lambda: [node for node, _ in walk(window)
                                              if node.getRole() == pyatspi.ROLE_PAGE_TAB] or None)
    if len(tabs) != 2:
        sys.exit(f"accessible names: {len(tabs)} tabs instead of 2")
    wait_for("the manual screen", lambda: find(window, pyatspi.ROLE_PUSH_BUTTON, "Retry failed"))
    check_names(window, "manual tab")
    check_browse_buttons(window, "manual tab", ["input", "output"])

    press(tabs[1])
    wait_for("the automatic screen", lambda: find(window, pyatspi.ROLE_PUSH_BUTTON, "History"))
    check_names(window, "automatic tab")
    check_browse_buttons(window, "automatic tab", ["watch", "output"])

    # The History dialog, a window of its own.
    history_button = wait_for("the History button to be usable",
                              lambda: (lambda b: b if b is not None and b.getState().contains(
                                  pyatspi.STATE_ENABLED) else None)(find(window, pyatspi.ROLE_PUSH_BUTTON, "History")))
    press(history_button)

    def history_dialog():
        for node in children(app):
            if node is not None and node.getRole() == pyatspi.ROLE_DIALOG and find(node, pyatspi.ROLE_TABLE):
                return node
        return None

    check_names(wait_for("the History dialog", history_dialog), "History dialog")

    for problem in problems:
        print(problem)
    if problems:
        sys.exit(1)
    print("accessible names: every input field, table and button is named")


if __name__ == "__main__":
    main()
