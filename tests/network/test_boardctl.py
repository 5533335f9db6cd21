"""boardctl's long-running commands through a partition: monitor --watch and metrics.

boardctl runs in the client namespace (it inherits this thread's) with the
library's bounds at 1 s (tests/network/CMakeLists.txt).
"""
from __future__ import annotations

import http.client
import os
import re
import signal
import subprocess
import threading
import time
from datetime import datetime, timezone
from typing import List, Optional, Tuple

from conftest import inside

BOARDCTL = os.environ["BOARDLINK_BOARDCTL"]


def stop(process: "subprocess.Popen[str]") -> Tuple[str, str]:
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    try:
        return process.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.communicate()


def test_monitor_watch_goes_on_through_a_partition_and_names_the_step_that_failed(client):
    sim = client.start_boardsim(1)
    host, port = sim.endpoints[0]
    # A deadline past the library's bounds: each round waits for the step that failed, to name it.
    monitor = subprocess.Popen([BOARDCTL, "--board", f"{host}:{port}", "monitor", "--watch", "0.5", "--deadline", "5",
                                "--csv"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rows: List[Tuple[float, str]] = []

    def collect() -> None:
        assert monitor.stdout is not None
        for line in monitor.stdout:
            rows.append((time.monotonic(), line))

    reader = threading.Thread(target=collect)
    reader.start()
    try:
        time.sleep(2)
        cut = time.monotonic()
        client.partition()
        time.sleep(4)
        client.heal()
        healed = time.monotonic()
        time.sleep(3)
    finally:
        monitor.send_signal(signal.SIGINT)
        _, errors = stop(monitor)
        reader.join()
    readings = [(at, line) for at, line in rows if line.startswith("20")]
    assert any(at < cut for at, _ in readings), rows
    assert sum(1 for at, _ in readings if at > healed) >= 2, f"no readings after the heal: {rows}\n{errors}"
    # The round that met the partition fails its exchange, whichever of the nine reads that was;
    # those after it fail to connect again. boardctl says a limit of whole seconds in seconds.
    assert re.search(r"read \w+: timed out \(no reply within 1 s\)", errors), errors
    assert re.search(r"read \w+: timed out \(no connection within 1 s\)", errors), errors
    # Waiting past the period for the steps that failed costs round starts, and boardctl says how many.
    assert re.search(r"round \d+ took [\d.]+ s, longer than the period of 0\.5 s: \d+ round starts? missed", errors), \
        errors
    assert re.search(r"rounds \d+ to \d+ missed \d+ round starts in all", errors), errors


def test_monitor_rounds_keep_their_period_through_delay_a_silent_board_and_a_partition(network_factory):
    # 50 ms each way: nine reads of 100 ms each take most of a round of 1 s.
    network = network_factory(wire=True, delay_ms=50)
    sim = network.start_boardsim(8, ["--fault", "7:silent"])
    arguments = [BOARDCTL]
    for host, port in sim.endpoints:
        arguments += ["--board", f"{host}:{port}"]
    rounds, boards = 16, len(sim.endpoints)
    with inside(network.client):
        monitor = subprocess.Popen(arguments + ["monitor", "--csv", "--watch", "1", "--count", str(rounds)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    arrivals: List[float] = []
    rows: List[List[str]] = []

    def collect() -> None:
        assert monitor.stdout is not None
        for line in monitor.stdout:
            arrivals.append(time.time())  # beside the rows' times, which are the wall clock's
            rows.append(line.rstrip("\n").split(","))

    reader = threading.Thread(target=collect)
    reader.start()
    try:
        time.sleep(4.5)
        network.partition()
        time.sleep(4)
        network.heal()
        monitor.wait(timeout=60)  # it ends after its rounds
    finally:
        if monitor.poll() is None:
            monitor.kill()
        reader.join()
    assert monitor.stderr is not None
    errors = monitor.stderr.read()
    body, body_arrivals = rows[1:], arrivals[1:]
    assert len(body) == rounds * boards, f"{len(body)} rows\n{errors}"
    stamps = [datetime.strptime(row[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()
              for row in body]
    for index, row in enumerate(body):
        round_index = index // boards
        assert abs(stamps[index] - (stamps[0] + round_index)) < 0.0015, row
        # Each round's rows come after its start and by its deadline (0.95 s), with a tenth of the period to spare.
        assert -0.01 < body_arrivals[index] - stamps[index] < 0.95 + 0.1, (round_index, row)
    assert "missed" not in errors, errors
    healthy = [(index // boards, row) for index, row in enumerate(body) if index % boards < boards - 1]
    # The first round too: the boards are connected before the schedule starts.
    before, after = [row for r, row in healthy if r < 4], [row for r, row in healthy if r >= rounds - 4]
    assert all(row[-1] == "" for row in before + after), [row for row in before + after if row[-1]]
    assert all(row[-1].startswith(("late: ", "busy: ")) for row in body[boards - 1::boards]), errors


SUCCESS = re.compile(r'^boardlink_read_success\{[^}]*\} (\d)$', re.MULTILINE)


def scrape(port: int) -> Tuple[Optional[int], float]:
    """The board's read_success gauge and how long the scrape took."""
    start = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/metrics")
        body = connection.getresponse().read().decode()
    finally:
        connection.close()
    found = SUCCESS.search(body)
    return (int(found.group(1)) if found else None), time.monotonic() - start


def test_metrics_answer_in_time_through_a_partition_and_recover_after(client):
    sim = client.start_boardsim(1)
    host, port = sim.endpoints[0]
    metrics = subprocess.Popen([BOARDCTL, "--board", f"{host}:{port}", "metrics", "--listen", "127.0.0.1:0",
                                "--scrape-timeout", "0.5"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert metrics.stdout is not None
        serving = re.search(r"http://127\.0\.0\.1:(\d+)/metrics", metrics.stdout.readline())
        assert serving, "boardctl metrics did not say where it serves"
        served = int(serving.group(1))  # on the client namespace's own loopback
        assert scrape(served)[0] == 1

        client.partition()
        during = []
        for _ in range(6):
            during.append(scrape(served))
            time.sleep(0.5)
        client.heal()
        healed = time.monotonic()
        after = None
        while time.monotonic() < healed + 6:
            after = scrape(served)
            if after[0] == 1:
                break
            time.sleep(0.2)
    finally:
        stop(metrics)
    print(f"scrapes during the partition (success, seconds): {during}; after the heal: {after} "
          f"{time.monotonic() - healed:.1f} s after it")
    assert all(success == 0 for success, _ in during), during
    assert all(took < 0.5 + 0.5 for _, took in during), during
    assert after is not None and after[0] == 1, f"the board was not read again within 6 s of the heal: {after}"
