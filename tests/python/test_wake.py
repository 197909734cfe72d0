"""Handing out a wake list (the lock's and the wait group's): what a wake call that raises means follows the
table in quillmesh._wake_policy, attempt by attempt."""

import pytest

from quillmesh._wake import wake
from quillmesh._wake_policy import OWN_ERROR_AFTER, WAKE_ATTEMPTS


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
def test_each_wake_is_made_again_or_given_back_as_the_table_says(script, forever, attempts, given_back, raised):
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


def test_a_wake_list_added_by_a_give_back_is_worked_through():
    """A grant given back admits others: their wake list, appended by give_back, is woken in the same pass."""
    refusing, admitted = ScriptedLoop([E], forever=True), ScriptedLoop()
    first, heir = object(), object()

    def give_back(f, lists):
        assert f is first
        lists.append([(admitted, heir)])

    wake([[(refusing, first)]], give_back)
    assert (refusing.attempts, admitted.attempts) == (OWN_ERROR_AFTER, 1)


def test_note_sees_each_waiter_before_its_wake_is_made():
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

    wake([[(refusing, first)]], give_back, lambda f: events.append(("note", f)))
    assert events == [("note", first), ("wake", refusing)] * OWN_ERROR_AFTER + [("note", heir), ("wake", admitted)]
