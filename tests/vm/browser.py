"""Headless Chromium (Debian's chromium) for the tests of web pages: loads
a page, lets its scripts run, and gives the document as it then stands
and a screenshot. Chromium comes from PATH, or from $DELVARIN_CHROMIUM."""

import os
import shutil
import subprocess
import tempfile
from html.parser import HTMLParser

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars"]


def chromium():
    found = os.environ.get("DELVARIN_CHROMIUM") or shutil.which("chromium")
    assert found, "chromium is not installed (tools/host-packages.txt names it)"
    return found


def _run(prefix, url, extra, timeout):
    with tempfile.TemporaryDirectory(prefix="chromium-profile-") as profile:
        command = [*prefix, chromium(), *FLAGS, f"--user-data-dir={profile}",
                   # Time for the page's script to fetch and draw the status.
                   "--virtual-time-budget=3000", *extra, url]
        # The sandbox needs an unprivileged user; as root it cannot start.
        if os.geteuid() == 0:
            command.insert(len(prefix) + 1, "--no-sandbox")
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        assert done.returncode == 0, done.stderr[-3000:]
        return done.stdout


def load(url, screenshot, prefix=(), timeout=120):
    """The document at `url` after its scripts ran, as HTML text; a
    screenshot of it goes to `screenshot`. `prefix` runs chromium under
    another command (such as `ip netns exec NS`)."""
    dom = _run(prefix, url, ["--dump-dom"], timeout)
    _run(prefix, url, [f"--screenshot={screenshot}", "--window-size=1600,900"], timeout)
    assert os.path.getsize(screenshot) > 0
    return dom


class Document(HTMLParser):
    """What a person sees of a document: the text of each element by id,
    and the table rows (<tr> with a data-mac) as lists of cell texts,
    with the progress bars' values."""

    def __init__(self, html):
        super().__init__()
        self.rows = {}        # data-mac -> {"class", "cells", "bars"}
        self.texts = {}       # id -> text
        self.tags_in_rows = set()
        self._row = None
        self._ids = []        # (id, depth) being read
        self._depth = 0
        self.feed(html)

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
            "source", "track", "wbr"}

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in self.VOID:
            return
        self._depth += 1
        if "id" in attrs:
            self._ids.append((attrs["id"], self._depth))
            self.texts[attrs["id"]] = ""
        if tag == "tr" and "data-mac" in attrs:
            self._row = {"class": attrs.get("class", ""), "cells": [], "bars": []}
            self.rows[attrs["data-mac"]] = self._row
        elif self._row is not None:
            self.tags_in_rows.add(tag)
            if tag == "td":
                self._row["cells"].append("")
            if tag == "progress":
                self._row["bars"].append((float(attrs.get("value", 0)),
                                          float(attrs.get("max", 1))))

    def handle_endtag(self, tag):
        if tag in self.VOID:
            return
        if tag == "tr":
            self._row = None
        while self._ids and self._ids[-1][1] >= self._depth:
            self._ids.pop()
        self._depth -= 1

    def handle_data(self, data):
        for element, _ in self._ids:
            self.texts[element] += data
        if self._row is not None and self._row["cells"]:
            self._row["cells"][-1] += data
