"""boardctl qualify over a boardsim rack: the documented plan's verdicts per
board and step, the JUnit XML read back, the JSON samples, every supply off
after a run and after an interrupted one, plans it refuses; the same from
Python (boardlink.qualify.run), and the HTML report in headless Chromium."""
from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from typing import TYPE_CHECKING, Dict, Tuple

import pytest

from conftest import BOARDCTL

if TYPE_CHECKING:
    from boardlink.testing import Boardsim, BoardsimFactory

PLAN = Path(__file__).resolve().parents[2] / "docs" / "qualify-plan.toml"
PYTHON_PACKAGE = Path(os.environ["BOARDLINK_PYTHON_PACKAGE"])  # the package as the build wrote it

# Eight modules, two weak in known ways: board 3's supply low alarm sits
# above the -5 % margin, board 6 loses its signal under 30 mV of noise.
RACK = """
boards = 8
[[board]]
boards = "0-2"
module = { type = "sfp", supply-power = 1.0, inrush-ma = 800, inrush-ms = 3 }
[[board]]
boards = 3
module = { type = "sfp", supply-power = 1.0, thresholds = { supply = [3.6, 3.15, 3.5, 3.2] } }
[[board]]
boards = "4-5"
module = { type = "qsfp", supply-power = 2.5, inrush-ma = 1500, inrush-ms = 5 }
[[board]]
boards = 6
module = { type = "qsfp", supply-power = 2.5, noise = { above-mv = 30, band-hz = [1000, 100000] } }
[[board]]
boards = 7
module = { type = "qsfp-dd", power-class = 5, power-up-ms = 50 }
"""
WEAK = {3: "margin-low", 6: "noise-sweep"}
STEPS = ["power-up", "nominal", "margin-low", "margin-high", "noise-sweep"]
MODULE_VCC, NOISE_AMPLITUDE = 53, 57


@pytest.fixture
def rack(boardsim: BoardsimFactory, tmp_path: Path) -> Boardsim:
    config = tmp_path / "rack.toml"
    config.write_text(RACK)
    sim = boardsim(config=config)
    for board in range(8):  # whatever a run before left: supplies on, noise on
        sim.control.write_register(board, MODULE_VCC, 330)
        sim.control.write_register(board, NOISE_AMPLITUDE, 40)
    return sim


def qualify(sim: Boardsim, plan: Path, *extra: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([BOARDCTL, "--board", ",".join(sim.addresses), "qualify", "--plan", str(plan), *extra],
                          capture_output=True, text=True, timeout=120)


def wait_for_soak(sim: Boardsim) -> None:
    """Until every board has the soak's 20 mV of noise on its supply."""
    deadline = time.monotonic() + 20
    while not all(sim.control.read_register(b, NOISE_AMPLITUDE) == 20 for b in range(8)):
        assert time.monotonic() < deadline, "the plan never reached its soak on every board"
        time.sleep(0.02)


def assert_every_supply_off(sim: Boardsim) -> None:
    for board in range(8):
        assert sim.control.read_register(board, MODULE_VCC) == 0, board
        assert sim.control.read_register(board, NOISE_AMPLITUDE) == 0, board


def test_exactly_the_weak_modules_fail_their_steps_in_the_junit_report(rack: Boardsim, tmp_path: Path) -> None:
    junit, report = tmp_path / "junit.xml", tmp_path / "report.json"
    done = qualify(rack, PLAN, "--junit", str(junit), "--json", str(report))
    assert done.returncode == 1, done.stderr
    assert "6 of 8 boards passed" in done.stdout

    root = ElementTree.parse(junit).getroot()
    assert (root.get("tests"), root.get("failures"), root.get("errors")) == ("40", "2", "0")
    suites = root.findall("testsuite")
    assert [suite.get("name") for suite in suites] == rack.addresses
    failed: Dict[Tuple[int, str], str] = {}
    for board, suite in enumerate(suites):
        cases = suite.findall("testcase")
        assert [case.get("name") for case in cases] == STEPS
        for case in cases:
            properties = {p.get("name"): p.get("value") for p in case.iter("property")}
            assert properties["serial"] == f"BS{board:07d}"
            if (failure := case.find("failure")) is not None:
                failed[(board, case.get("name", ""))] = failure.get("message", "")
    assert set(failed) == set(WEAK.items())
    assert failed[(3, "margin-low")] == "thresholds: supply 3.141 V beyond its low alarm 3.15 V"
    assert failed[(6, "noise-sweep")].startswith("at 50 mV 20000 Hz: ")  # 25 mV passed

    document = json.loads(report.read_text())
    boards = document["boards"]
    assert [b["passed"] for b in boards] == [board not in WEAK for board in range(8)]
    assert boards[7]["module"]["power-class"] == 5
    sweep = boards[6]["steps"][4]["samples"]
    assert [s["noise-mv"] for s in sweep] == [10] * 3 + [25] * 3 + [50] * 3
    assert all("failures" in s for s in sweep[6:]) and not any("failures" in s for s in sweep[:6])
    # The power-up profile: the inrush at switch-on, settled to the module's draw by the end.
    # Its 5 ms decay leaves more than 200 mA above the draw for 10 ms and nothing by the
    # profile's end at 30 ms. With a 2 ms decay and 1,000 mA asked, a first read that a
    # loaded machine delayed by 1 ms failed.
    profile = boards[4]["steps"][0]["profile"]
    assert len(profile) >= 2 and profile[0][1] > profile[-1][1] + 200
    assert abs(profile[-1][1] - (100 + 2500 / 3.3)) < 20
    assert_every_supply_off(rack)


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_run_leaves_every_supply_off(rack: Boardsim, tmp_path: Path, stop: int) -> None:
    plan = tmp_path / "slow.toml"
    plan.write_text('[[step]]\nname = "soak"\nsupply = "3.30"\nsettle-ms = 60000\n'
                    'noise = { amplitude-mv = 20, frequency-hz = 1000 }\n'
                    '[[step]]\nname = "after"\nsupply = "3.45"\n')
    junit = tmp_path / "junit.xml"
    for board in range(8):
        rack.control.write_register(board, MODULE_VCC, 0)
    command = [BOARDCTL, "--board", ",".join(rack.addresses), "qualify", "--plan", str(plan), "--junit", str(junit)]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_soak(rack)
        process.send_signal(stop)
        _, errors = process.communicate(timeout=20)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 128 + stop, errors
    assert_every_supply_off(rack)
    cases = ElementTree.parse(junit).getroot().iter("testcase")
    assert {case.get("name"): case.find("skipped") is not None for case in cases} == {"soak": True, "after": True}


def test_a_second_signal_ends_a_run_whose_supplies_are_still_being_put_back(rack: Boardsim,
                                                                           tmp_path: Path) -> None:
    plan = tmp_path / "soak.toml"
    plan.write_text('[[step]]\nname = "soak"\nsupply = "3.30"\nsettle-ms = 60000\n'
                    'noise = { amplitude-mv = 20, frequency-hz = 1000 }\n')
    for board in range(8):
        rack.control.write_register(board, NOISE_AMPLITUDE, 0)
    # A board that stops answering holds its put-back up for 20 s, its time limit.
    command = [BOARDCTL, "--board", ",".join(rack.addresses), "--timeout", "20000", "qualify", "--plan", str(plan)]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_soak(rack)
        rack.control.set_faults(0, silent=True)
        process.send_signal(signal.SIGINT)
        assert process.stderr is not None
        assert "a second signal ends it at once" in process.stderr.readline()
        started = time.monotonic()
        process.send_signal(signal.SIGINT)
        process.wait(timeout=10)
        assert time.monotonic() - started < 10
    finally:
        if process.poll() is None:
            process.kill()
        rack.control.clear_faults(0)
    assert process.returncode == -signal.SIGINT


# Three good modules; the last board is made slow or silent.
SMALL_RACK = 'boards = 3\nmodule = { type = "sfp", supply-power = 1.0 }\n'
SAMPLED_PLAN = "".join(f'[[step]]\nname = "{name}"\nsupply = "3.30"\nsettle-ms = 20\nsamples = 5\ninterval-ms = 50\n'
                       'checks = { thresholds = "alarm", vcc-tolerance = 0.03 }\n' for name in ("first", "second"))


@pytest.mark.parametrize("fault, cause", [
    # Each reply 150 ms late: the supply is set in time, but a sample's nine
    # readings and the module take near 2 s against their 0.5 s deadline.
    ({"delay": 150}, "board: late: not all nine readings within the deadline of 0.5 s"),
    ({"silent": True}, "board: SetPower: timed out (no reply within 300 ms)"),
], ids=["slow", "silent"])
def test_a_slow_or_silent_board_fails_its_steps_and_leaves_the_others_their_timing(
        boardsim: BoardsimFactory, tmp_path: Path, fault: Dict[str, object], cause: str) -> None:
    config, plan, report = tmp_path / "rack.toml", tmp_path / "plan.toml", tmp_path / "report.json"
    config.write_text(SMALL_RACK)
    plan.write_text(SAMPLED_PLAN)
    sim = boardsim(config=config)
    sim.control.set_faults(2, **fault)
    began = time.monotonic()
    done = subprocess.run([BOARDCTL, "--board", ",".join(sim.addresses), "--timeout", "300" if "silent" in fault
                           else "2000", "qualify", "--plan", str(plan), "--json", str(report)],
                          capture_output=True, text=True, timeout=60)
    took = time.monotonic() - began
    sim.control.clear_faults(2)
    assert done.returncode == 1, done.stderr
    boards = json.loads(report.read_text())["boards"]
    for board in boards[:2]:
        for step in board["steps"]:
            assert (step["verdict"], len(step["samples"])) == ("pass", 5), step
            assert not any("error" in sample for sample in step["samples"])
            # Neither waits for the slow board's reads, which take longer than a step.
            assert step["seconds"] < 1.5
    slow = boards[2]["steps"]
    assert [step["verdict"] for step in slow] == ["error", "error"]
    assert slow[0]["failures"][0] == cause
    if "delay" in fault:
        # The first sample is late; the board is still reading at the four sample times after it.
        for step in slow:
            assert [s["error"]["errno"] for s in step["samples"]] == ["ETIMEDOUT"] + ["EBUSY"] * 4
        label = sim.addresses[2]
        assert f"boardctl: {label}: step first: sample 2 found the board busy: " in done.stderr
        assert f"boardctl: {label}: step first: samples 2 to 5 missed 4 sample starts in all" in done.stderr
    # The slow board's steps each wait for one late read at most, never for
    # every sample's (10 x 2 s), nor the healthy boards for it.
    assert took < 12
    assert all(sim.control.read_register(board, MODULE_VCC) == 0 for board in range(3))


@pytest.mark.parametrize("plan, message", [
    ("", "the plan has no [[step]]"),
    ('[[step]]\nname = "a"\n', "step 'a' needs a supply"),
    ('[[step]]\nname = "a"\nsupply = "3.3"\n', ':3: supply must be "off", "3.15", "3.30", "3.45" or a number'),
    ('[[step]]\nname = "a"\nsupply = 9\n', ":3: supply (V) must be a number from 0.5 to 5"),
    ('[[step]]\nname = "a"\nsupply = "off"\n[[step]]\nname = "a"\nsupply = "off"\n', ":5: two steps are named 'a'"),
    ('[[step]]\nname = "a"\nsupply = "off"\nnoise = { amplitude-mv = [1, 2], frequency-hz = [1, 2] }\n',
     ":4: noise sweeps the amplitude or the frequency, not both"),
    ('[[step]]\nname = "a"\nsupply = "3.30"\nchecks = { thresholds = "loud" }\n',
     ':4: thresholds must be "alarm", "warning" or "none"'),
    ('[[step]]\nname = "a"\nsupply = "3.30"\nsettle = 5\n', ":4: unknown key 'settle' in a step"),
])
def test_a_plan_it_refuses_is_named_with_its_line_and_nothing_is_sent(tmp_path: Path, plan: str,
                                                                       message: str) -> None:
    path = tmp_path / "plan.toml"
    path.write_text(plan)
    # No board listens here: a refused plan must not get as far as connecting.
    done = subprocess.run([BOARDCTL, "--board", "127.0.0.1:9", "qualify", "--plan", str(path)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2, done.stderr
    assert str(path) in done.stderr and message in done.stderr, done.stderr


def test_python_runs_the_plan_and_gets_the_verdicts_as_objects(rack: Boardsim) -> None:
    from boardlink import qualify
    results = qualify.run(PLAN, rack.addresses, boardctl=BOARDCTL)
    assert results.status == 1 and not results.passed
    assert [board.board for board in results.boards] == rack.addresses
    for index, board in enumerate(results.boards):
        failed = [step.name for step in board.steps if not step.passed]
        assert failed == ([WEAK[index]] if index in WEAK else []), (index, failed)
    assert "supply 3.141 V beyond its low alarm 3.15 V" in results.boards[3].step("margin-low").failures[0]
    with pytest.raises(ValueError, match="unknown key 'colour'"):
        bad = Path(rack.folder) / "bad.toml"
        bad.write_text('colour = "red"\n[[step]]\nname = "a"\nsupply = "off"\n')
        qualify.run(bad, rack.addresses, boardctl=BOARDCTL)
    assert_every_supply_off(rack)


CHROMIUM = shutil.which("chromium")


@pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium")
def test_the_html_report_has_a_section_per_module_in_headless_chromium(rack: Boardsim, tmp_path: Path) -> None:
    page, shot = tmp_path / "report.html", tmp_path / "report.png"
    environment = dict(os.environ, PYTHONPATH=str(PYTHON_PACKAGE), BOARDCTL_PYTHON=sys.executable)
    done = subprocess.run([BOARDCTL, "--board", ",".join(rack.addresses), "qualify", "--plan", str(PLAN),
                           "--html", str(page)], capture_output=True, text=True, timeout=120, env=environment)
    assert done.returncode == 1, done.stderr
    assert not list(tmp_path.glob("*.json")), "the JSON it fed the report is gone"
    links = re.findall(r'(?:src|href)="([^"]*)"', page.read_text())
    assert links and all(link.startswith(("data:image/png;base64,", "#")) for link in links), "it needs no network"
    browser = [str(CHROMIUM), "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path / 'profile'}"]
    rendered = subprocess.run([*browser, "--dump-dom", page.as_uri()], capture_output=True, text=True, timeout=120)
    sections = rendered.stdout.count('<section class="module"')
    assert sections == 8, rendered.stderr[-2000:]
    for index, address in enumerate(rack.addresses):
        verdict = "FAILED" if index in WEAK else "passed"
        assert f"{address}: {verdict}</h2>" in rendered.stdout
    assert rendered.stdout.count("<img ") == 16  # readings and power-up current of each module
    subprocess.run([*browser, f"--screenshot={shot}", "--window-size=1000,3000", page.as_uri()],
                   capture_output=True, timeout=120, check=True)
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and shot.stat().st_size > 10000
