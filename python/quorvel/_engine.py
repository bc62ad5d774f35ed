"""The package's two shared libraries, found and declared for ctypes: the four routines
(libquorvel) and the fit engine over them (libquorvel_fit, engine/include/quorvel_fit.h).

Private to the package, but stable for its own modules and quorvel.dask: the structures below
mirror the engine's header field for field, and every engine function is declared here once.
"""
import ctypes
import ctypes.util
import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))

if sys.platform == "win32":
    CORE_NAMES, ENGINE_NAMES = ["Quorvel.dll"], ["quorvel_fit.dll", "libquorvel_fit.dll"]
elif sys.platform == "darwin":
    CORE_NAMES, ENGINE_NAMES = ["libquorvel.1.dylib", "libquorvel.dylib"], \
        ["libquorvel_fit.1.dylib", "libquorvel_fit.dylib"]
else:
    CORE_NAMES, ENGINE_NAMES = ["libquorvel.so.1", "libquorvel.so"], \
        ["libquorvel_fit.so.1", "libquorvel_fit.so"]

HOW_TO_POINT = ("install the package with its libraries (pip install ./python from a Quorvel "
                "source tree), or set QUORVEL_LIBRARY to the path of libquorvel.so.1 and "
                "QUORVEL_FIT_LIBRARY to the path of libquorvel_fit.so.1")

c_double_p = ctypes.POINTER(ctypes.c_double)
c_int_p = ctypes.POINTER(ctypes.c_int)
c_int32_p = ctypes.POINTER(ctypes.c_int32)
c_uint8_p = ctypes.POINTER(ctypes.c_uint8)

# Status codes and enumerations of quorvel_fit.h.
OK, E_INPUT, E_MODEL, E_NUMERIC, E_MEMORY, E_CANCELLED = 0, 1, 2, 3, 4, 5
NULL_THEORETICAL, NULL_EMPIRICAL = 0, 1
MODEL_PER_SERIES, MODEL_SHARED = 0, 1
MAX_COMPONENTS = 10
AUTO_COMPONENTS = 0
MAX_ABS_Z = 1e100
FIT_SERIES, FIT_POOL, FIT_STUDY, FIT_FALLBACK = 0, 1, 2, 3
NOTE_POOLED = 1 << 5  # QUORVEL_NOTE_POOLED: the series shares the fit of the short series
# QUORVEL_OPTION_*: the options in the order in which the engine checks them.
OPTION_NULL_MODEL, OPTION_COMPONENTS, OPTION_MODEL, OPTION_Q, OPTION_TOL, OPTION_MAX_ITER, \
    OPTION_THREADS, OPTION_ACCELERATE, OPTION_SPACING = range(9)
SPACING_STEPS, SPACING_POSITION = 0, 1


class quorvel_error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int),
                ("index", ctypes.c_int64),
                ("series", ctypes.c_int32),
                ("message", ctypes.c_char * 512)]


progress_fn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64,
                               ctypes.c_int, ctypes.c_double)
cancel_fn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


class quorvel_options(ctypes.Structure):
    _fields_ = [("null_model", ctypes.c_int),
                ("components", ctypes.c_int),
                ("model", ctypes.c_int),
                ("q", ctypes.c_double),
                ("tol", ctypes.c_double),
                ("max_iter", ctypes.c_int),
                ("threads", ctypes.c_int),
                ("accelerate", ctypes.c_int),
                ("progress", progress_fn),
                ("progress_context", ctypes.c_void_p),
                ("cancel", cancel_fn),
                ("cancel_context", ctypes.c_void_p),
                ("spacing", ctypes.c_int)]


class quorvel_params(ctypes.Structure):
    _fields_ = [("init", ctypes.c_double * 2),
                ("trans", (ctypes.c_double * 2) * 2),
                ("null_mean", ctypes.c_double),
                ("null_sd", ctypes.c_double),
                ("null_df", ctypes.c_double),
                ("null_rho", ctypes.c_double),
                ("null_df_step", ctypes.c_double),
                ("components", ctypes.c_int),
                ("weight", ctypes.c_double * MAX_COMPONENTS),
                ("mean", ctypes.c_double * MAX_COMPONENTS),
                ("sd", ctypes.c_double * MAX_COMPONENTS),
                ("rate", ctypes.c_double * 2)]


class quorvel_series_fit(ctypes.Structure):
    _fields_ = [("steps", ctypes.c_int64),
                ("params", quorvel_params),
                ("loglik", ctypes.c_double),
                ("bic", ctypes.c_double),
                ("iterations", ctypes.c_int),
                ("converged", ctypes.c_int),
                ("notes", ctypes.c_uint),
                ("no_signal_bic", ctypes.c_double),
                ("null_check", ctypes.c_double * 4),
                ("null_check_bic", ctypes.c_double),
                ("e_steps", ctypes.c_int64)]


class quorvel_fit_desc(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int),
                ("members", ctypes.c_int32),
                ("first", ctypes.c_int32),
                ("study_series", ctypes.c_int32),
                ("steps", ctypes.c_int64),
                ("notes", ctypes.c_uint)]


class quorvel_option_range(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p),
                ("whole", ctypes.c_int),
                ("min", ctypes.c_double),
                ("max", ctypes.c_double),
                ("min_open", ctypes.c_int),
                ("max_open", ctypes.c_int),
                ("default_value", ctypes.c_double),
                ("range", ctypes.c_char_p)]


class quorvel_result(ctypes.Structure):
    pass  # opaque


class quorvel_plan(ctypes.Structure):
    pass  # opaque


class quorvel_driver(ctypes.Structure):
    pass  # opaque


result_p = ctypes.POINTER(quorvel_result)
driver_p = ctypes.POINTER(quorvel_driver)
error_p = ctypes.POINTER(quorvel_error)
options_p = ctypes.POINTER(quorvel_options)
params_p = ctypes.POINTER(quorvel_params)
series_fit_p = ctypes.POINTER(quorvel_series_fit)
plan_p = ctypes.POINTER(quorvel_plan)
desc_p = ctypes.POINTER(quorvel_fit_desc)
c_int64_p = ctypes.POINTER(ctypes.c_int64)

# name: (restype, argtypes)
_ENGINE_FUNCTIONS = {
    "quorvel_options_init": (None, [options_p]),
    "quorvel_option_bounds": (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(quorvel_option_range)]),
    "quorvel_option_check": (ctypes.c_int, [ctypes.c_int, ctypes.c_double, error_p]),
    "quorvel_options_check": (ctypes.c_int, [options_p, error_p]),
    "quorvel_note_text": (ctypes.c_char_p, [ctypes.c_uint]),
    "quorvel_note_describe": (ctypes.c_int, [series_fit_p, ctypes.c_uint, ctypes.c_char_p,
                                             ctypes.c_size_t]),
    "quorvel_note_bits": (ctypes.c_int, []),
    "quorvel_notes_warned": (ctypes.c_uint, []),
    "quorvel_fit": (ctypes.c_int, [c_double_p, ctypes.c_int64, c_int32_p, c_double_p, options_p,
                                   ctypes.POINTER(result_p), error_p]),
    "quorvel_fit_i64": (ctypes.c_int, [c_double_p, ctypes.c_int64, c_int32_p, c_int64_p, options_p,
                                       ctypes.POINTER(result_p), error_p]),
    "quorvel_result_steps": (ctypes.c_int64, [result_p]),
    "quorvel_result_lfdr": (c_double_p, [result_p]),
    "quorvel_result_qvalue": (c_double_p, [result_p]),
    "quorvel_result_reject": (c_uint8_p, [result_p]),
    "quorvel_result_series_count": (ctypes.c_int32, [result_p]),
    "quorvel_result_series": (ctypes.c_int, [result_p, ctypes.c_int32, series_fit_p]),
    "quorvel_result_loglik": (ctypes.c_double, [result_p]),
    "quorvel_result_rejected": (ctypes.c_int64, [result_p]),
    "quorvel_result_bic": (ctypes.c_double, [result_p]),
    "quorvel_result_largest_rejected": (ctypes.c_double, [result_p]),
    "quorvel_result_series_rejected": (ctypes.c_int64, [result_p, ctypes.c_int32]),
    "quorvel_result_series_largest_rejected": (ctypes.c_double, [result_p, ctypes.c_int32]),
    "quorvel_result_free": (None, [result_p]),
    "quorvel_decide": (ctypes.c_int, [c_double_p, ctypes.c_int64, ctypes.c_double, c_double_p,
                                      c_uint8_p, error_p]),
    "quorvel_pass": (ctypes.c_int, [c_double_p, c_double_p, c_double_p, c_double_p,
                                    ctypes.c_int64, c_double_p, c_double_p, c_double_p,
                                    c_double_p, c_double_p, c_double_p, c_double_p, error_p]),
    "quorvel_pass_checked": (ctypes.c_int, [c_double_p, c_double_p, c_double_p, c_double_p,
                                            ctypes.c_int64, c_double_p, c_double_p, c_double_p,
                                            c_double_p, c_double_p, c_double_p, c_double_p,
                                            error_p]),
    "quorvel_pass_check": (ctypes.c_int, [c_double_p, c_double_p, c_double_p, ctypes.c_int64,
                                          c_double_p, ctypes.c_int64, error_p]),
    "quorvel_stats_length_for": (ctypes.c_int, [params_p]),
    "quorvel_driver_new": (driver_p, [c_double_p, ctypes.c_int64, options_p, error_p]),
    "quorvel_driver_params": (ctypes.c_int, [driver_p, params_p]),
    "quorvel_driver_feed": (ctypes.c_int, [driver_p, c_double_p, error_p]),
    "quorvel_driver_result": (ctypes.c_int, [driver_p, series_fit_p]),
    "quorvel_driver_free": (None, [driver_p]),
    "quorvel_estep": (ctypes.c_int, [c_double_p, ctypes.c_int64, params_p, options_p,
                                     c_double_p, error_p]),
    "quorvel_stats_add_for": (None, [c_double_p, c_double_p, params_p]),
    "quorvel_posterior": (ctypes.c_int, [c_double_p, ctypes.c_int64, params_p, c_double_p,
                                         c_double_p, error_p]),
    "quorvel_esteps": (ctypes.c_int, [c_double_p, c_int64_p, ctypes.c_int64, params_p, options_p,
                                      c_double_p, c_double_p, c_double_p, error_p]),
    "quorvel_esteps_gaps": (ctypes.c_int, [c_double_p, c_double_p, c_int64_p, ctypes.c_int64,
                                           params_p, options_p, c_double_p, c_double_p,
                                           c_double_p, error_p]),
    "quorvel_min_steps": (ctypes.c_int64, [options_p, ctypes.c_int]),
    "quorvel_plan_new": (ctypes.c_int, [c_double_p, ctypes.c_int64, c_int32_p, c_double_p,
                                        options_p, ctypes.POINTER(plan_p), error_p]),
    "quorvel_plan_new_i64": (ctypes.c_int, [c_double_p, ctypes.c_int64, c_int32_p, c_int64_p,
                                            options_p, ctypes.POINTER(plan_p), error_p]),
    "quorvel_plan_series_count": (ctypes.c_int32, [plan_p]),
    "quorvel_plan_fit_count": (ctypes.c_int64, [plan_p]),
    "quorvel_plan_fit": (ctypes.c_int, [plan_p, ctypes.c_int64, desc_p]),
    "quorvel_plan_fit_data": (ctypes.c_int, [plan_p, ctypes.c_int64, c_double_p, c_int64_p]),
    "quorvel_plan_fit_gaps": (ctypes.c_int, [plan_p, ctypes.c_int64, c_double_p]),
    "quorvel_plan_run_all": (ctypes.c_int, [plan_p, error_p]),
    "quorvel_plan_driver": (driver_p, [plan_p, ctypes.c_int64, error_p]),
    "quorvel_plan_set_fit": (ctypes.c_int, [plan_p, ctypes.c_int64, series_fit_p, c_double_p,
                                            c_double_p, error_p]),
    "quorvel_plan_set_error": (ctypes.c_int, [plan_p, ctypes.c_int64, error_p, error_p]),
    "quorvel_plan_finish": (ctypes.c_int, [plan_p, ctypes.POINTER(result_p), error_p]),
    "quorvel_plan_free": (None, [plan_p]),
    "quorvel_run_fit": (ctypes.c_int, [desc_p, c_double_p, c_int64_p, options_p, series_fit_p,
                                       c_double_p, c_double_p, error_p]),
    "quorvel_run_fit_gaps": (ctypes.c_int, [desc_p, c_double_p, c_double_p, c_int64_p, options_p,
                                            series_fit_p, c_double_p, c_double_p, error_p]),
    "quorvel_fit_version": (ctypes.c_char_p, []),
    "quorvel_z_from_effect": (ctypes.c_int, [c_double_p, c_double_p, ctypes.c_int64, ctypes.c_int,
                                             ctypes.c_int, c_double_p, error_p]),
    "quorvel_z_from_p": (ctypes.c_int, [c_double_p, c_double_p, ctypes.c_int64, ctypes.c_int,
                                        ctypes.c_int, c_double_p, error_p]),
    "quorvel_z_look_like_p": (ctypes.c_int, [c_double_p, ctypes.c_int64]),
}


class LibraryNotFound(OSError):
    """Neither the installed copy, nor QUORVEL_LIBRARY / QUORVEL_FIT_LIBRARY, nor the system
    search path gave a loadable library."""


def _system(name):
    found = ctypes.util.find_library(name)
    return [found] if found else []


def core_candidates():
    """Paths to try for libquorvel, in order, and whether they come from QUORVEL_LIBRARY."""
    env = os.environ.get("QUORVEL_LIBRARY")
    if env:
        return [env], "QUORVEL_LIBRARY"
    beside = [os.path.join(HERE, n) for n in CORE_NAMES]
    return beside + _system("quorvel") + _system("Quorvel"), None


def engine_candidates():
    """Paths to try for libquorvel_fit: QUORVEL_FIT_LIBRARY alone if set; else beside the package,
    beside QUORVEL_LIBRARY's file, then the system search path."""
    env = os.environ.get("QUORVEL_FIT_LIBRARY")
    if env:
        return [env], "QUORVEL_FIT_LIBRARY"
    dirs = [HERE]
    core_env = os.environ.get("QUORVEL_LIBRARY")
    if core_env:
        dirs.insert(0, os.path.dirname(os.path.abspath(core_env)))
    paths = [os.path.join(d, n) for d in dirs for n in ENGINE_NAMES]
    return paths + _system("quorvel_fit"), None


def _open(paths, source, what):
    errors = []
    for p in paths:
        if os.path.isabs(p) and not os.path.exists(p):
            errors.append(f"{p}: no such file")
            continue
        try:
            return ctypes.CDLL(p), p
        except OSError as e:
            errors.append(f"{p}: {e}")
    if not paths:
        errors.append("(no candidate path)")
    where = f"from {source}" if source else "beside the package or on the system's search path"
    raise LibraryNotFound(f"cannot load the Quorvel {what} ({where}); tried:\n  "
                          + "\n  ".join(errors) + "\nTo fix: " + HOW_TO_POINT)


_lock = threading.Lock()
_core = None
_core_path = None
_engine = None
_engine_path = None


# The four routines: every argument a double pointer but the last, the int pointer n.
_CORE_FUNCTIONS = {name: (None, [c_double_p] * (argc - 1) + [c_int_p])
                   for name, argc in (("calAlpha", 6), ("calBeta", 6), ("calLfdr", 4), ("calGamma", 8))}


def _declare(lib, path, what, functions):
    """Declares functions (name: (restype, argtypes)) on lib; a missing name means path is
    some other library."""
    for name, (restype, argtypes) in functions.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise LibraryNotFound(f"{path} is not {what}: no {name}; {HOW_TO_POINT}") from None
        fn.restype = restype
        fn.argtypes = argtypes


def core():
    """libquorvel, loaded once, with the four routines declared."""
    global _core, _core_path
    if _core is not None:
        return _core
    with _lock:
        if _core is None:
            paths, source = core_candidates()
            lib, path = _open(paths, source, "library (libquorvel)")
            _declare(lib, path, "the Quorvel library", _CORE_FUNCTIONS)
            _core_path = path
            _core = lib
    return _core


def core_path():
    core()
    return _core_path


def engine():
    """libquorvel_fit, loaded once with every function declared. libquorvel is loaded first, so
    that the engine's dependency on it resolves to that very copy."""
    global _engine, _engine_path
    if _engine is not None:
        return _engine
    core()
    with _lock:
        if _engine is None:
            paths, source = engine_candidates()
            lib, path = _open(paths, source, "fit engine (libquorvel_fit)")
            _declare(lib, path, "the Quorvel fit engine", _ENGINE_FUNCTIONS)
            _engine_path = path
            _engine = lib
    return _engine


def engine_path():
    engine()
    return _engine_path


def new_error():
    return quorvel_error(code=0, index=-1, series=-1)


def error_message(err):
    return err.message.decode("utf-8", "replace")


def raise_for(status, err, what, series_label=None):
    """The engine's failure as a Python exception carrying its message: MemoryError for
    QUORVEL_E_MEMORY, KeyboardInterrupt for QUORVEL_E_CANCELLED, ValueError for everything
    else."""
    msg = error_message(err) or f"error code {status}"
    if series_label is not None:
        msg += f" (series {series_label!r})"
    if status == E_MEMORY:
        raise MemoryError(f"{what}: {msg}")
    if status == E_CANCELLED:
        raise KeyboardInterrupt(f"{what}: {msg}")
    raise ValueError(f"{what}: {msg}")


def interruptible(call, opt, failed=None):
    """call() (an engine call that takes opt) so that Ctrl-C stops it promptly. Returns
    (status, interrupt): the call's status, and the exception that interrupted it or None; the
    caller frees what the call made and raises it. On the main thread the call runs on a thread of its own while this one waits:
    Python runs its signal handlers on the main thread only, between bytecodes, so a call
    made here would hold them off until it returned. A KeyboardInterrupt from the SIGINT
    handler (or any exception a signal handler raises meanwhile) cancels the engine through
    opt.cancel and is raised once the engine has stopped, within a fraction of a second.
    Elsewhere (signals reach only the main thread) call() runs as is. failed: a function of no
    arguments whose true answer cancels the engine too (a progress callback that raised)."""
    if threading.current_thread() is not threading.main_thread():
        if failed is not None:
            opt.cancel = cancel_fn(lambda _context: 1 if failed() else 0)
        return call(), None
    stop, done = threading.Event(), threading.Event()
    # (the callback lives as long as opt, which the call holds until it returns)
    opt.cancel = cancel_fn(lambda _context: 1 if stop.is_set() or (failed is not None and failed())
                           else 0)
    out = {}

    def run():
        try:
            out["status"] = call()
        except BaseException as e:  # handed to the waiting thread
            out["error"] = e
        finally:
            done.set()
    interrupt = None
    try:
        threading.Thread(target=run, name="quorvel-engine", daemon=True).start()
        # (an Event, not Thread.join: an interrupted join can take the thread for ended).
        # The wait has a timeout: a SIGINT that lands between the interpreter's check of its
        # pending signals and the block on the lock only sets a flag and wakes nothing, so a
        # wait without one could sleep through Ctrl-C until the fit ended by itself.
        while not done.is_set():
            try:
                done.wait(0.05)
            except BaseException as e:  # Ctrl-C, or another signal handler's exception
                interrupt = interrupt or e
                stop.set()
    except BaseException:  # while the thread started, or could not start
        stop.set()
        raise
    if "error" in out:
        raise out["error"]
    return out["status"], interrupt


def options(null_model=NULL_EMPIRICAL, components=2, model=MODEL_SHARED, q=0.1,
            tol=1e-8, max_iter=500, threads=0, accelerate=0, spacing=SPACING_STEPS):
    opt = quorvel_options()
    engine().quorvel_options_init(ctypes.byref(opt))
    opt.null_model, opt.components, opt.model = null_model, components, model
    opt.q, opt.tol, opt.max_iter, opt.threads = q, tol, max_iter, threads
    opt.accelerate = accelerate
    opt.spacing = spacing
    return opt


def option_range(option):
    """The engine's range of one option (QUORVEL_OPTION_*): a dict with its name, whether it
    is whole, its ends (min, max, and whether each is open), its default and its range in the
    engine's words."""
    r = quorvel_option_range()
    if engine().quorvel_option_bounds(option, ctypes.byref(r)) != OK:
        raise ValueError(f"the engine has no option {option}")
    return {"name": r.name.decode(), "whole": bool(r.whole), "min": r.min, "max": r.max,
            "min_open": bool(r.min_open), "max_open": bool(r.max_open),
            "default": r.default_value, "range": r.range.decode()}


def check_option(option, value, what):
    """value (a float) through the engine's check of one option; ValueError with its message."""
    err = new_error()
    status = engine().quorvel_option_check(option, value, ctypes.byref(err))
    if status != OK:
        raise_for(status, err, what)


_notes = None


def notes():
    """(QUORVEL_NOTE_BITS, QUORVEL_NOTES_WARNED) as the engine reports them."""
    global _notes
    if _notes is None:
        lib = engine()
        _notes = (int(lib.quorvel_note_bits()), int(lib.quorvel_notes_warned()))
    return _notes


def note_texts(bits, fit=None):
    """The engine's one-line text of every note in bits, lowest bit first: of the fit (a
    quorvel_series_fit) with its figures when fit is given (quorvel_note_describe)."""
    lib = engine()
    out = []
    for bit in range(notes()[0]):
        if bits & (1 << bit):
            if fit is not None:
                buf = ctypes.create_string_buffer(1024)
                lib.quorvel_note_describe(ctypes.byref(fit), 1 << bit, buf, len(buf))
                text = buf.value
            else:
                text = lib.quorvel_note_text(1 << bit)
            out.append(text.decode("utf-8", "replace") if text else f"note bit {bit}")
    return out
