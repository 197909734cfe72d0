"""The module object, its exception type, the shape of every class, call shapes and argument conversion."""

import gc
import sys
import weakref

import pytest

from conftest import run_python
from quillmesh import _quillmesh_core as core

ALL = ["ThreadPoolClosedError", "AtomicMetrics", "NativeWorkerPool", "RawAsyncChannel", "Channel",
       "RawAsyncWaitGroup", "RawAsyncRWMutex"]

# One instance of each class, made the plain way.
INSTANCES = {
    "AtomicMetrics": lambda: core.AtomicMetrics(1),
    "NativeWorkerPool": lambda: core.NativeWorkerPool(1),
    "RawAsyncChannel": lambda: core.RawAsyncChannel(),
    "RawAsyncWaitGroup": lambda: core.RawAsyncWaitGroup(),
    "RawAsyncRWMutex": lambda: core.RawAsyncRWMutex(),
}


def internal_error_type():
    try:
        core.AtomicMetrics(2**57)
    except BaseException as e:  # noqa: BLE001 - looking for the internal failure type itself
        return type(e)
    raise AssertionError("no internal failure raised")


def test_module_attributes_in_order():
    assert core.__all__ == ALL
    assert core.__doc__ == ""
    assert [name for name in vars(core) if name in ALL] == ALL
    assert core.Channel is core.RawAsyncChannel


def test_thread_pool_closed_error():
    e = core.ThreadPoolClosedError
    assert e.__module__ == "_quillmesh_core"
    assert e.__qualname__ == "ThreadPoolClosedError"
    assert e.__doc__ is None
    assert e.__mro__ == (e, RuntimeError, Exception, BaseException, object)
    assert str(e("Pool is closed")) == "Pool is closed"


@pytest.mark.parametrize("name", list(INSTANCES))
def test_class_shape(name):
    cls = getattr(core, name)
    obj = INSTANCES[name]()
    assert cls.__module__ == "quillmesh._quillmesh_core"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert "__init__" not in vars(cls)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(AttributeError):
        obj.not_an_attribute = 1
    assert not hasattr(obj, "__dict__")
    assert not gc.is_tracked(obj)
    assert cls.__text_signature__ is not None
    for attr, member in vars(cls).items():
        if callable(member) and not attr.startswith("__"):
            assert member.__text_signature__.startswith("($self"), attr


def test_internal_error_is_not_an_exception():
    t = internal_error_type()
    assert issubclass(t, BaseException) and not issubclass(t, Exception)
    with pytest.raises(t, match="capacity overflow"):
        core.AtomicMetrics(2**57)


def test_reimport_reuses_the_type_objects():
    r = run_python("""
        import importlib, sys
        import quillmesh._quillmesh_core as first
        before = [getattr(first, name) for name in first.__all__]
        del sys.modules["quillmesh._quillmesh_core"]
        second = importlib.import_module("quillmesh._quillmesh_core")
        assert second is not first
        assert second.__all__ == first.__all__
        after = [getattr(second, name) for name in second.__all__]
        assert all(a is b for a, b in zip(before, after)), (before, after)
        print("same")
    """)
    assert r.strip() == "same"


def test_import_in_a_subinterpreter_fails_cleanly():
    r = run_python("""
        import sys
        from concurrent import interpreters
        interp = interpreters.create()
        interp.exec("import sys; sys.path[:0] = " + repr(sys.path))
        try:
            interp.exec("import quillmesh._quillmesh_core")
        except interpreters.ExecutionFailed as e:
            print(e.excinfo.type.__name__)
        else:
            print("imported")
        interp.close()
        import quillmesh._quillmesh_core  # the main interpreter still can
        print("main ok")
    """)
    assert r.splitlines() == ["ImportError", "main ok"]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


M = core.AtomicMetrics


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: M(), TypeError, "AtomicMetrics.__new__() missing 1 required positional argument: 'num_threads'"),
        (lambda: M(1, 2), TypeError, "AtomicMetrics.__new__() takes 1 positional argument but 2 were given"),
        (lambda: M(num_threads=1, x=2), TypeError, "AtomicMetrics.__new__() got an unexpected keyword argument 'x'"),
        (lambda: M(1, num_threads=1), TypeError, "AtomicMetrics.__new__() got multiple values for argument 'num_threads'"),
        (lambda: M(1).get_active(), TypeError, "AtomicMetrics.get_active() missing 1 required positional argument: 'index'"),
        (lambda: M(1).add_global_pull(), TypeError,
         "AtomicMetrics.add_global_pull() missing 2 required positional arguments: 'index' and 'count'"),
        (lambda: M(1).add_global_pull(count=1), TypeError,
         "AtomicMetrics.add_global_pull() missing 1 required positional argument: 'index'"),
        (lambda: M(1).get_active(0, 1), TypeError, "AtomicMetrics.get_active() takes 1 positional argument but 2 were given"),
        (lambda: M(1).add_global_pull(0, 1, 2), TypeError,
         "AtomicMetrics.add_global_pull() takes 2 positional arguments but 3 were given"),
        (lambda: M(1).get_active(idx=0), TypeError, "AtomicMetrics.get_active() got an unexpected keyword argument 'idx'"),
        (lambda: M(1).get_active(0, index=0), TypeError, "AtomicMetrics.get_active() got multiple values for argument 'index'"),
    ],
    ids=["new-missing", "new-too-many", "new-unexpected", "new-twice", "missing-one", "missing-two", "missing-first",
         "too-many-1", "too-many-2", "unexpected", "twice"],
)
def test_call_shape_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize(
    "value, as_int",
    [(0, 0), (True, 1), (False, 0), (Index(1), 1), (2**64 - 1, 2**64 - 1), (2**63, 2**63)],
    ids=["zero", "true", "false", "__index__", "max-u64", "2**63"],
)
def test_unsigned_conversion_accepts(value, as_int):
    m = M(2)
    m.set_injection_queue_depth(0, value)
    assert m.get_injection_queue_depth(0) == as_int
    m.inc_active(value)
    assert m.get_active(value) == (1 if as_int < 2 else 0)


@pytest.mark.parametrize(
    "value, exc",
    [(-1, OverflowError), (2**64, OverflowError), (Index(-1), OverflowError), ("0", TypeError), (1.0, TypeError),
     (None, TypeError)],
    ids=["negative", "too-big", "negative-__index__", "str", "float", "None"],
)
def test_unsigned_conversion_refuses_with_a_note(value, exc):
    m = M(1)
    with pytest.raises(exc) as info:
        m.get_active(value)
    assert info.value.__notes__ == ["while processing 'index'"]
    with pytest.raises(exc) as info:
        M(value)
    assert info.value.__notes__ == ["while processing 'num_threads'"]


def test_arguments_convert_in_parameter_order():
    m = M(1)
    with pytest.raises(OverflowError) as info:
        m.set_injection_queue_depth(-1, "not even looked at")
    assert info.value.__notes__ == ["while processing 'index'"]
    with pytest.raises(TypeError) as info:
        m.set_injection_queue_depth(0, "3")
    assert info.value.__notes__ == ["while processing 'depth'"]
    assert m.get_injection_queue_depth(0) == 0


def test_positional_calls_allocate_nothing():
    m = M(1)
    for _ in range(1000):  # warm up caches and specialisations
        m.inc_active(0)
        m.get_completed(0)
    before = sys.getallocatedblocks()
    for _ in range(100_000):
        m.inc_active(0)
        m.get_completed(0)
    assert sys.getallocatedblocks() - before < 50


# One method with parameters of each class, called with one unexpected keyword whose name UTF-8 cannot encode.
KEYWORD_CALLS = {
    "AtomicMetrics": (lambda kw: core.AtomicMetrics(1).get_active(0, **kw), "AtomicMetrics.get_active()"),
    "NativeWorkerPool": (lambda kw: core.NativeWorkerPool(1).pop_work(0, **kw), "NativeWorkerPool.pop_work()"),
    "RawAsyncChannel": (lambda kw: core.RawAsyncChannel().try_send(1, **kw), "RawAsyncChannel.try_send()"),
    "RawAsyncWaitGroup": (lambda kw: core.RawAsyncWaitGroup().add(1, **kw), "RawAsyncWaitGroup.add()"),
    "RawAsyncRWMutex": (lambda kw: core.RawAsyncRWMutex().remove_waiter(1, 2, True, **kw),
                        "RawAsyncRWMutex.remove_waiter()"),
    "constructor": (lambda kw: core.AtomicMetrics(1, **kw), "AtomicMetrics.__new__()"),
}


@pytest.mark.parametrize("name", ["\udc80", "x\ud800y"], ids=["lone-low-surrogate", "embedded-high-surrogate"])
@pytest.mark.parametrize("call, callable_name", KEYWORD_CALLS.values(), ids=KEYWORD_CALLS.keys())
def test_a_keyword_that_utf8_cannot_encode_is_named_in_the_call_shape_error(call, callable_name, name):
    with pytest.raises(TypeError) as e:
        call({name: 0})
    assert str(e.value) == f"{callable_name} got an unexpected keyword argument '{name}'"


def test_first_uses_from_many_threads_during_collections():
    """The names the module uses (for notes, the package's error class, loop methods) exist from the import
    on: many threads making their first calls at once, while another keeps collecting (a stop-the-world pause
    on the free-threaded build), neither wait for one another nor deadlock."""
    out = run_python("""
        import gc, threading
        from quillmesh import _quillmesh_core as core
        stop = False
        def collect():
            while not stop:
                gc.collect()
        def first_calls():
            try:
                core.AtomicMetrics(1).get_active(-1)
            except OverflowError as e:
                assert e.__notes__ == ["while processing 'index'"]
            p = core.NativeWorkerPool(1)
            p.close()
            try:
                p.push_global(1)
            except RuntimeError as e:
                assert str(e) == "Pool is closed"
            ch = core.RawAsyncChannel()
            ch.close()
        c = threading.Thread(target=collect)
        c.start()
        threads = [threading.Thread(target=first_calls) for _ in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        stop = True
        c.join()
        print("ok")
    """)
    assert out.split() == ["ok"]
