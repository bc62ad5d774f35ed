"""Quorvel from Python: fit the two-state model to z-values (quorvel.fit, taking arrays or a
DataFrame's columns and giving a FitResult, with to_frame() and series_table()), or run the
forward-backward pass on densities you computed yourself; NumPy arrays over ctypes. z-values
from p-values and signs, or effects and standard errors: quorvel.z_from_p, z_from_beta and
z_from_or (or fit(p=..., sign=...), fit(beta=..., se=...)).

The libraries check nothing, so every function here converts its arguments and has the engine
check them before it calls (quorvel_option_check, quorvel_pass_check): a ValueError carries the
engine's message, and a conversion that would lose something (a boolean, a complex number, a
masked value) is refused here, naming the argument and the element. Densities must be finite
and >= 0 in every pass function, as in R.

Layouts: the routines' state-column arrays are Fortran-ordered (n, 2) arrays, handed over
without a copy. Transition matrices are given as trans[t, j, k], the probability of moving
from state j at step t to state k at step t + 1 (or one 2x2 matrix for every move); the library
stores block t as element j + 2k, which is trans[t].T in C order. An (n-1, 2, 2) array whose
first axis has stride 0 (np.broadcast_to of one matrix) is taken as that one matrix.

ctypes releases the GIL during each call, so independent series can run on several threads at
once; results are the same bits as serial runs.
"""
from . import _engine
from ._fit import fit, QuorvelWarning
from ._pass import forward_backward, forward, backward, local_fdr, posterior, lis, PassResult
from ._result import FitResult, SeriesFit, Params, Null, Component
from ._zvalues import z_from_p, z_from_beta, z_from_or

__all__ = ["fit", "FitResult", "SeriesFit", "Params", "Null", "Component", "QuorvelWarning",
           "z_from_p", "z_from_beta", "z_from_or",
           "forward_backward", "forward", "backward", "local_fdr", "posterior", "lis",
           "PassResult", "library_path", "engine_path"]


def __getattr__(name):
    # quorvel.__version__ is the version of the engine in use: the package's version and the
    # libraries' are both the project's (CMakeLists.txt), so there is no second copy to update.
    if name == "__version__":
        return _engine.engine().quorvel_fit_version().decode()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    # The documented names only (the private modules stay importable, unlisted).
    return sorted(__all__ + ["__version__"])


def library_path():
    """The path of the four-routine library in use (loading it if need be)."""
    return _engine.core_path()


def engine_path():
    """The path of the fit engine in use (loading it if need be)."""
    return _engine.engine_path()
