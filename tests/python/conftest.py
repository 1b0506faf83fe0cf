# Shared fixtures of the Python tests: the module, the internal-error class,
# small circuits built leaf by leaf, and a private MQTT broker.
import pytest

import nelvar


@pytest.fixture(scope="session")
def internal_error():
    """The internal-error class, `nelvar.InternalError`."""
    return nelvar.InternalError


def build_circuit(leaves, targets, value_size=None, update_threshold=1e-3):
    """A LogProb circuit with one leaf per entry of `leaves` (name -> value)
    and one sum of products per target (token -> products of leaf names)."""
    values = list(leaves.values())
    size = value_size if value_size is not None else len(values[0])
    circuit = nelvar.ReactiveCircuit(size, update_threshold)
    index = {name: circuit.add_leaf(value, 0.0, name) for name, value in leaves.items()}
    for token, products in targets.items():
        circuit.add_sum_product([[index[name] for name in product] for product in products], token)
    return circuit


@pytest.fixture
def abc_circuit():
    """t = a*b + c and u = a over three leaves of two slots each; evaluated once."""
    circuit = build_circuit(
        {"a": [0.2, 0.5], "b": [0.5, 0.5], "c": [0.3, 0.1]},
        {"t": [["a", "b"], ["c"]], "u": [["a"]]},
    )
    circuit.update()
    return circuit


@pytest.fixture
def broker(request):
    """A private Mosquitto on a free loopback port (tests/python/mosquitto.py),
    stopped afterwards; parametrize indirectly with Mosquitto's keyword arguments."""
    from mosquitto import MOSQUITTO, Mosquitto

    if MOSQUITTO is None:
        pytest.skip("the mosquitto broker is not installed (make deps installs it)")
    server = Mosquitto(**getattr(request, "param", {}))
    yield server
    server.stop()
