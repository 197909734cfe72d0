"""Why a pure-Python function may not scale over threads on the free-threaded build when its module was imported
from source, and scale when the module came from its ``.pyc`` (or is ``__main__``).

    python3.14t bench/demo/bytecode_trap.py [--threads K]

A code object's constants are shared by every thread that runs it, and each ``LOAD_CONST`` of a constant that is
not immortal adds to its reference count and takes it away again. On the free-threaded build a count is biased
to the thread that made the object: the other threads change it with atomic operations on one shared field, so
K threads in a loop that loads such a constant fight over one cache line and run slower together than one
thread alone. To avoid that, the interpreter makes the non-string constants of new code objects immortal, except
while ``compile()`` (the built-in) is running: code made at run time must be freed again, and an immortal
constant never is. ``marshal.loads`` (a ``.pyc``) and the compiler that runs ``__main__`` do immortalize.

The trap: importlib compiles a module that has no usable ``.pyc`` with ``compile()``. So the first import (it
writes the ``.pyc`` but runs the code it compiled), every import under ``-B``, ``PYTHONDONTWRITEBYTECODE`` or
``sys.dont_write_bytecode`` without a ``.pyc`` already there, and every import from a folder it cannot write to
give functions whose constants are mortal. This script shows it: the same source, made each way, its constant's
immortality and its speed-up with K threads over one.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import marshal
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

SOURCE = '''
def crunch(n):
    acc = 0
    for i in range(n):
        acc = (acc * 31 + i * i) % 1_000_003
    return acc
'''
ROUNDS = 1_000_000


def speedup(fn, k: int) -> float:
    """K threads each running ``fn(ROUNDS)``: how many times one thread's work per second they do."""
    def wall(n_threads: int) -> float:
        threads = [threading.Thread(target=fn, args=(ROUNDS,)) for _ in range(n_threads)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - t0
    one = min(wall(1) for _ in range(3))
    many = min(wall(k) for _ in range(3))
    return k * one / many


def from_code(code) -> object:
    namespace: dict = {}
    exec(code, namespace)
    return namespace["crunch"]


def swapped_constants(compiled) -> object:
    """compile()'s function with nothing changed but its constants, now the immortal ones that marshal made."""
    fn = from_code(compiled)
    immortal = from_code(marshal.loads(marshal.dumps(compiled))).__code__.co_consts
    fn.__code__ = fn.__code__.replace(co_consts=immortal)
    return fn


def imported(folder: pathlib.Path, name: str, dont_write: bool) -> object:
    sys.path.insert(0, str(folder))
    was = sys.dont_write_bytecode
    sys.dont_write_bytecode = dont_write
    try:
        importlib.invalidate_caches()
        return importlib.import_module(name).crunch
    finally:
        sys.dont_write_bytecode = was
        sys.path.remove(str(folder))


def main(argv: list[str] | None = None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", type=int, default=4, help="threads run at once (default 4)")
    args = ap.parse_args(argv)
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        print("this is the GIL build: the trap is the free-threaded build's; run it with python3.14t")
        return
    k = args.threads
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        for name in ("fresh", "kept", "again"):
            (folder / f"{name}.py").write_text(SOURCE)
        compiled = compile(SOURCE, "<crunch>", "exec")
        cases = [
            ("compile() of the source", lambda: from_code(compiled)),
            ("the same code through marshal", lambda: from_code(marshal.loads(marshal.dumps(compiled)))),
            ("compile()'s code with marshal's constants", lambda: swapped_constants(compiled)),
            ("imported, no .pyc (sys.dont_write_bytecode)", lambda: imported(folder, "fresh", True)),
            ("imported, first time (writes its .pyc)", lambda: imported(folder, "kept", False)),
        ]
        # The .pyc that "kept" wrote, loaded under another module name by a fresh import of the same file.
        pyc = importlib.util.cache_from_source(str(folder / "kept.py"))
        cases.append(("imported from its .pyc", lambda: from_code(marshal.loads(pathlib.Path(pyc).read_bytes()[16:]))))
        print(f"the constant 1_000_003 of crunch() and {k} threads' speed-up over one "
              f"({os.process_cpu_count()} cores):")
        for title, make in cases:
            fn = make()
            const = next(c for c in fn.__code__.co_consts if c == 1_000_003)
            print(f"  {title:<46} immortal: {str(sys._is_immortal(const)):<5}  {speedup(fn, k):4.2f}x", flush=True)
        # __main__ is compiled as a script is: run the source as one.
        script = folder / "as_main.py"
        script.write_text(SOURCE + f'''
import sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
from bytecode_trap import speedup
print(f"  {{'run as __main__':<46}} immortal: {{str(sys._is_immortal(next(c for c in crunch.__code__.co_consts if c == 1_000_003))):<5}}  "
      f"{{speedup(crunch, {k}):4.2f}}x")
''')
        subprocess.run([sys.executable, "-B", str(script)], check=True)


if __name__ == "__main__":
    main()
