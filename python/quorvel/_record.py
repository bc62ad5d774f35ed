"""Record: the base of the package's result types. Each names its fields in a __slots__ dict
(field: what it holds), which help() shows beside every field, and is built by keyword."""


class Record:
    """Fields set by keyword, all of them; shown by repr."""
    __slots__ = ()

    @classmethod
    def _names(cls):
        """The public fields, base classes' first."""
        out = []
        for klass in reversed(cls.__mro__):
            out += [f for f in getattr(klass, "__slots__", ()) if not f.startswith("_")]
        return out

    def __init__(self, **values):
        for name in self._names():
            try:
                setattr(self, name, values.pop(name))
            except KeyError:
                raise TypeError(f"{type(self).__name__}: no value for {name!r}") from None
        for name in list(values):
            if name.startswith("_"):
                setattr(self, name, values.pop(name))
        if values:
            raise TypeError(f"{type(self).__name__}: no field {', '.join(map(repr, values))}")

    def __repr__(self):
        return f"{type(self).__name__}(" + ", ".join(
            f"{name}={getattr(self, name)!r}" for name in self._names()) + ")"

    def __getstate__(self):  # (slots without a __dict__: pickled field by field)
        return {name: getattr(self, name) for klass in type(self).__mro__
                for name in getattr(klass, "__slots__", ()) if hasattr(self, name)}

    def __setstate__(self, state):
        for name, value in state.items():
            setattr(self, name, value)
