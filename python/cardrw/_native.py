"""The shared library, with every export's argument and result types
declared once, from the header's list (_declarations.py)."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from typing import Any, Dict, List

from ._declarations import COMPAT_ONLY, EXPORTS

# The exports are stdcall on Windows, cdecl elsewhere.
if sys.platform == "win32":
    _LIBRARY_TYPE = ctypes.WinDLL
    _CALLBACK_TYPE = ctypes.WINFUNCTYPE
    _NAMES = ["cardrw.dll"]
else:
    _LIBRARY_TYPE = ctypes.CDLL
    _CALLBACK_TYPE = ctypes.CFUNCTYPE
    _NAMES = ["libcardrw.so.1"]


class TraceEvent(ctypes.Structure):
    """struct cardrw_trace_event"""
    _fields_ = [
        ("direction", ctypes.c_int32),
        ("handle", ctypes.c_int32),
        ("port", ctypes.c_char_p),
        ("time_ms", ctypes.c_uint32),
        ("operation", ctypes.c_char_p),
        ("data", ctypes.POINTER(ctypes.c_uint8)),
        ("hidden", ctypes.POINTER(ctypes.c_uint8)),
        ("size", ctypes.c_int32),
        ("result", ctypes.c_int32),
        ("text", ctypes.c_char_p),
    ]


TRACE_FUNCTION = _CALLBACK_TYPE(None, ctypes.c_void_p, ctypes.POINTER(TraceEvent))

# C types of the header -> ctypes. Byte buffers are POINTER(c_uint8), so that
# a bytearray-backed array or create_string_buffer serves; char buffers that
# the library writes are POINTER(c_char), zero-terminated texts it reads c_char_p.
_SCALARS: Dict[str, Any] = {
    "void": None,
    "int16_t": ctypes.c_int16,
    "int32_t": ctypes.c_int32,
    "uint8_t": ctypes.c_uint8,
    "uint32_t": ctypes.c_uint32,
    "float": ctypes.c_float,
    "void *": ctypes.c_void_p,
    "const char *": ctypes.c_char_p,
    "char *": ctypes.POINTER(ctypes.c_char),
    "cardrw_trace_fn": TRACE_FUNCTION,
}


def ctype_of(c_type: str) -> Any:
    """The ctypes type of a C type as the header writes it."""
    if c_type in _SCALARS:
        return _SCALARS[c_type]
    base = c_type[len("const "):] if c_type.startswith("const ") else c_type
    if base.endswith(" *") and base[:-2] in _SCALARS and _SCALARS[base[:-2]] is not None:
        return ctypes.POINTER(_SCALARS[base[:-2]])
    raise TypeError(f"no ctypes type for the C type '{c_type}'")


def _load() -> ctypes.CDLL:
    path = os.environ.get("CARDRW_LIBRARY")
    if path:
        return _LIBRARY_TYPE(path)
    names = list(_NAMES)
    found = ctypes.util.find_library("cardrw")
    if found:
        names.append(found)
    errors: List[str] = []
    for name in names:
        try:
            return _LIBRARY_TYPE(name)
        except OSError as e:
            errors.append(str(e))
    raise OSError("cannot load the cardrw library (set CARDRW_LIBRARY to its path): " + "; ".join(errors))


def declare(library: ctypes.CDLL) -> List[str]:
    """Sets restype and argtypes of every export the library has; returns the
    names it has. A compatibility-only export may be missing."""
    present: List[str] = []
    for name, (result, params) in EXPORTS.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            if name in COMPAT_ONLY:
                continue
            raise
        function.restype = ctype_of(result)
        function.argtypes = [ctype_of(t) for t, _ in params]
        present.append(name)
    return present


library = _load()
exports = declare(library)
