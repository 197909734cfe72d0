"""What a failed wake call means: one rule for the channel (in the native core), the lock and the wait group
(``quillmesh._wake``) and the loop waker's flush (``quillmesh._loops``).

A wake call is the call that delivers a wake-up to a waiter: ``call_soon_threadsafe`` on the waiter's loop (or
its waker), or, in the waker's flush, the completion that call scheduled. It may raise:

======================================  =========================================  ==================================
the call raised                         what that means                            what follows
======================================  =========================================  ==================================
nothing                                 delivered                                  an error kept from an earlier
                                                                                   attempt was a signal handler's
                                                                                   (next row), raised at the end
an ``Exception``                        a signal handler's, or the call's own      the call is made again
                                        (a closed loop, a done future): unknown
                                        until it is made again
an ``Exception``, ``OWN_ERROR_AFTER``   the call's own: it did not take effect     not delivered: the error is
times in a row                                                                     dropped (the flush reports it to
                                                                                   the loop's exception handler),
                                                                                   what the wake carried passes on
a ``BaseException`` that is not an      a signal handler's (``KeyboardInterrupt``  the first is kept and raised once
``Exception``                           on Ctrl-C), raised somewhere inside the    the operation has finished; the
                                        call, perhaps after it took effect         call is made again
``WAKE_ATTEMPTS`` attempts, each        a call that cannot go through              not delivered, as above
raising
======================================  =========================================  ==================================

"Passes on": an item goes to the next waiting receiver or back to its place, a slot or a lock grant to the next
waiter, a select wake-up to the next watcher. Making a call again is harmless even if an attempt that raised
took effect: a completion finds its future done, and a channel's waiter settles its hand-off with the channel,
which answers once. One call is never repeated: a future's own ``set_result``/``set_exception``, made directly
by a channel that has no ``wake_fn``; once made, its waiter is served, so any error it raised counts as
delivered unless it is an ``Exception`` (then not delivered).

A wake call that went through is not yet a wake-up delivered: a loop that accepted it and is then closed
without running it runs neither the call nor the task it would wake. A channel counts such a wake as not
delivered once the waiter's loop (its waker's ``is_closed()``) says it is closed, and passes on what it carried;
so does the lock, for a grant (``quillmesh.rwlock``).

The native core takes both numbers from this file when it is built.
"""

from __future__ import annotations

__all__ = ["OWN_ERROR_AFTER", "WAKE_ATTEMPTS"]

WAKE_ATTEMPTS = 8
OWN_ERROR_AFTER = 2
