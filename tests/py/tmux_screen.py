"""A terminal program run in a private tmux server, for the newsreader tests.

Screen starts the command with HOME set to a directory of the test's own and
reads the program's screen back through the pane; every wait is bounded.
"""
import os
import re
import subprocess
import sys
import time
import unittest

TMUX_WAIT_S = 15    # bounds each tmux command
SCREEN_WAIT_S = 30  # bounds every wait for the program's screen


class Screen:
    """A program running in a private tmux server, read through its pane."""

    def __init__(self, name, command, home):
        self.tmux = ["tmux", "-L", "orvex-%s-%d" % (name, os.getpid())]
        self.last = ""
        subprocess.run(self.tmux + ["new-session", "-d", "-s", "r", "-x", "200", "-y", "60",
                                    "env HOME='%s' TERM=xterm LANG=C.UTF-8 %s; echo READER-EXIT=$?;"
                                    " sleep 300" % (home, command)],
                       check=True, timeout=TMUX_WAIT_S)
        # The reader runs in the process group of the pane's shell.
        r = subprocess.run(self.tmux + ["display-message", "-p", "-t", "r", "#{pane_pid}"],
                           capture_output=True, check=True, timeout=TMUX_WAIT_S)
        self.group = int(r.stdout)

    def pane(self):
        r = subprocess.run(self.tmux + ["capture-pane", "-p", "-t", "r"], capture_output=True,
                           timeout=TMUX_WAIT_S)
        self.last = r.stdout.decode("utf-8", "replace")
        return self.last

    def keys(self, *keys):
        subprocess.run(self.tmux + ["send-keys", "-t", "r"] + list(keys), check=True,
                       timeout=TMUX_WAIT_S)

    def wait(self, regex, what):
        """Polls the pane until regex shows; fails, showing the pane, if it does not."""
        end = time.monotonic() + SCREEN_WAIT_S
        while time.monotonic() < end:
            if re.search(regex, self.pane(), re.M):
                return self.last
            if "READER-EXIT=" in self.last:
                break
            time.sleep(0.3)
        sys.stderr.write("no %s on the screen:\n%s\n" % (what, "\n".join(l for l in self.last.splitlines() if l.strip())))
        raise AssertionError("no %s on the screen" % what)

    def close(self):
        """Ends the reader and waits until it is gone, so nothing it writes
        on its way out lands in a directory being removed."""
        subprocess.run(self.tmux + ["kill-server"], capture_output=True, timeout=TMUX_WAIT_S)
        end = time.monotonic() + TMUX_WAIT_S
        while time.monotonic() < end:
            try:
                os.killpg(self.group, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)


class ReaderTest(unittest.TestCase):
    """A test that runs newsreaders, each on a screen of its own (closed when
    the test ends) and with a home directory of its own."""

    def reader_home(self, below, name):
        home = os.path.join(below, name + "-home")
        os.mkdir(home)
        return home

    def start(self, name, command, home):
        screen = Screen(name, command, home)
        self.addCleanup(screen.close)
        return screen
