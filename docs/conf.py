"""Sphinx configuration of the quillmesh documentation: ``tools/test`` builds it into build/docs/ with warnings as
errors and runs its examples (the doctest builder); ``tools/toolchain python3 -P -m sphinx -b html docs build/docs``
builds it by hand, after a build of the extension (``build/release``) has put it into the package folder."""

import importlib.util
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
if importlib.util.find_spec("quillmesh") is None:  # else the one on PYTHONPATH (a staged build, say)
    sys.path.insert(0, os.path.dirname(here))  # the clone's package folder, where the build puts the extension

project = "quillmesh"
author = "the quillmesh developers"
copyright = "the quillmesh developers"
extensions = ["sphinx.ext.autodoc", "sphinx.ext.doctest", "sphinx.ext.intersphinx"]
exclude_patterns = ["_build"]
nitpicky = True

# The standard library's inventory comes with Debian's python3.14-doc (the toolchain has it): never a download.
# Without it the references to the standard library cannot be checked, so they are not.
_inventory = "/usr/share/doc/python3.14/html/objects.inv"
if os.path.exists(_inventory):
    intersphinx_mapping = {"python": ("https://docs.python.org/3.14", _inventory)}
else:
    nitpicky = False

autodoc_member_order = "bysource"
autodoc_typehints = "signature"

html_theme = "alabaster"
html_theme_options = {"page_width": "1240px", "sidebar_width": "250px", "code_font_size": "0.8em"}  # room for examples 105 columns wide
html_title = "quillmesh"
html_static_path: list[str] = []

# Each example page is a group of its own (its names do not reach the next page); every example runs on the
# interpreter that builds the docs.
doctest_global_setup = """
import asyncio
import quillmesh
"""

# Annotations name some standard classes by the private module that defines them; the inventory has them under
# their public names.
_public = {
    "asyncio.events.AbstractEventLoop": "asyncio.AbstractEventLoop",
    "asyncio.streams.StreamReader": "asyncio.StreamReader",
    "asyncio.streams.StreamWriter": "asyncio.StreamWriter",
    "asyncio.protocols.BaseProtocol": "asyncio.BaseProtocol",
    "_asyncio.Future": "asyncio.Future",
    "concurrent.futures._base.Future": "concurrent.futures.Future",
}
# Type variables, and the private class of RWLock.read()'s result, which its method documents.
nitpick_ignore_regex = [("py:class", r"(.*\.)?_?Ts?"), ("py:class", r"quillmesh\.rwlock\._Hold")]


def _public_name(app, env, node, contnode):
    target = _public.get(node.get("reftarget"))
    if target is None:
        return None
    from sphinx.ext import intersphinx

    node["reftarget"] = target
    return intersphinx.missing_reference(app, env, node, contnode)


def setup(app):
    app.connect("missing-reference", _public_name, priority=400)
