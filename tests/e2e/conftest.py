import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pytest  # noqa: E402

from standin_lpfr import StandinLpfr  # noqa: E402


@pytest.fixture
def held_standin():
    """A stand-in L-PFR that holds every request until `release` is set."""
    s = StandinLpfr().start()
    s.hold = True
    yield s
    s.release.set()
    s.stop()
