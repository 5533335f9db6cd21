"""boardctl metrics scraped by a real Prometheus server, as a test floor runs it.

Prometheus is Debian's (scripts/packages.txt), started here on a free
loopback port with its storage under pytest's folder in the build tree.
"""
from __future__ import annotations

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.parse
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Sequence

import pytest

from conftest import BOARDCTL, Programs, first_line

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory

WAIT_SECONDS = 60.0


def free_loopback_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def get(port: int, path: str) -> "tuple[int, bytes]":
    # http.client, not urllib: these servers are on this machine, and urllib
    # would send requests to whatever proxy the environment names.
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


@pytest.fixture
def prometheus() -> str:
    found = shutil.which("prometheus")
    if found is None:
        if os.environ.get("CI"):
            pytest.fail("prometheus is not installed; scripts/setup.sh installs it")
        pytest.skip("prometheus is not installed; scripts/setup.sh installs it")
    return found


def query(port: int, expression: str) -> List[Dict[str, Any]]:
    status, body = get(port, "/api/v1/query?" + urllib.parse.urlencode({"query": expression}))
    assert status == 200, body
    answer = json.loads(body)
    assert answer["status"] == "success", answer
    return list(answer["data"]["result"])


def wait_for(description: str, check: Any) -> Any:
    """Calls check() until it gives something true, and returns that."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        found = check()
        if found:
            return found
        assert time.monotonic() < deadline, f"{description}: not within {WAIT_SECONDS:.0f} s"
        time.sleep(0.2)


def test_prometheus_scrapes_every_board_and_sees_a_stopped_one_fail(
        boardsim: BoardsimFactory, programs: Programs, prometheus: str, tmp_path: Path) -> None:
    steady = boardsim(2).addresses
    doomed_sim = boardsim(1)
    doomed = doomed_sim.addresses[0]
    boards = steady + [doomed]
    supplies = {boards[0]: 315, boards[1]: 330, boards[2]: 345}
    for board, supply in supplies.items():
        subprocess.run([BOARDCTL, "--board", board, "supply", "set", str(supply)], check=True, timeout=30)

    metrics, metrics_port = start_metrics(programs, boards, "--scrape-timeout", "0.5")
    prometheus_port = start_prometheus(programs, prometheus, tmp_path, metrics_port)

    def every_board_read() -> List[Dict[str, Any]]:
        try:
            found = query(prometheus_port, "boardlink_vcc_volts")
        except OSError:  # not listening yet
            return []
        return found if len(found) == len(boards) else []

    for sample in wait_for("Prometheus has each board's VCC", every_board_read):
        board = sample["metric"]["board"]
        assert sample["metric"]["job"] == "boardctl"
        assert float(sample["value"][1]) == pytest.approx(supplies[board] / 100, abs=1 / 256), board
    successes = query(prometheus_port, "boardlink_read_success")
    assert {sample["metric"]["board"]: sample["value"][1] for sample in successes} == {b: "1" for b in boards}
    for sample in query(prometheus_port, "boardlink_read_duration_seconds"):
        assert 0 < float(sample["value"][1]) < 0.5, sample

    assert doomed_sim.stop() == 0

    def doomed_failed() -> bool:
        found = query(prometheus_port, f'boardlink_read_success{{board="{doomed}"}}')
        return len(found) == 1 and found[0]["value"][1] == "0"

    wait_for("the stopped board's success gauge drops to 0", doomed_failed)
    still = query(prometheus_port, 'boardlink_read_success == 1')
    assert sorted(sample["metric"]["board"] for sample in still) == sorted(steady)
    assert metrics.poll() is None, "boardctl metrics ended"


def test_a_second_metrics_on_a_port_in_use_is_refused(boardsim: BoardsimFactory, programs: Programs) -> None:
    """A forgotten instance must not silently share the port and half the scrapes with a new one."""
    board = boardsim(1).addresses[0]
    first = programs.start(BOARDCTL, "--board", board, "metrics", "--listen", "127.0.0.1:0", stdout=subprocess.PIPE)
    serving = re.search(r"http://127\.0\.0\.1:(\d+)/metrics", first_line(first))
    assert serving, "boardctl metrics did not say where it serves"
    port = int(serving.group(1))

    second = subprocess.run([BOARDCTL, "--board", board, "metrics", "--listen", f"127.0.0.1:{port}"],
                            capture_output=True, text=True, timeout=30)
    assert (second.returncode, second.stdout, second.stderr) == (
        1, "", f"boardctl: port {port} on 127.0.0.1 is already in use\n")
    for _ in range(4):
        status, body = get(port, "/metrics")
        assert status == 200 and b"boardlink_" in body
    assert first.poll() is None


def start_metrics(programs: Programs, boards: List[str], *options: str) -> "tuple[subprocess.Popen[str], int]":
    arguments = [BOARDCTL, "metrics", "--listen", "127.0.0.1:0", *options]
    for board in boards:
        arguments += ["--board", board]
    metrics = programs.start(*arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    serving = re.search(r"http://127\.0\.0\.1:(\d+)/metrics", first_line(metrics))
    assert serving, "boardctl metrics did not say where it serves"
    return metrics, int(serving.group(1))


def start_prometheus(programs: Programs, prometheus: str, tmp_path: Path, metrics_port: int,
                     rule_files: Sequence[Path] = ()) -> int:
    """A real Prometheus on a free loopback port, scraping boardctl every second with a 1 s time-out
    and evaluating the rule files every second."""
    config = tmp_path / "prometheus.yml"
    rules = "".join(f"  - '{rule_file}'\n" for rule_file in rule_files)
    config.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                      + (f"rule_files:\n{rules}" if rules else "") +
                      "scrape_configs:\n  - job_name: boardctl\n    static_configs:\n"
                      f"      - targets: ['127.0.0.1:{metrics_port}']\n")
    # The free port may be taken by another program before Prometheus binds it, on a machine that
    # runs other tests at once: that Prometheus ends at once, and another starts on another port.
    for attempt in range(5):
        prometheus_port = free_loopback_port()
        log_file = tmp_path / f"prometheus-{attempt}.log"
        with open(log_file, "w") as log:
            started = programs.start(prometheus, f"--config.file={config}",
                                     f"--storage.tsdb.path={tmp_path / f'data-{attempt}'}",
                                     f"--web.listen-address=127.0.0.1:{prometheus_port}",
                                     stdout=log, stderr=subprocess.STDOUT)
        wait_for("Prometheus is ready or has ended", lambda: started.poll() is not None or ready(prometheus_port))
        if started.poll() is None:
            return prometheus_port
        assert "address already in use" in log_file.read_text(), log_file.read_text()
    raise AssertionError("Prometheus found no free port in 5 attempts")


def ready(port: int) -> bool:
    try:
        return get(port, "/-/ready")[0] == 200
    except OSError:  # not listening yet
        return False


def test_a_scrape_answers_within_the_time_out_that_prometheus_sends(boardsim: BoardsimFactory,
                                                                   programs: Programs) -> None:
    sim = boardsim(4)
    boards = sim.addresses
    metrics, port = start_metrics(programs, boards, "--scrape-timeout", "10")
    _, quick_port = start_metrics(programs, boards, "--scrape-timeout", "0.5")
    # Silent only once metrics knows it answers: a board known to fail is not waited for.
    sim.control.set_faults(2, silent=True)
    header, margin = 2.0, 0.25
    for scrape in range(3):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        started = time.monotonic()
        connection.request("GET", "/metrics", headers={"X-Prometheus-Scrape-Timeout-Seconds": str(header)})
        response = connection.getresponse()
        body = response.read().decode()
        elapsed = time.monotonic() - started
        connection.close()
        assert response.status == 200
        # The silent board was waited for until the header's time less the margin, and no longer (later
        # scrapes may end sooner, when the silent board's read from an earlier one times out).
        assert elapsed < header, elapsed
        if scrape == 0:
            assert elapsed >= header - margin, elapsed
        successes = dict(re.findall(r'boardlink_read_success\{board="([^"]+)",name=""\} (\d)', body))
        assert successes == {board: "0" if board == boards[2] else "1" for board in boards}
    # A header that is not a number leaves --scrape-timeout's time (here 0.5 s).
    connection = http.client.HTTPConnection("127.0.0.1", quick_port, timeout=30)
    started = time.monotonic()
    connection.request("GET", "/metrics", headers={"X-Prometheus-Scrape-Timeout-Seconds": "soon"})
    assert connection.getresponse().status == 200
    assert 0.5 <= time.monotonic() - started < 5
    connection.close()

    assert Programs.stop(metrics) == 0
    assert metrics.stderr is not None
    errors = metrics.stderr.read()
    assert errors.count(boards[2]) == 1, f"a board's failure is logged once, not once a scrape: {errors!r}"


def test_prometheus_keeps_the_target_up_while_one_board_is_silent(
        boardsim: BoardsimFactory, programs: Programs, prometheus: str, tmp_path: Path) -> None:
    boards = boardsim(4, options=["--fault", "1:silent"]).addresses
    _, metrics_port = start_metrics(programs, boards)  # --scrape-timeout 2 s, longer than the job's 1 s
    prometheus_port = start_prometheus(programs, prometheus, tmp_path, metrics_port)

    def scraped_three_times() -> bool:
        try:
            found = query(prometheus_port, "count_over_time(up[1m])")
        except OSError:  # not listening yet
            return False
        return len(found) == 1 and int(found[0]["value"][1]) >= 3

    wait_for("Prometheus has scraped three times", scraped_three_times)
    assert [sample["value"][1] for sample in query(prometheus_port, "min_over_time(up[1m])")] == ["1"]
    successes = query(prometheus_port, "boardlink_read_success")
    assert {sample["metric"]["board"]: sample["value"][1] for sample in successes} == {
        board: "0" if board == boards[1] else "1" for board in boards}


def test_prometheus_shows_a_modules_temperature_in_celsius(
        boardsim: BoardsimFactory, programs: Programs, prometheus: str, tmp_path: Path) -> None:
    config = tmp_path / "boards.toml"
    config.write_text('boards = 2\n[[board]]\nboards = 0\nmodule = { type = "sfp", serial = "S0" }\n'
                      '[[board]]\nboards = 1\nmodule = "qsfp"\n')
    sim = boardsim(config=config)
    sim.control.set_module(0, temperature=61.5)
    sim.control.set_module(1, temperature=85)
    for board in sim.addresses:
        subprocess.run([BOARDCTL, "--board", board, "supply", "set", "330"], check=True, timeout=30)
    _, metrics_port = start_metrics(programs, sim.addresses)
    prometheus_port = start_prometheus(programs, prometheus, tmp_path, metrics_port)

    def temperatures() -> List[Dict[str, Any]]:
        try:
            found = query(prometheus_port, "boardlink_module_temperature_celsius")
        except OSError:  # not listening yet
            return []
        return found if len(found) == 2 else []

    celsius = {sample["metric"]["board"]: float(sample["value"][1])
               for sample in wait_for("Prometheus has each module's temperature", temperatures)}
    assert celsius[sim.addresses[0]] == pytest.approx(61.5, abs=0.11)
    assert celsius[sim.addresses[1]] == pytest.approx(85, abs=0.11)
    hot = query(prometheus_port, 'boardlink_module_alarm{quantity="temperature",level="high"} == 1')
    assert [sample["metric"]["board"] for sample in hot] == [sim.addresses[1]]
    info = query(prometheus_port, "boardlink_module_info")
    assert {sample["metric"]["serial"] for sample in info} == {"S0", "BS0000001"}
    lanes = query(prometheus_port, f'boardlink_module_bias_amperes{{board="{sim.addresses[1]}"}}')
    assert sorted(sample["metric"]["lane"] for sample in lanes) == ["1", "2", "3", "4"]
    assert all(0.005 < float(sample["value"][1]) < 0.007 for sample in lanes), lanes
