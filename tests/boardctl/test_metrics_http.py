"""boardctl metrics against HTTP clients that send what Prometheus would not.

Each test starts boardsim and `boardctl metrics` on free loopback ports and
talks to metrics over raw sockets, so that it can send exactly the bytes it
means (a chunked body without end, a Host in capitals, HTTP/1.0).
"""
from __future__ import annotations

import re
import socket
import subprocess
import threading
import time
from typing import TYPE_CHECKING, List, Optional, Tuple

import pytest

from conftest import BOARDCTL, Programs, first_line

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory


def start_metrics(programs: Programs, boards: List[str], timeout: str = "2") -> int:
    arguments = [BOARDCTL, "metrics", "--listen", "127.0.0.1:0", "--scrape-timeout", timeout]
    for board in boards:
        arguments += ["--board", board]
    metrics = programs.start(*arguments, stdout=subprocess.PIPE)
    serving = re.search(r"http://127\.0\.0\.1:(\d+)/metrics", first_line(metrics))
    assert serving, "boardctl metrics did not say where it serves"
    return int(serving.group(1))


def exchange(port: int, request: bytes, seconds: float = 10.0) -> Tuple[int, bytes]:
    """Sends the bytes, reads until metrics closes; the status and the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as connection:
        try:
            connection.sendall(request)
        except OSError:  # metrics stopped reading: its answer has come
            pass
        received = b""
        while True:
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    status = re.match(rb"HTTP/1\.1 (\d{3}) ", head)
    assert status, received[:200]
    return int(status.group(1)), body


def chunked_without_end(port: int) -> bytes:
    return (b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
            + (b"10000\r\n" + b"x" * 0x10000 + b"\r\n") * 64)


REFUSALS = [
    ("chunked_body_over_the_bound", chunked_without_end, 413, b"the body is larger than 1048576 bytes\n"),
    ("many_headers", lambda port: b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
     + b"".join(b"X-%d: y\r\n" % i for i in range(1000)) + b"\r\n", 431, b"the request has more than 64 headers\n"),
    ("foreign_host", lambda port: b"GET /metrics HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n",
     403, b"Host 'rebound.example' is refused: on 127.0.0.1 requests name 127.0.0.1 or localhost\n"),
    ("invalid_utf8_host", lambda port: b"GET /metrics HTTP/1.1\r\nHost: ev\xffil\r\nConnection: close\r\n\r\n",
     403, b"Host 'ev\\xffil' is refused: on 127.0.0.1 requests name 127.0.0.1 or localhost\n"),
    ("invalid_utf8_path", lambda port: b"GET /%ff HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
     404, b"no such page: /\\xff (the readings are at /metrics)\n"),
    ("a_post", lambda port: b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
     b"Connection: close\r\n\r\n", 405, b"POST is not for /metrics; it takes GET\n"),
]


@pytest.mark.parametrize("name,request_for,status,body", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refusal_has_its_own_status_and_says_why(
        boardsim: BoardsimFactory, programs: Programs, name: str, request_for, status: int, body: bytes) -> None:
    port = start_metrics(programs, boardsim(1).addresses)
    assert exchange(port, request_for(port)) == (status, body)


@pytest.mark.parametrize("request_for", [
    lambda port: b"GET /metrics HTTP/1.1\r\nHost: LOCALHOST:%d\r\nConnection: close\r\n\r\n" % port,
    lambda port: b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port,
    lambda port: b"GET /metrics HTTP/1.0\r\n\r\n",
], ids=["host_in_capitals", "host_with_port", "http_1_0_without_host"])
def test_a_loopback_host_or_none_is_served(boardsim: BoardsimFactory, programs: Programs, request_for) -> None:
    port = start_metrics(programs, boardsim(1).addresses)
    status, body = exchange(port, request_for(port))
    assert status == 200, body
    assert b"boardlink_read_success{" in body


def test_slow_clients_leave_scrapes_served(boardsim: BoardsimFactory, programs: Programs) -> None:
    port = start_metrics(programs, boardsim(1).addresses)
    slow = []
    for _ in range(16):
        client = socket.create_connection(("127.0.0.1", port))
        client.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        slow.append(client)
    try:
        for _ in range(3):
            for client in slow:
                client.sendall(b"X-A: b\r\n")
            started = time.monotonic()
            status, _ = exchange(port, b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            assert status == 200
            # The scrape timeout is 2 s; 16 such clients once held scrapes past 20 s.
            assert time.monotonic() - started < 5
    finally:
        for client in slow:
            client.close()


# 200 scrapes at once with a silent board once took 6.6 s a round: each now
# answers within its scrape timeout from when it arrived, whatever it waited
# for, with a margin for a busy machine.
def test_a_silent_board_keeps_no_scrape_past_its_timeout(boardsim: BoardsimFactory, programs: Programs) -> None:
    answering, silent = boardsim(1), boardsim(1, options=["--fault", "silent"])
    port = start_metrics(programs, answering.addresses + silent.addresses, timeout="0.5")
    took: List[Optional[float]] = [None] * 200

    def scrape(index: int) -> None:
        started = time.monotonic()
        status, body = exchange(port, b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 30)
        if status == 200 and b"boardlink_read_success" in body:
            took[index] = time.monotonic() - started

    scrapes = [threading.Thread(target=scrape, args=(i,)) for i in range(len(took))]
    for thread in scrapes:
        thread.start()
    for thread in scrapes:
        thread.join()
    assert None not in took
    assert max(t for t in took if t is not None) < 0.5 + 2.5


def scrape_page(port: int) -> Tuple[float, str]:
    started = time.monotonic()
    status, body = exchange(port, b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 30)
    assert status == 200
    return time.monotonic() - started, body.decode()


def gauge(page: str, name: str) -> List[Tuple[str, float]]:
    """Each sample of the gauge: its labels and its value."""
    return [(labels, float(value)) for labels, value in re.findall(rf"^{name}\{{([^}}]*)\}} (\S+)$", page, re.M)]


# A board known not to answer is not waited for: every other scrape once
# waited the whole scrape timeout (2 s against 47 ms for 255 boards).
def test_a_silent_board_costs_the_others_scrapes_nothing(boardsim: BoardsimFactory, programs: Programs) -> None:
    answering, silent = boardsim(16), boardsim(1, options=["--fault", "silent"])
    port = start_metrics(programs, answering.addresses + silent.addresses, timeout="2")
    for _ in range(6):
        took, page = scrape_page(port)
        durations = gauge(page, "boardlink_read_duration_seconds")
        healthy = max(value for labels, value in durations if silent.addresses[0] not in labels)
        assert took < 1.5 * healthy + 0.25, page
        failures = [labels for labels, _ in gauge(page, "boardlink_read_failure")]
        assert len(failures) == 1 and silent.addresses[0] in failures[0], failures
        assert re.search(r"^boardlink_exporter_scrape_duration_seconds \S+$", page, re.M), page


# One read per board at a time: a scrape that finds a board's read still
# running reports it busy and starts no other. Starting one anyway once
# took the frames reaching a slow board from 20 to 50, still growing after
# the last scrape. The healthy board counts the frames of one read.
def test_a_board_has_one_read_at_a_time(boardsim: BoardsimFactory, programs: Programs) -> None:
    sim = boardsim(2)
    sim.control.set_faults(1, delay=200)  # a read of a dozen frames and more takes seconds
    port = start_metrics(programs, sim.addresses, timeout="0.3")
    scrapes = 5
    for _ in range(scrapes):
        _, page = scrape_page(port)
        assert [value for labels, value in gauge(page, "boardlink_read_success") if sim.addresses[1] in labels] == [0]
        assert 'cause="EBUSY"' in page, page
        time.sleep(0.05)
    frames_of_a_read = sim.control.counters(0)["frames"] / (1 + scrapes)  # one at start, one a scrape
    last, settled = -1, time.monotonic() + 30
    while time.monotonic() < settled:
        frames = sim.control.counters(1)["frames"]
        if frames == last:
            break
        last = frames
        time.sleep(0.6)
    assert 0 < last <= frames_of_a_read, f"{last} frames reached the slow board; one read is {frames_of_a_read}"


def probe_answered_within_a_second(port: int) -> None:
    started = time.monotonic()
    status, _ = exchange(port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 3)
    assert status == 200
    assert time.monotonic() - started < 1, "a new client waited"


def keep_alive_pollers(port: int) -> List[socket.socket]:
    return [socket.create_connection(("127.0.0.1", port)) for _ in range(48)]


def poll_round(pollers: List[socket.socket]) -> None:
    for poller in pollers:
        poller.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        received = b""
        while not received.endswith(b"/metrics\n"):
            chunk = poller.recv(4096)
            assert chunk, "metrics closed a poller"
            received += chunk


def slowloris(port: int) -> List[socket.socket]:
    clients = []
    for _ in range(300):
        client = socket.create_connection(("127.0.0.1", port))
        client.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        clients.append(client)
    return clients


def slow_round(clients: List[socket.socket]) -> None:
    for client in clients:
        client.sendall(b"X-A: b\r\n")


def idle_connections(port: int) -> List[socket.socket]:
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2048:
        pytest.skip(f"this user may open only {hard} files")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2048), hard))
    return [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]


# 32 keep-alive pollers once kept every other client out for as long as
# they went on; 300 slow heads or 1000 idle connections did too.
ATTACKS = [
    ("keep_alive_pollers", keep_alive_pollers, poll_round),
    ("slowloris", slowloris, slow_round),
    ("idle_connections", idle_connections, lambda clients: None),
]


@pytest.mark.parametrize("name,attack,round_of", ATTACKS, ids=[a[0] for a in ATTACKS])
def test_no_group_of_clients_keeps_a_new_one_out(
        boardsim: BoardsimFactory, programs: Programs, name: str, attack, round_of) -> None:
    port = start_metrics(programs, boardsim(1).addresses)
    clients = attack(port)
    try:
        end = time.monotonic() + 2
        while time.monotonic() < end:
            round_of(clients)
            probe_answered_within_a_second(port)
            time.sleep(0.25)
    finally:
        for client in clients:
            client.close()
