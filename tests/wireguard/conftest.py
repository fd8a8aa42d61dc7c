"""The tunnel tests use the end-to-end harness of tests/e2e (the corvane_factory fixture and
the API helpers) and the namespace lab of wgnet.py."""

import importlib.util
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
E2E = HERE.parent / "e2e"
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(E2E))


def _load_harness():
    spec = importlib.util.spec_from_file_location("corvane_e2e_harness", E2E / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


harness = _load_harness()
corvane_factory = harness.corvane_factory
corvane = harness.corvane

import wgnet  # noqa: E402


@pytest.fixture
def lab(tmp_path):
    """A namespace lab that is torn down on every path; the test is skipped where none can be
    made."""
    reason = wgnet.unavailable_reason()
    if reason:
        pytest.skip("WireGuard tunnel test: " + reason)
    with wgnet.Lab(tmp_path / "lab") as made:
        yield made
