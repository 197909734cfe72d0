"""Handing out a wake list (the lock's and the wait group's): what a wake call that raises means follows the
table in quillmesh._wake_policy, attempt by attempt."""

import dis
import inspect
import sys

import pytest

from quillmesh._wake import wake, wake_by_loop
from quillmesh._wake_policy import OWN_ERROR_AFTER, WAKE_ATTEMPTS

# Every wake list is handed out one pair at a time, or by loop: the table holds for both, wake by wake.
WAKES = pytest.mark.parametrize("wake", [wake, wake_by_loop], ids=["by pair", "by loop"])


class ScriptedLoop:
    """A loop whose call_soon_threadsafe raises the errors of ``script`` in turn (None: goes through), then
    goes through; ``forever``: repeats the script. Its waker reaches it once per attempt of a wake (a raise puts
    the waker's token back, so the next attempt schedules again)."""

    def __init__(self, script=(), forever=False):
        self.script = list(script)
        self.forever = forever
        self.attempts = 0

    def is_closed(self):
        return False

    def call_soon_threadsafe(self, *args):
        self.attempts += 1
        if self.forever or self.attempts <= len(self.script):
            error = self.script[(self.attempts - 1) % len(self.script)]
            if error is not None:
                raise error("raised inside the wake call")


E, KI = ValueError, KeyboardInterrupt


@pytest.mark.parametrize("script, forever, attempts, given_back, raised", [
    ([], False, 1, False, None),
    ([E], False, 2, False, E),  # went through when made again: the first error was a handler's
    ([E], True, OWN_ERROR_AFTER, True, None),  # the call's own: not delivered, nothing raised
    ([KI], False, 2, False, KI),
    ([KI], True, WAKE_ATTEMPTS, True, KI),  # cannot go through: given up, the handler's exception raised
    ([E, KI], True, WAKE_ATTEMPTS, True, KI),  # ordinary errors never twice in a row
    ([KI, E, E], False, 1 + OWN_ERROR_AFTER, True, KI),
], ids=["through", "error-once", "error-always", "signal-once", "signal-always", "alternating",
        "signal-then-errors"])
@WAKES
def test_each_wake_is_made_again_or_given_back_as_the_table_says(wake, script, forever, attempts, given_back, raised):
    flaky, after = ScriptedLoop(script, forever), ScriptedLoop()
    fut, next_fut = object(), object()
    returned = []

    def give_back(f, lists):
        returned.append(f)

    lists = [[(flaky, fut), (after, next_fut)]]
    if raised is None:
        wake(lists, give_back)
    else:
        with pytest.raises(raised, match="raised inside the wake call"):
            wake(lists, give_back)
    assert flaky.attempts == attempts
    assert returned == ([fut] if given_back else [])
    assert after.attempts == 1  # the wakes behind are made either way, once


@WAKES
def test_a_wake_list_added_by_a_give_back_is_worked_through(wake):
    """A grant given back admits others: their wake list, appended by give_back, is woken in the same pass."""
    refusing, admitted = ScriptedLoop([E], forever=True), ScriptedLoop()
    first, heir = object(), object()

    def give_back(f, lists):
        assert f is first
        lists.append([(admitted, heir)])

    wake([[(refusing, first)]], give_back)
    assert (refusing.attempts, admitted.attempts) == (OWN_ERROR_AFTER, 1)


@pytest.mark.parametrize("wake, noting", [(wake, lambda note: note), (wake_by_loop, lambda note: lambda fs: [*map(note, fs)])],
                         ids=["by pair", "by loop"])
def test_note_sees_each_waiter_before_its_wake_is_made(wake, noting):
    """The lock notes every waiter woken with a grant before the wake call, so that a loop closed after
    accepting it cannot strand the grant unnoticed; a waiter admitted by a give-back is noted too."""
    events = []

    class Recording(ScriptedLoop):
        def call_soon_threadsafe(self, *args):
            events.append(("wake", self))
            super().call_soon_threadsafe(*args)

    refusing, admitted = Recording([E], forever=True), Recording()
    first, heir = object(), object()

    def give_back(f, lists):
        lists.append([(admitted, heir)])

    wake([[(refusing, first)]], give_back, noting(lambda f: events.append(("note", f))))
    assert events == [("note", first), ("wake", refusing)] * OWN_ERROR_AFTER + [("note", heir), ("wake", admitted)]


class RunningLoop(ScriptedLoop):
    """A ScriptedLoop that runs at once what goes through (its waker's flush), so that completions happen."""

    def call_soon_threadsafe(self, fn, *args):
        super().call_soon_threadsafe(fn, *args)
        fn(*args)


class Fut:
    """What a completion needs of a future."""

    def __init__(self, name, completed):
        self.name, self._completed, self._done = name, completed, False

    def done(self):
        return self._done

    def set_result(self, _):
        self._done = True
        self._completed.append(self.name)


def test_the_waiters_of_one_loop_are_handed_over_together_in_order():
    a, b = RunningLoop(), RunningLoop()
    completed = []
    a1, b1, a2, a3 = (Fut(n, completed) for n in ("a1", "b1", "a2", "a3"))
    wake_by_loop([[(a, a1), (b, b1), (a, a2)], None, [(a, a3)]])
    assert (a.attempts, b.attempts) == (1, 1)
    assert completed == ["a1", "a2", "a3", "b1"]


def test_a_loop_that_takes_no_hand_over_gets_every_grant_it_carried_given_back_and_heirs_there_are_tried():
    """Its heirs on the same loop (admitted by those give-backs) are not given back with them untried."""
    refusing = RunningLoop([E, E], forever=False)  # refuses the first hand-over, then takes calls
    completed, returned = [], []
    f1, f2, heir = (Fut(n, completed) for n in ("f1", "f2", "heir"))

    def give_back(f, lists):
        returned.append(f.name)
        if f is f2:
            lists.append([(refusing, heir)])

    wake_by_loop([[(refusing, f1), (refusing, f2)]], give_back)
    assert returned == ["f1", "f2"]
    assert refusing.attempts == OWN_ERROR_AFTER + 1
    assert "heir" in completed  # (the refused call stays queued in the waker and runs with it: harmless)


def _lines_inside_the_try(fn):
    """The lines of the body of the first ``try`` of ``fn``: a signal before it escapes as one between the caller's
    lines would, and one while an exception is being caught escapes too (``quillmesh._wake`` says so)."""
    src, first = inspect.getsourcelines(fn)
    start = next(first + k for k, text in enumerate(src) if text.strip() == "try:")
    end = next(first + k for k, text in enumerate(src) if text.strip().startswith("except "))
    return sorted({line for _, line in dis.findlinestarts(fn.__code__) if line is not None and start < line < end})


@pytest.mark.parametrize("line", _lines_inside_the_try(wake_by_loop))
@pytest.mark.parametrize("refusing", [False, True], ids=["delivered", "one loop refuses"])
def test_ctrl_c_at_any_line_of_a_hand_over_by_loop_loses_no_waiter(line, refusing):
    """KeyboardInterrupt raised (by a trace function, as a signal handler would) at one line of the hand-over:
    every waiter is still completed or, on a loop that takes nothing, given back (once: a second give-back of a
    grant is a no-op here as in the lock, which takes each claim once), and the interrupt is raised after."""
    a, b = RunningLoop(), RunningLoop([E], forever=True) if refusing else RunningLoop()
    completed, returned = [], []
    futs = [Fut(f"{n}{i}", completed) for i in range(3) for n in "ab"]
    claims = {f.name for f in futs}
    fired = []

    def give_back(f, lists):
        if f.name in claims:
            claims.discard(f.name)
            returned.append(f.name)

    def trace(frame, event, arg):
        if event == "line" and frame.f_code is wake_by_loop.__code__ and frame.f_lineno == line and not fired:
            fired.append(1)
            raise KeyboardInterrupt
        return trace

    pairs = [(a if f.name[0] == "a" else b, f) for f in futs]
    sys.settrace(trace)
    try:
        try:
            wake_by_loop([pairs], give_back)
        finally:
            sys.settrace(None)
    except KeyboardInterrupt:
        assert fired
    names_b = sorted(f.name for f in futs if f.name[0] == "b")
    assert sorted(set(completed)) == sorted(f.name for f in futs if f.name[0] == "a" or not refusing)
    assert sorted(returned) == (names_b if refusing else [])
    assert [n for n in completed if n[0] == "a"][:3] == ["a0", "a1", "a2"]  # in order, within the loop
