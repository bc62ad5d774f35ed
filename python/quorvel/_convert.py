"""Argument conversions shared by the pass functions and the fit: every argument becomes an
aligned, contiguous, native float64 (or int32) array, or a ValueError that names it. The
values themselves are the engine's to check.

Only real numbers are read as numbers. bool, complex, datetime64, timedelta64, strings (numeric
or not), bytes and masked arrays are refused: each would otherwise be converted silently, with
its imaginary part, mask or meaning lost.
"""
import math
import numbers

import numpy as np

MAX_STEPS_PASS = 2**31 - 1   # the routines count steps in an int


def _kind_problem(a):
    k = a.dtype.kind
    if k == "b":
        return "holds booleans, not numbers"
    if k == "c":
        return "holds complex numbers; only real numbers are accepted"
    if k == "M":
        return "holds datetime64 values, not numbers"
    if k == "m":
        return "holds timedelta64 values, not numbers"
    if k in "USa":
        return "holds strings; convert them to numbers first"
    if k == "V":
        return "holds structured or raw values, not numbers"
    return None


def _from_objects(a, name, na=False):
    """An object array whose elements are all real numbers (Python or NumPy, not bool) as
    float64; anything else, and a number beyond the range of a double (an int such as
    10**400), is refused with the index of the first bad element. na: missing values (None,
    pd.NA, NaT) become NaN."""
    flat = a.reshape(-1)
    if na:
        missing = np.frompyfunc(_is_missing, 1, 1)(flat).astype(bool)
        if missing.any():
            flat = flat.copy()
            flat[missing] = math.nan

    def where(i):
        return f"at index {np.unravel_index(i, a.shape)}" if a.ndim > 1 else f"at index {i}"
    for i, v in enumerate(flat):
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
            what = "a missing value (use NaN)" if v is None or type(v).__name__ in (
                "NAType", "NaTType") else f"{type(v).__name__} {v!r}"
            raise ValueError(f"{name}: {what} {where(i)} is not a real number")
    try:
        return np.array(flat.tolist(), dtype=np.float64).reshape(a.shape)
    except OverflowError:
        pass
    for i, v in enumerate(flat):
        try:
            float(v)
        except OverflowError:
            what = (f"the integer {where(i)} has {len(str(abs(int(v))))} digits"
                    if isinstance(v, numbers.Integral) else f"the number {where(i)}")
            raise ValueError(f"{name}: {what}, beyond the range of a double") from None
    raise ValueError(f"{name}: a number beyond the range of a double")  # (not reached)


def _from_pandas(x, name, na=False):
    """A pandas column with a nullable numeric dtype (Float64, Int64, ...) as plain numbers,
    refusing its missing values (which NumPy would turn into objects), or with na as NaN;
    others pass on as is."""
    dtype = getattr(x, "dtype", None)
    if isinstance(dtype, np.dtype) or getattr(dtype, "kind", "O") not in "iuf":
        return x
    missing = np.asarray(x.isna())
    if missing.any() and not na:
        raise ValueError(f"{name}: a missing value (pd.NA) at index {int(np.argmax(missing))}; "
                         "use NaN, or missing='drop' to leave such rows out")
    return x.to_numpy(dtype=np.float64, na_value=np.nan)


def float64(x, name, na=False):
    """x as a float64 array: a view where x already is an aligned native one, else a copy.
    na: missing values (pd.NA, None) are read as NaN instead of refused."""
    if isinstance(x, np.ma.MaskedArray):
        raise ValueError(f"{name}: masked arrays are refused (the mask would be dropped); "
                         "pass x.filled(np.nan) or the unmasked values")
    if isinstance(x, (str, bytes)):
        raise ValueError(f"{name}: got a string, expected numbers")
    if type(x).__module__.startswith("pandas") and hasattr(x, "to_numpy"):
        x = _from_pandas(x, name, na)
    try:
        a = np.asarray(x)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name}: cannot be read as an array of numbers ({e})") from None
    problem = _kind_problem(a)
    if problem:
        raise ValueError(f"{name}: {problem}")
    if a.dtype.kind == "O":
        a = _from_objects(a, name, na)
    elif a.dtype != np.float64:
        try:
            a = a.astype(np.float64)
        except (TypeError, ValueError) as e:
            raise ValueError(f"{name}: cannot be read as float64 numbers ({e})") from None
    if not a.flags.aligned:
        a = a.copy()  # a fresh array is aligned; the routines load doubles at aligned addresses
    return a


_INT64_MAX = 2**63 - 1
_EXACT = 2**53  # from here on a double no longer holds every integer


def positions(x, name, rows=None):
    """Positions as the engine orders them: integers (NumPy or pandas integer dtypes, Python
    ints) as an int64 array, compared exactly, since a double tells integers apart only up to
    2**53; anything else as float64, as float64() converts it. An integer beyond int64 is
    refused. A list or tuple that mixes integers beyond 2**53 with non-integers is read as
    doubles, and refused when two distinct integers in it are the same double. rows: the rows
    fitted (None for all); a pandas integer column may hold pd.NA in the others."""
    def where(i):
        return f"at index {i}"
    if isinstance(x, np.ma.MaskedArray) or isinstance(x, (str, bytes)):
        return float64(x, name)
    if type(x).__module__.startswith("pandas") and hasattr(x, "to_numpy"):
        dtype = getattr(x, "dtype", None)
        if not isinstance(dtype, np.dtype) and getattr(dtype, "kind", "O") in "iu":
            na = np.asarray(x.isna())
            live = na.copy()
            if rows is not None:  # the rows left out of the fit may hold anything
                live[:] = False
                at = rows[rows < na.size]
                live[at] = na[at]
            if live.any():
                raise ValueError(f"{name}: a missing value (pd.NA) at index "
                                 f"{int(np.argmax(live))}; use NaN or drop it")
            x = x.to_numpy(dtype=dtype.numpy_dtype, na_value=0)
    listed = isinstance(x, (list, tuple))
    try:
        a = np.asarray(x)
    except (TypeError, ValueError):
        return float64(x, name)
    if a.dtype.kind in "iu":
        if a.dtype.kind == "u":
            # (compared as uint64: against a Python int NumPy may compare in doubles)
            over = a > np.uint64(_INT64_MAX)
            if over.any():
                bad = int(np.argmax(over))
                raise ValueError(f"{name}: the integer {a[bad]} {where(bad)} is beyond the "
                                 "64-bit range -2**63 .. 2**63 - 1")
        a = a.astype(np.int64, copy=False)
        return a if a.flags.aligned else a.copy()
    if a.dtype.kind == "O" and a.ndim == 1:
        flat = a.tolist()
        if flat and all(isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_))
                        for v in flat):
            ints = [int(v) for v in flat]
            for i, v in enumerate(ints):
                if not -_INT64_MAX - 1 <= v <= _INT64_MAX:
                    digits = len(str(abs(v)))
                    what = f"the integer {where(i)} has {digits} digits," if digits > 40 else \
                        f"the integer {v} {where(i)} is"
                    raise ValueError(f"{name}: {what} beyond the 64-bit range -2**63 .. 2**63 - 1")
            return np.array(ints, dtype=np.int64)
    f = float64(x, name)
    if listed and f.ndim == 1 and f.size and np.nanmax(np.abs(f)) >= _EXACT:
        seen = {}
        for i, v in enumerate(x):
            if isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_)) and \
                    abs(int(v)) > _EXACT:
                j = seen.setdefault(f[i], i)
                if int(x[j]) != int(v):
                    raise ValueError(
                        f"{name}: the integers {int(x[j])} at index {j} and {int(v)} at index "
                        f"{i} are the same double: the positions are read as doubles (not all "
                        "are integers), which cannot tell integers beyond 2**53 apart; give "
                        "them all as integers")
    return f


def vector(x, name, max_len=MAX_STEPS_PASS):
    a = float64(x, name)
    if a.ndim != 1:
        raise ValueError(f"{name}: expected a 1-D array, got shape {a.shape}")
    if max_len is not None and a.size > max_len:
        raise ValueError(f"{name}: {a.size} values; at most {max_len} are taken")
    return np.ascontiguousarray(a)


def scalar(x, name):
    """One real number (a Python or NumPy number, or a 0-d array), as a float."""
    if isinstance(x, (bool, np.bool_)):
        raise ValueError(f"{name}: expected a number, got a boolean")
    if isinstance(x, numbers.Real):
        try:
            return float(x)
        except OverflowError:  # an int beyond the doubles: the engine's checks refuse inf
            return math.inf if x > 0 else -math.inf
    if isinstance(x, np.ndarray) and x.ndim == 0:
        a = float64(x, name)
        return float(a)
    if isinstance(x, (np.ndarray, list, tuple)) or hasattr(x, "__array__"):
        shape = np.shape(x)
        raise ValueError(f"{name}: expected one number, got an array of shape {shape}")
    raise ValueError(f"{name}: expected a number, got {type(x).__name__} {x!r}")


def integer(x, name, low, high=None):
    """A whole number in [low, high], from an int or an integral NumPy scalar (not bool)."""
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, numbers.Integral):
        if isinstance(x, float) and x.is_integer():
            x = int(x)
        else:
            raise ValueError(f"{name}: expected a whole number, got {type(x).__name__} {x!r}")
    x = int(x)
    if x < low or (high is not None and x > high):
        span = f"at least {low}" if high is None else f"between {low} and {high}"
        raise ValueError(f"{name}: must be {span}, got {x}")
    return x


def labels(x, name, n):
    """Series labels (any hashable values) numbered 0, 1, ... in order of first appearance.
    Returns (int32 codes, list of labels in code order)."""
    if isinstance(x, np.ma.MaskedArray):
        raise ValueError(f"{name}: masked arrays are refused (the mask would be dropped)")
    if isinstance(x, (str, bytes)):
        raise ValueError(f"{name}: expected one label per step, got a single string")
    if type(x).__module__.startswith("pandas"):
        # pandas numbers its labels in order of first appearance itself, in compiled code.
        import pandas as pd
        if getattr(x, "ndim", 1) != 1:
            raise ValueError(f"{name}: expected one column of labels, got shape {x.shape}")
        if len(x) != n:
            raise ValueError(f"{name}: {len(x)} labels for {n} z-values")
        codes, uniques = pd.factorize(x, sort=False, use_na_sentinel=True)
        if (codes < 0).any():
            raise ValueError(f"{name}[{int(np.argmax(codes < 0))}]: a missing label")
        return codes.astype(np.int32), list(np.asarray(uniques, dtype=object).tolist())
    try:
        a = np.asarray(x)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name}: cannot be read as an array ({e})") from None
    if a.ndim != 1:
        raise ValueError(f"{name}: expected a 1-D array of labels, got shape {a.shape}")
    if a.size != n:
        raise ValueError(f"{name}: {a.size} labels for {n} z-values")
    if a.dtype.kind in "fc" and np.isnan(a).any():
        raise ValueError(f"{name}[{int(np.argmax(np.isnan(a)))}]: a missing label (NaN)")
    if a.dtype.kind in "Mm" and np.isnat(a).any():
        raise ValueError(f"{name}[{int(np.argmax(np.isnat(a)))}]: a missing label (NaT)")
    if a.dtype.kind != "O":
        uniq, first, inverse = np.unique(a, return_index=True, return_inverse=True)
        order = np.argsort(first, kind="stable")
        rank = np.empty(order.size, dtype=np.int64)
        rank[order] = np.arange(order.size)
        codes = rank[inverse.reshape(-1)]
        names = uniq[order].tolist()
    else:
        codes, names = _object_labels(a, name)
    if len(names) > 2**31 - 1:
        raise ValueError(f"{name}: more than 2**31 - 1 series")
    return codes.astype(np.int32), names


def _object_labels(a, name):
    """Labels of an object array (strings, numbers, tuples, ... mixed) numbered in order of first
    appearance by pandas' hash table (pd.factorize, compiled): labels equal as Python keys
    (1, 1.0, True) share a code, as in a dict. Without pandas, np.unique numbers labels that
    can be sorted (all strings, all numbers)."""
    try:
        import pandas as pd
    except ImportError:
        pd = None
    if pd is None:
        missing = np.frompyfunc(_is_missing, 1, 1)(a).astype(bool)
        if missing.any():
            raise ValueError(f"{name}[{int(np.argmax(missing))}]: a missing label")
        try:
            uniq, first, inverse = np.unique(a, return_index=True, return_inverse=True)
        except TypeError:
            raise ValueError(f"{name}: labels of different types (numbers and strings, say) "
                             "cannot be sorted without pandas: install pandas (Debian: "
                             "python3-pandas) or give labels of one type") from None
        order = np.argsort(first, kind="stable")
        rank = np.empty(order.size, dtype=np.int64)
        rank[order] = np.arange(order.size)
        return rank[inverse.reshape(-1)], uniq[order].tolist()
    try:
        codes, uniques = pd.factorize(a, sort=False, use_na_sentinel=True)
    except TypeError:  # an unhashable label: find the first, to name it
        for i, v in enumerate(a.tolist()):
            try:
                hash(v)
            except TypeError:
                raise ValueError(f"{name}[{i}]: label {v!r} cannot be used as a key") from None
        raise
    if (codes < 0).any():  # None, NaN, pd.NA, NaT
        raise ValueError(f"{name}[{int(np.argmax(codes < 0))}]: a missing label")
    return codes, np.asarray(uniques, dtype=object).tolist()


def _is_missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v)) or \
        type(v).__name__ in ("NAType", "NaTType")
