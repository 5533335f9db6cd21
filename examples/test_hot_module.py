"""A test of how a test application sees a module that runs hot, then stops answering, then comes back.
Run it with pytest, with boardsim on PATH or named by BOARDLINK_BOARDSIM: pytest test_hot_module.py"""
import errno

import pytest

import boardlink


def test_a_module_that_runs_hot_then_stops_answering(boardsim):
    sim = boardsim(boards=2)  # two boards on free loopback ports, stopped after the test
    sim.control.set_temperature(1, 70)
    with sim.connect(1) as board:
        assert board.readings().temperature_raw == 70
        sim.control.set_faults(1, silent=True)
        with pytest.raises(boardlink.BoardError) as caught:
            board.readings()
        assert caught.value.errno == errno.ETIMEDOUT
        sim.control.clear_faults(1)
        assert board.readings().temperature_raw == 70  # the link connects again by itself
    with sim.connect(0) as other:
        assert other.readings().temperature_raw == 25
