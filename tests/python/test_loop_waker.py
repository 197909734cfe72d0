"""The per-loop waker: calls bound for one loop share one wake-up of it, run once each and in order, on asyncio's
loops and uvloop's, from many threads, across a closing loop and Ctrl-C."""

import asyncio
import signal
import sys
import threading
import time

import pytest

from conftest import HANG, LoopThread
from quillmesh import Channel, _loops
from quillmesh._loops import first_waker_for, waker_for
from quillmesh._wake_policy import OWN_ERROR_AFTER, WAKE_ATTEMPTS


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts the calls of its own call_soon_threadsafe: each is one write to its self-pipe."""

    def __init__(self):
        super().__init__()
        self.wakeups = 0

    def call_soon_threadsafe(self, *args, **kwargs):
        self.wakeups += 1
        return super().call_soon_threadsafe(*args, **kwargs)


def new_uvloop():
    uvloop = pytest.importorskip("uvloop")
    return uvloop.new_event_loop()


def new_debug_loop():
    """asyncio's loop in debug mode, which refuses its thread-unsafe calls from other threads: the waker's
    cheaper path for asyncio's own loops must not be one of them."""
    loop = asyncio.new_event_loop()
    loop.set_debug(True)
    loop.slow_callback_duration = float("inf")  # no warnings about a loaded machine's slow callbacks
    return loop


LOOP_KINDS = {"asyncio": asyncio.new_event_loop, "asyncio_debug": new_debug_loop, "uvloop": new_uvloop}


class OnThread(LoopThread):
    """LoopThread's, on the loop given."""

    def __init__(self, loop):
        self.loop = loop
        self._thread = threading.Thread(target=self._run, name="waker-loop", daemon=True)
        self._thread.start()

    def stall(self) -> threading.Event:
        """Holds the loop inside one callback until the event returned is set."""
        held, gate = threading.Event(), threading.Event()

        def hold():
            held.set()
            gate.wait(HANG)

        self.loop.call_soon_threadsafe(hold)
        assert held.wait(HANG)
        return gate

    def sync(self):
        """Returns once the loop has run every callback scheduled before."""
        done = threading.Event()
        self.loop.call_soon_threadsafe(done.set)
        assert done.wait(HANG)


@pytest.fixture
def on_thread():
    """Factory of loops running on their own threads, all stopped and closed at the end."""
    made: list[OnThread] = []

    def make(loop=None):
        lt = OnThread(loop if loop is not None else asyncio.new_event_loop())
        made.append(lt)
        return lt

    yield make
    for lt in made:
        if not lt.loop.is_closed():
            lt.close()


@pytest.fixture(params=["asyncio", "asyncio_debug", pytest.param("uvloop", marks=pytest.mark.refcount_exempt(
    reason="uvloop is built without Py_DEBUG: the references it takes and drops are not counted, so the total drifts"))])
def new_loop(request):
    return LOOP_KINDS[request.param]


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt on the main thread while the test runs."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled on the main thread")
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


# ---- one waker per loop, one wake-up per burst ---------------------------------------------------------------


@pytest.mark.threads
def test_threads_asking_at_once_get_one_waker_per_loop(new_loop):
    loops = [new_loop(), new_loop()]
    barrier = threading.Barrier(8)
    got: list = []

    def ask():
        barrier.wait(HANG)
        got.append([waker_for(loop) for loop in loops])

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG)
    try:
        assert len(got) == 8
        assert all(ws[0] is got[0][0] and ws[1] is got[0][1] for ws in got)
        assert got[0][0] is not got[0][1]
    finally:
        for loop in loops:
            loop.close()


def test_a_burst_from_another_thread_wakes_the_loop_once_and_runs_in_order(on_thread):
    lt = on_thread(CountingLoop())
    waker = waker_for(lt.loop)
    ran: list = []
    gate = lt.stall()
    before = lt.loop.wakeups
    for i in range(1000):
        waker.call_soon_threadsafe(ran.append, i)
    assert lt.loop.wakeups - before == 1
    gate.set()
    lt.sync()
    assert ran == list(range(1000))
    # The next burst schedules a flush of its own.
    before = lt.loop.wakeups
    waker.call_soon_threadsafe(ran.append, "again")
    assert lt.loop.wakeups - before == 1
    lt.sync()
    assert ran[-1] == "again"


def test_close_of_a_channel_wakes_each_loop_of_its_receivers_once(on_thread):
    loops = [on_thread(CountingLoop()) for _ in range(3)]
    ch = Channel()
    receivers = [lt.submit(ch.recv()) for lt in loops for _ in range(200)]
    deadline = time.monotonic() + HANG
    while ch._raw.getters_len() < len(receivers):
        assert time.monotonic() < deadline, "receivers never waited"
        time.sleep(0.001)
    gates = [lt.stall() for lt in loops]
    before = [lt.loop.wakeups for lt in loops]
    ch.close()
    assert [lt.loop.wakeups - b for lt, b in zip(loops, before)] == [1, 1, 1]
    for gate in gates:
        gate.set()
    for r in receivers:
        with pytest.raises(RuntimeError, match="Channel is closed"):
            r.result(HANG)


@pytest.mark.threads
def test_calls_from_many_threads_each_run_once_in_each_threads_order(on_thread, new_loop):
    lt = on_thread(new_loop())
    waker = waker_for(lt.loop)
    threads_n, per_thread = 8, 3000
    ran: list = []  # appended on the loop's thread only
    barrier = threading.Barrier(threads_n)

    def produce(t):
        barrier.wait(HANG)
        call = waker.call_soon_threadsafe
        for i in range(per_thread):
            call(ran.append, (t, i))
            if i % 500 == 0:
                time.sleep(0.0005)  # let the flush drain while others go on queueing

    threads = [threading.Thread(target=produce, args=(t,)) for t in range(threads_n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG)
    # A flush lost behind the last calls would leave them queued: the next call cannot be the one to run them.
    deadline = time.monotonic() + HANG
    while len(ran) < threads_n * per_thread:
        assert time.monotonic() < deadline, f"{threads_n * per_thread - len(ran)} calls never ran"
        time.sleep(0.001)
    lt.sync()
    assert sorted(ran) == [(t, i) for t in range(threads_n) for i in range(per_thread)]
    for t in range(threads_n):
        assert [i for u, i in ran if u == t] == list(range(per_thread))


# ---- on the loop's own thread --------------------------------------------------------------------------------


async def iterations_until_received(kind: str) -> int:
    """Loop iterations a receiver waiting on a channel (or an asyncio.Queue) takes to resume once an item is put
    in from its own loop."""
    if kind == "channel":
        ch = Channel()
        receiver = asyncio.create_task(ch.recv())
        put = ch.try_send
    else:
        q = asyncio.Queue()
        receiver = asyncio.create_task(q.get())
        put = q.put_nowait
    for _ in range(3):
        await asyncio.sleep(0)
    put("x")
    n = 0
    while not receiver.done():
        await asyncio.sleep(0)
        n += 1
    assert receiver.result() == "x"
    return n


@pytest.mark.parametrize("kind", ["channel", "asyncio.Queue"])
def test_a_receiver_on_the_senders_loop_resumes_after_one_iteration(on_thread, new_loop, kind):
    lt = on_thread(new_loop())
    assert lt.run(iterations_until_received(kind)) == 1


def test_a_call_on_the_loops_thread_runs_at_once_and_after_the_calls_queued_before(on_thread):
    lt = on_thread()
    waker = waker_for(lt.loop)
    ran: list = []
    queued, release = threading.Event(), threading.Event()

    def reentrant():
        ran.append("a")
        waker.call_soon_threadsafe(ran.append, "c")  # queued at the end, not run in the middle

    def own():
        queued.wait(HANG)  # the other thread's calls are queued now, their flush not yet run
        waker.call_soon_threadsafe(ran.append, "own")
        ran.append("returned")
        release.set()

    lt.loop.call_soon_threadsafe(own)
    waker.call_soon_threadsafe(reentrant)
    waker.call_soon_threadsafe(ran.append, "b")
    queued.set()
    assert release.wait(HANG)
    lt.sync()
    assert ran == ["a", "b", "own", "c", "returned"]


# ---- a closing loop --------------------------------------------------------------------------------------------


def test_a_closed_loop_refuses_calls_and_one_closed_after_running_its_callbacks_ran_them(on_thread, new_loop):
    lt = on_thread(new_loop())
    waker = waker_for(lt.loop)
    ran: list = []
    gate = lt.stall()
    for i in range(10):
        waker.call_soon_threadsafe(ran.append, i)
    lt.loop.call_soon_threadsafe(lt.loop.stop)
    gate.set()
    lt._thread.join(HANG)
    # A shutdown that runs the callbacks still scheduled before it closes the loop runs the queued calls too.
    lt.loop.run_until_complete(asyncio.sleep(0))
    lt.loop.close()
    assert ran == list(range(10))
    with pytest.raises(RuntimeError, match="Event loop is closed"):
        waker.call_soon_threadsafe(ran.append, "late")
    assert not waker._pending  # nothing accepted that nobody would run


def receivers_on(ch, dead, alive):
    """A receiver on ``dead``'s loop, then one on ``alive``'s, both waiting: their futures (as submitted)."""
    lost = dead.submit(ch.recv())
    deadline = time.monotonic() + HANG
    while ch._raw.getters_len() < 1:
        assert time.monotonic() < deadline
        time.sleep(0.001)
    heir = alive.submit(ch.recv())
    while ch._raw.getters_len() < 2:
        assert time.monotonic() < deadline
        time.sleep(0.001)
    return lost, heir


class CloseInScheduler:
    """A trace function that closes ``loop`` (from this thread, the loop not running) as the waker's scheduler
    starts, or as the waker wakes the loop (on asyncio's own loops, where it queues its flush itself): after the
    waker found the loop open, before it looks again once the flush is queued."""

    def __init__(self, loop):
        self.loop, self.fired = loop, False

    def __call__(self, frame, event, arg):
        if event == "call" and frame.f_code.co_name in ("schedule", "schedule_first", "_write_to_self") and not self.fired:
            self.fired = True
            self.loop.close()
        return None


@pytest.mark.parametrize("make", [waker_for, first_waker_for], ids=["waker", "first_waker"])
def test_a_loop_closed_as_the_waker_schedules_its_flush_refuses_the_call(make):
    loop = asyncio.new_event_loop()
    try:
        waker = make(loop)
        tracer = CloseInScheduler(loop)
        sys.settrace(tracer)
        try:
            with pytest.raises(RuntimeError, match="Event loop is closed"):
                waker.call_soon_threadsafe(print, "never")
        finally:
            sys.settrace(None)
        assert tracer.fired and waker.is_closed()
        assert not waker._pending  # nothing kept that nobody will run
    finally:
        loop.close()


def test_a_channel_passes_on_an_item_whose_loop_closed_as_its_wake_was_scheduled(on_thread):
    dead, alive = on_thread(), on_thread()  # asyncio's own: the waker's scheduler is its shortcut
    ch = Channel()
    _, heir = receivers_on(ch, dead, alive)
    dead.loop.call_soon_threadsafe(dead.loop.stop)
    dead._thread.join(HANG)
    tracer = CloseInScheduler(dead.loop)
    sys.settrace(tracer)
    try:
        ch.try_send("x")
    finally:
        sys.settrace(None)
    assert tracer.fired
    assert heir.result(HANG) == "x"


def test_a_receiver_on_a_closed_loop_passes_its_item_to_the_next(on_thread, new_loop):
    dead, alive = on_thread(new_loop()), on_thread(new_loop())
    ch = Channel()
    lost, heir = receivers_on(ch, dead, alive)
    waker_for(dead.loop)  # made while the loop was open
    dead.close()
    ch.try_send("x")
    assert heir.result(HANG) == "x"
    assert not lost.done()


# ---- Ctrl-C ------------------------------------------------------------------------------------------------------


class StruckLoop(asyncio.SelectorEventLoop):
    """A loop whose own call_soon_threadsafe is hit by Ctrl-C before or after it takes effect, while ``strike``
    is set (on the calling thread, which must be the main one)."""

    strike = None

    def call_soon_threadsafe(self, *args, **kwargs):
        if self.strike == "before":
            signal.raise_signal(signal.SIGINT)
        handle = super().call_soon_threadsafe(*args, **kwargs)
        if self.strike == "after":
            signal.raise_signal(signal.SIGINT)
        return handle


@pytest.mark.parametrize("strike", ["before", "after"])
def test_ctrl_c_while_a_flush_is_scheduled_loses_no_later_call(on_thread, sigint_raises, strike):
    lt = on_thread(StruckLoop())
    waker = waker_for(lt.loop)
    ran: list = []
    lt.loop.strike = strike
    with pytest.raises(KeyboardInterrupt):
        waker.call_soon_threadsafe(ran.append, "struck")
    lt.loop.strike = None
    lt.sync()
    # The struck call may be queued or not; the next one, and everything queued with it, still runs.
    waker.call_soon_threadsafe(ran.append, "next")
    lt.sync()
    assert ran[-1] == "next" and set(ran) <= {"struck", "next"}
    assert len(ran) == 2 or strike == "before"


class CtrlCAsItWakes:
    """A trace function that raises KeyboardInterrupt once, as the waker wakes the loop: the flush is queued by
    then, but the caller takes the token back as it raises."""

    fired = False

    def __call__(self, frame, event, arg):
        if event == "call" and frame.f_code.co_name == "_write_to_self" and not self.fired:
            self.fired = True
            raise KeyboardInterrupt
        return None


@pytest.mark.parametrize("make", [waker_for, first_waker_for], ids=["waker", "first_waker"])
def test_ctrl_c_as_the_flush_is_queued_runs_each_call_once_though_the_flush_is_queued_again(on_thread, make):
    """The next call queues the flush while the first is still in the loop's queue (on asyncio's own loops,
    the same handle twice): every call runs once, in order, and the waker still wakes the loop afterwards."""
    lt = on_thread()
    waker = make(lt.loop)
    ran: list = []
    gate = lt.stall()  # the flush stays queued
    tracer = CtrlCAsItWakes()
    sys.settrace(tracer)
    try:
        with pytest.raises(KeyboardInterrupt):
            waker.call_soon_threadsafe(ran.append, "struck")
    finally:
        sys.settrace(None)
    assert tracer.fired
    waker.call_soon_threadsafe(ran.append, "next")
    gate.set()
    lt.sync()
    assert ran == ["struck", "next"]
    waker.call_soon_threadsafe(ran.append, "after")
    lt.sync()
    assert ran == ["struck", "next", "after"]


def test_ctrl_c_inside_a_flush_runs_the_struck_call_again_and_the_rest_before_it_is_raised(sigint_raises):
    loop = asyncio.new_event_loop()
    try:
        waker = waker_for(loop)
        ran: list = []
        strikes = [signal.SIGINT]

        def struck():
            ran.append("b")
            if strikes:
                signal.raise_signal(strikes.pop())

        calls = [(ran.append, "a"), (struck,), (ran.append, "c")]
        t = threading.Thread(target=lambda: [waker.call_soon_threadsafe(*c) for c in calls])
        t.start()
        t.join(HANG)
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(asyncio.sleep(0.05))
        assert ran == ["a", "b", "b", "c"]
        # The waker still wakes the loop for what comes next.
        t = threading.Thread(target=waker.call_soon_threadsafe, args=(ran.append, "d"))
        t.start()
        t.join(HANG)
        loop.run_until_complete(asyncio.sleep(0.05))
        assert ran[-1] == "d"
    finally:
        loop.close()


class Flaky:
    """A queued call that raises the errors of ``script`` in turn, one per run, and then succeeds (``forever``:
    raises the last one every time from then on)."""

    def __init__(self, script, forever=False):
        self.script = list(script)
        self.forever = forever
        self.runs = 0
        self.raised: list[BaseException] = []
        self.succeeded = False

    def __call__(self):
        self.runs += 1
        if self.runs <= len(self.script) or self.forever:
            error = self.script[min(self.runs, len(self.script)) - 1]("raised by the call")
            self.raised.append(error)
            raise error
        self.succeeded = True


@pytest.mark.parametrize("script, forever, runs, succeeded, reported, raised", [
    # An ordinary error once, then through: it was a signal handler's, raised by the flush (the loop reports it).
    ([ValueError], False, 2, True, [], 0),
    # An ordinary error OWN_ERROR_AFTER times in a row: the call's own; given up, reported once.
    ([ValueError], True, OWN_ERROR_AFTER, False, [OWN_ERROR_AFTER - 1], None),
    # A signal handler's exception once: the call is made again; the exception is raised once the queue is empty.
    ([KeyboardInterrupt], False, 2, True, [], 0),
    # One every time: given up after WAKE_ATTEMPTS runs, nothing reported, the first raised.
    ([KeyboardInterrupt], True, WAKE_ATTEMPTS, False, [], 0),
    # Ordinary errors never twice in a row: given up after WAKE_ATTEMPTS runs, the last ordinary one reported.
    ([ValueError, KeyboardInterrupt] * WAKE_ATTEMPTS, False, WAKE_ATTEMPTS, False, [WAKE_ATTEMPTS - 2], 1),
], ids=["error-once", "error-always", "signal-once", "signal-always", "alternating"])
def test_a_queued_call_that_raises_is_made_again_or_given_up_as_the_wake_table_says(
        script, forever, runs, succeeded, reported, raised):
    """The flush follows quillmesh._wake_policy: what ran, what reached the loop's exception handler from the
    waker itself (`reported`: indexes into what the call raised) and what the flush raised (an index, or None);
    the calls queued behind run either way."""
    loop = asyncio.new_event_loop()
    handled: list = []
    loop.set_exception_handler(lambda loop, context: handled.append(context))
    try:
        waker = waker_for(loop)
        flaky, ran = Flaky(script, forever), []
        # Queued while the loop is not running (as from another thread): they run in one flush.
        waker.call_soon_threadsafe(flaky)
        waker.call_soon_threadsafe(ran.append, "behind")
        loop.call_soon(loop.stop)
        interrupts = []
        while True:
            try:
                loop.run_forever()
                break
            except KeyboardInterrupt as e:  # what the flush raised at its end
                interrupts.append(e)
        assert (flaky.runs, flaky.succeeded, ran) == (runs, succeeded, ["behind"])
        # The waker reports a call it gives up; what the flush raises reaches the caller of run_forever (a
        # KeyboardInterrupt) or the loop's exception handler as the error of the flush's own handle.
        assert [c["exception"] for c in handled if "handle" not in c] == [flaky.raised[i] for i in reported]
        from_flush = interrupts + [c["exception"] for c in handled if "handle" in c]
        assert from_flush == ([] if raised is None else [flaky.raised[raised]])
    finally:
        loop.close()


class Striker:
    """Ctrl-C sent to the main thread again and again from a thread of its own, until ``stop()``. The handler
    raises KeyboardInterrupt only inside the waker's own calls (a signal handled in a test's frames would end
    the whole test run) and counts those strikes."""

    def __init__(self):
        self.struck = 0
        self._stop = threading.Event()
        self._main = threading.main_thread().ident
        signal.signal(signal.SIGINT, self._handler)
        self._thread = threading.Thread(target=self._strike)
        self._thread.start()

    def _handler(self, signum, frame):
        if frame is not None and frame.f_code.co_filename == _loops.__file__ and not self._making_a_waker(frame):
            self.struck += 1
            raise KeyboardInterrupt

    @staticmethod
    def _making_a_waker(frame):
        """Whether ``frame`` runs for a test's lookup of its waker (with whatever that calls to make one), which
        is outside the code under fire."""
        while frame is not None:
            if frame.f_code.co_filename == _loops.__file__ and frame.f_code.co_name in ("waker_for", "first_waker_for",
                                                                                 "_new_waker"):
                return True
            frame = frame.f_back
        return False

    def _strike(self):
        while not self._stop.is_set():
            signal.pthread_kill(self._main, signal.SIGINT)
            time.sleep(0.0001)

    def stop(self):
        self._stop.set()
        self._thread.join(HANG)


@pytest.fixture
def striker(sigint_raises):
    s = Striker()
    yield s
    s.stop()


def wait_for_all(seen, n, striker):
    deadline = time.monotonic() + HANG
    while len(seen) < n:
        assert time.monotonic() < deadline, f"{n - len(seen)} calls never ran after {striker.struck} strikes"
        time.sleep(0.001)


@pytest.mark.threads
def test_ctrl_c_at_random_bytecodes_of_the_waker_loses_no_call(on_thread, striker):
    lt = on_thread()
    waker = waker_for(lt.loop)
    seen: set = set()
    n = 20000
    i = 0
    while i < n:
        try:
            waker.call_soon_threadsafe(seen.add, i)
            i += 1
        except KeyboardInterrupt:
            pass  # made again, as the channel does: the call may have been queued already
    striker.stop()
    wait_for_all(seen, n, striker)
    assert striker.struck > 0


def flush_under_fire(loop, striker, make_call, n, everything_ran):
    """From a thread of its own, ``make_call(i)`` for each i of range(n), in bursts queued while ``loop`` waits
    (so that each is flushed in one go) and flushed under fire; then ``make_call(None)``, after the fire: a signal
    just as the loop enters a flush leaves its calls for the next one to run (the limit the waker documents).
    Runs the loop here, on the main thread, where signals are handled, until ``everything_ran()`` is done."""

    def produce():
        bursts = 5
        for b in range(bursts):
            held, gate = threading.Event(), threading.Event()
            loop.call_soon_threadsafe(lambda: (held.set(), gate.wait(HANG)))
            held.wait(HANG)
            for i in range(b * n // bursts, (b + 1) * n // bursts):
                make_call(i)
            gate.set()
        striker.stop()
        make_call(None)

    producer = threading.Thread(target=produce)
    producer.start()
    try:
        done = loop.create_task(everything_ran())
        while True:
            try:
                loop.run_until_complete(done)
                break
            except KeyboardInterrupt:  # raised by a flush once its queue was empty: run the loop on
                pass
        assert striker.struck > 0
    finally:
        striker.stop()
        producer.join(HANG)


@pytest.mark.threads
def test_ctrl_c_at_random_bytecodes_of_the_flush_loses_no_call(striker):
    loop = asyncio.new_event_loop()
    waker = waker_for(loop)
    seen: set = set()
    n = 100000

    async def all_seen():
        await asyncio.to_thread(wait_for_all, seen, n + 1, striker)

    try:
        flush_under_fire(loop, striker, lambda i: waker.call_soon_threadsafe(seen.add, "last" if i is None else i),
                         n, all_seen)
    finally:
        loop.close()


@pytest.mark.threads
@pytest.mark.parametrize("together", [1, 3], ids=["one by one", "three at once"])
def test_ctrl_c_at_random_bytecodes_of_completions_that_go_first_loses_no_step_and_runs_none_twice(striker, together):
    """The waker of the lock's grants moves each woken task's step to the front of the loop's queue: under fire,
    every task still resumes, exactly once (a step run twice would be reported to the loop's handler), whether
    its future came alone (``complete``) or with others of the same loop (``complete_all``)."""
    loop = asyncio.new_event_loop()
    waker = first_waker_for(loop)
    assert waker._ready is loop._ready
    handled: list = []
    loop.set_exception_handler(lambda _, context: handled.append(context))
    n = 20000
    futs = [loop.create_future() for _ in range(n + 1)]
    resumed: list = []

    async def waiter(i):
        await futs[i]
        resumed.append(i)

    tasks = [loop.create_task(waiter(i)) for i in range(n + 1)]
    try:
        loop.run_until_complete(asyncio.sleep(0))  # every task waits on its future
        everyone = asyncio.gather(*tasks)

        async def all_resumed():
            await everyone

        def make_call(i):
            if together == 1:
                waker.complete(futs[n if i is None else i])
            elif i is None or i % together == 0:  # the last group takes in the last future too
                waker.complete_all(tuple(futs[n:] if i is None else futs[i:i + together]))

        flush_under_fire(loop, striker, make_call, n, all_resumed)
        assert sorted(resumed) == list(range(n + 1))
        assert [c for c in handled if not isinstance(c.get("exception"), KeyboardInterrupt)] == []
    finally:
        loop.close()


# ---- completions that go first, against other threads' wakes ---------------------------------------------------


class WakeAtOpcode:
    """Traces the loop's thread, and at its ``at``-th opcode inside the flush of a waker that goes first (its drain
    or a completion's move), has another thread ``wake()`` and waits for it: that thread's wake schedules a new
    flush at the front of the ready queue while the flush under way is busy there. Counts the opcodes seen."""

    def __init__(self, at, wake):
        self.at, self.wake, self.seen = at, wake, 0
        self._codes = {_loops.LoopWaker._drain.__code__, _loops.LoopWaker._finish.__code__,
                       _loops.LoopWaker._finish_all.__code__}

    def __call__(self, frame, event, arg):
        if frame.f_code not in self._codes:
            return None
        frame.f_trace_opcodes = True
        return self._opcode

    def _opcode(self, frame, event, arg):
        if event == "opcode":
            self.seen += 1
            if self.seen == self.at:
                waking = threading.Thread(target=self.wake)
                waking.start()
                waking.join(HANG)
        return self._opcode


@pytest.mark.parametrize("together", [False, True], ids=["two completions", "one complete_all"])
def test_a_wake_from_another_thread_at_any_opcode_of_a_flush_that_goes_first_runs_each_step_once_in_order(together):
    """Each round, two completions queued together (the first wakes two tasks; as two calls, or as one
    ``complete_all``), then at one more opcode than the round before, a third from
    another thread: it schedules its own flush at the front of the queue under the feet of the flush that moves
    the first two steps there. Every task resumes exactly once (a step run twice is reported to the loop's
    handler), and the first two in the order of their completions."""
    loop = asyncio.new_event_loop()
    waker = first_waker_for(loop)
    assert waker._ready is loop._ready
    handled: list = []
    loop.set_exception_handler(lambda _, context: handled.append(context))
    resumed: list = []

    async def waiter(fut, name):
        await fut
        resumed.append(name)

    try:
        # One flush traced first: the interpreter gives opcode events only to frames that start after a trace
        # function first asked for them, and a flush of one complete_all has no later frame to show it.
        warm = loop.create_future()
        sys.settrace(WakeAtOpcode(0, lambda: None))
        try:
            waker.complete(warm)
            loop.run_until_complete(warm)
        finally:
            sys.settrace(None)
        at = 1
        while True:
            futs = {name: loop.create_future() for name in ("first", "second", "other")}
            # Two tasks wait on the first future: its completion moves two steps.
            tasks = [loop.create_task(waiter(futs[name.split()[0]], name))
                     for name in ("first", "first too", "second", "other")]
            loop.run_until_complete(asyncio.sleep(0))  # every task waits on its future
            resumed.clear()
            if together:
                waker.complete_all((futs["first"], futs["second"]))
            else:
                waker.complete(futs["first"])
                waker.complete(futs["second"])
            tracer = WakeAtOpcode(at, lambda: waker.complete(futs["other"]))
            sys.settrace(tracer)
            try:
                loop.run_until_complete(asyncio.wait_for(asyncio.gather(*tasks[:3]), HANG))
            finally:
                sys.settrace(None)
            if tracer.seen < at:  # the flush was over before: no wake came from the other thread
                waker.complete(futs["other"])
            loop.run_until_complete(asyncio.wait_for(tasks[3], HANG))
            assert handled == [], f"woken at opcode {at}"
            assert sorted(resumed) == ["first", "first too", "other", "second"], f"woken at opcode {at}"
            assert [name for name in resumed if name != "other"] == ["first", "first too", "second"], \
                f"woken at opcode {at}"
            if tracer.seen < at:
                break  # every opcode of the flush had its turn
            at += 1
        assert at > 20
    finally:
        loop.close()


@pytest.mark.threads
def test_completions_that_go_first_from_many_threads_at_once_resume_each_task_once_per_completion(on_thread):
    """Threads complete, all at once, the futures that groups of tasks on one running loop wait on, round after
    round (each completion a long walk for the flush that moves its steps, while the others put their flushes in
    front): every completion resumes each task of its group, once."""
    lt = on_thread()
    loop = lt.loop
    waker = first_waker_for(loop)
    assert waker._ready is loop._ready
    handled: list = []
    loop.call_soon_threadsafe(loop.set_exception_handler, lambda _, context: handled.append(context))
    threads, groups, group, rounds = 6, 4, 8, 200
    futs = lt.run(_future_table(threads * groups, rounds))
    resumes = [0] * (threads * groups * group)
    # A round's completions start once every task waits on its future of that round.
    arrived, armed = [0] * rounds, [threading.Event() for _ in range(rounds)]

    async def waiter(i, k):
        for r, fut in enumerate(futs[i]):
            arrived[r] += 1
            if arrived[r] == len(resumes):
                loop.call_soon(armed[r].set)  # once this step has gone to wait
            await fut
            resumes[group * i + k] += 1

    async def everyone():
        await asyncio.wait_for(asyncio.gather(*(waiter(i, k) for i in range(threads * groups)
                                                for k in range(group))), HANG)

    done = asyncio.run_coroutine_threadsafe(everyone(), loop)
    barrier = threading.Barrier(threads)

    def complete(t):
        barrier.wait(HANG)
        for r in range(rounds):
            assert armed[r].wait(HANG)
            for i in range(t * groups, (t + 1) * groups):
                waker.complete(futs[i][r])

    workers = [threading.Thread(target=complete, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(HANG)
    done.result(HANG)
    lt.sync()
    assert handled == []
    assert resumes == [rounds] * len(resumes)


async def _future_table(rows, columns):
    loop = asyncio.get_running_loop()
    return [[loop.create_future() for _ in range(columns)] for _ in range(rows)]


@pytest.mark.parametrize("make", [waker_for, first_waker_for], ids=["waker", "first_waker"])
def test_a_signal_handler_that_asks_for_the_waker_being_made_on_its_thread_gets_it(make):
    """A handler runs between two lines of the making (a trace function stands in for it, calling as a handler
    would): it gets the loop's waker at once, and the making returns that same one."""
    loop = asyncio.new_event_loop()
    seen = []

    def handler_in_init(frame, event, arg):
        if event == "call" and frame.f_code is _loops.LoopWaker.__init__.__code__ and not seen:
            seen.append(None)
            sys.settrace(None)
            seen.append(make(loop))  # as a signal handler landing here would
        return None

    def run():
        sys.settrace(handler_in_init)
        try:
            seen.append(make(loop))
        finally:
            sys.settrace(None)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(HANG)
    try:
        assert not t.is_alive(), "the handler waited for the making it interrupted"
        _, inner, outer = seen
        assert inner is outer is make(loop)
    finally:
        loop.close()
