# Lifecycle: compiling and dropping many models with writers and timed writers
# leaves threads and memory flat; rendering leaks no descriptor or child.
import gc
import os
import time

import pytest

import nelvar
from support import EVERY_SOURCE_KIND_MODEL as MODEL, UNDER_ADDRESS_SANITIZER, wait_until

MODELS = 1000
WARM_UP = 30
# Resident memory may move a little with the allocator's caches; a leak of
# one model's circuit, readers or writers per round would be far above this.
RSS_TOLERANCE_BYTES = 8 * 1024 * 1024
SETTLE_SECONDS = 20.0


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return names


def model_threads():
    """Reader and timed writer threads, by the names the module gives them."""
    return sum(name in ("nelvar-reader", "nelvar-timed") for name in thread_names())


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def settled_threads():
    """The process's thread count once no reader or timed writer thread is
    left (readers end on their own after their last sending end is
    dropped), or after a while."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while model_threads() > 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    return len(thread_names())


def one_model_life(i):
    model = nelvar.Nelvar.compile(MODEL)
    rain = model.make_writer("/rain")
    windy = model.make_writer_for("windy")
    temperature = model.make_writer("/temperature")
    pressure = model.make_writer("/pressure")
    sky = model.make_categorical_writer("/sky")
    shared = model.make_timed_writer("/rain", 1000.0)
    timed_sky = model.make_timed_writer("/sky", 200.0)
    rain.write([0.5], None)
    windy.write(i % 2 == 0, None)
    temperature.write([float(i % 10)], None)
    pressure.write("normal", [[1000.0], [5.0]], None)
    sky.write([0.3, 0.7], None)
    shared.set([0.25])
    timed_sky.set([0.6, 0.4])
    circuit = model.get_reactive_circuit()
    circuit.update()
    model.get_values()
    # Every other round stops the timed writers explicitly; the others leave
    # it to dropping the model.
    if i % 2:
        model.stop_timed_writers()


def test_compiling_and_dropping_models_leaves_threads_and_memory_flat(capsys):
    for i in range(WARM_UP):
        one_model_life(i)
    gc.collect()
    threads_before = settled_threads()
    rss_before = resident_bytes()
    fds_before = fd_count()
    started = time.monotonic()
    for i in range(MODELS):
        one_model_life(i)
    seconds = time.monotonic() - started
    gc.collect()
    threads_after = settled_threads()
    rss_after = resident_bytes()
    with capsys.disabled():
        print(
            f"\nlifecycle: {MODELS} models in {seconds:.1f} s; threads {threads_before} -> {threads_after}; "
            f"RSS {rss_before / 2**20:.1f} MiB -> {rss_after / 2**20:.1f} MiB; fds {fds_before} -> {fd_count()}"
        )
    assert model_threads() == 0
    assert threads_after == threads_before
    # AddressSanitizer holds freed memory in quarantine, so there the resident
    # size says nothing about leaks; threads and descriptors still do.
    if not UNDER_ADDRESS_SANITIZER:
        assert rss_after - rss_before < RSS_TOLERANCE_BYTES
    assert fd_count() == fds_before


def mapped_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def test_a_reader_that_read_replaced_costs_nothing_once_it_ended():
    # Each `read` on a channel ends the channel's earlier reader; its thread
    # (and its 8 MiB stack) must go with it, not stay until the model goes.
    model = nelvar.Nelvar.compile('rain <- source("/rain", Probability).\nwet if rain.\nwet -> target("/wet").\n')
    rain = model.get_names().index("rain")
    model.read(rain, "/rain", False)
    only_the_last = lambda: model_threads() <= 1  # noqa: E731  (the reader started last runs on)
    wait_until(only_the_last, "the replaced reader to end")
    before = mapped_bytes()
    for _ in range(200):
        model.read(rain, "/rain", False)
    wait_until(only_the_last, "the replaced readers to end")
    assert mapped_bytes() - before < 64 * 2**20, "ended readers' stacks are still mapped"
    model.make_writer("/rain").write([0.25], None)
    model.sync()
    assert model.values()["/wet"][0] == pytest.approx(0.25)


@pytest.fixture
def circuit():
    rc = nelvar.ReactiveCircuit(1)
    a = rc.add_leaf([0.5], 0.0, "a")
    b = rc.add_leaf([0.25], 0.0, "b")
    rc.add_sum_product([[a, b], [a]], "t")
    rc.add_sum_product([[b]], "u")
    return rc


def no_unwaited_children():
    """True when this process has no child left, running or unwaited."""
    try:
        os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        return True
    return False


def test_rendering_leaks_no_descriptor_and_no_child(circuit, tmp_path, internal_error, monkeypatch):
    fds_before = fd_count()
    missing = tmp_path / "missing" / "c.svg"
    for i in range(20):
        circuit.to_dot(str(tmp_path / "c.dot"))
        circuit.to_svg(str(tmp_path / "c.svg"), i % 2 == 0)
        circuit.to_combined_svg(str(tmp_path / "combined.svg"))
        for render in (lambda: circuit.to_dot(str(missing)), lambda: circuit.to_svg(str(missing), True),
                       lambda: circuit.to_svg(str(missing), False), lambda: circuit.to_combined_svg(str(missing))):
            with pytest.raises(OSError):
                render()
    assert (tmp_path / "c.svg").read_text().lstrip().startswith("<")
    assert fd_count() == fds_before
    assert no_unwaited_children()

    # Graphviz that cannot be started: the same, and the circuit stays usable.
    monkeypatch.setenv("PATH", str(tmp_path / "no-programs-here"))
    for i in range(10):
        with pytest.raises(internal_error, match="Failed to run graphviz!"):
            circuit.to_svg(str(tmp_path / "c.svg"), i % 2 == 0)
        with pytest.raises(internal_error, match="Failed to run graphviz!"):
            circuit.to_combined_svg(str(tmp_path / "combined.svg"))
    assert fd_count() == fds_before
    assert no_unwaited_children()
    assert set(circuit.full_update()) == {"t", "u"}
