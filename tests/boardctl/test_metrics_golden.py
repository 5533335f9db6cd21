"""The whole page of boardctl metrics for a fixed rack of boardsim boards
against the golden file golden/metrics.txt, as node_exporter's end-to-end
test does: a change of the page's format shows as a diff.

What varies between runs is masked: the boards' ports (each board becomes
BOARD0, BOARD1, ... in the order named) and the read durations. The boards
measure what their configuration and the supplies set here say, without
noise, so every other value is fixed. BOARDLINK_UPDATE_GOLDEN=1 writes the
page as it is now into the golden file instead.
"""
from __future__ import annotations

import difflib
import http.client
import os
import re
import subprocess
from pathlib import Path
from typing import TYPE_CHECKING

from conftest import BOARDCTL, Programs, first_line

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory

GOLDEN = Path(__file__).resolve().parent / "golden"


def masked(page: str, boards: list[str]) -> str:
    for index, board in enumerate(boards):
        page = page.replace(f'board="{board}"', f'board="BOARD{index}"')
    page = re.sub(r"^(boardlink_exporter_build_info\{version=)\"[^\"]*\"", r'\1"VERSION"', page, flags=re.M)
    return re.sub(r"^(boardlink_read_duration_seconds\{[^}]*\}|boardlink_exporter_scrape_duration_seconds) \S+$",
                  r"\1 SECONDS", page, flags=re.M)


def promtool_problems(page: str) -> str:
    """What promtool check metrics says of the page: empty when it takes it whole."""
    checked = subprocess.run(["promtool", "check", "metrics"], input=page.encode(), capture_output=True, timeout=30)
    return checked.stdout.decode(errors="replace") + checked.stderr.decode(errors="replace")


def test_the_metrics_page_is_the_golden_one(boardsim: BoardsimFactory, programs: Programs, tmp_path: Path) -> None:
    sim = boardsim(config=GOLDEN / "metrics-boards.toml")
    boards = sim.addresses
    sim.control.write_register(0, 53, 330)
    sim.control.write_register(1, 53, 345)
    boards_file = tmp_path / "boards.txt"
    # A name with a quote, a backslash and a letter beyond ASCII, which the page escapes as the format says.
    boards_file.write_text(f"{boards[0]} rack-1\n{boards[1]} Prüf\"platz\\2\n{boards[2]} rack-3\n{boards[3]} rack-4\n",
                           encoding="utf-8")

    metrics = programs.start(BOARDCTL, "metrics", "--listen", "127.0.0.1:0", "--scrape-timeout", "2",
                             "--boards-file", str(boards_file), stdout=subprocess.PIPE)
    serving = re.search(r"http://127\.0\.0\.1:(\d+)/metrics", first_line(metrics))
    assert serving, "boardctl metrics did not say where it serves"
    # http.client, not urllib: urllib would send the request to whatever proxy the environment names.
    connection = http.client.HTTPConnection("127.0.0.1", int(serving.group(1)), timeout=30)
    try:
        connection.request("GET", "/metrics")
        response = connection.getresponse()
        status, content_type, page = response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        connection.close()
    assert (status, content_type) == (200, "text/plain; version=0.0.4; charset=utf-8")

    assert promtool_problems(page) == ""
    actual = masked(page, boards)
    golden = GOLDEN / "metrics.txt"
    if os.environ.get("BOARDLINK_UPDATE_GOLDEN"):
        golden.write_text(actual)
    expected = golden.read_text()
    assert actual == expected, "the page differs from golden/metrics.txt:\n" + "".join(
        difflib.unified_diff(expected.splitlines(True), actual.splitlines(True), "golden/metrics.txt", "page"))
    # Prometheus's own linter: names, units, help texts.
    lint = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True, text=True, timeout=30)
    assert (lint.returncode, lint.stdout + lint.stderr) == (0, "")
