"""Loss and delay on the wire: vde_switch and wirefilter between the namespaces.

The library's bounds are 1 s each here (tests/network/CMakeLists.txt): with
5 % of packets lost both ways a call may fail when a retransmission comes too
late, but no value may be wrong and every link must keep working.
"""
from __future__ import annotations

from conftest import inside, run_workload

BOUND = 1.0
LONGEST_CALL = 3 * BOUND + 0.5
THREADS = 8


def test_loss_of_5_percent_and_a_delay_of_1_ms(network_factory):
    network = network_factory(wire=True, delay_ms=1, loss_percent=5)
    sim = network.start_boardsim(THREADS)
    with inside(network.client):
        figures = run_workload(sim.endpoints, 15)
    print(f"5 % loss, 1 ms delay, {THREADS} threads for 15 s: {figures}")
    assert not figures.wrong, figures.wrong[:10]
    assert set(figures.failures) <= {"ETIMEDOUT"}, figures.failures
    assert figures.longest <= LONGEST_CALL, figures
    assert figures.calls > 10 * figures.failed, "more than one call in ten failed"
