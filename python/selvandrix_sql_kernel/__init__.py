import pyarrow

from . import selvandrix_sql_kernel as _extension

# The extension module, the file beside this one, links the Arrow C++ libraries
# of pyarrow by their names (libarrow.so.2600, libarrow_compute.so.2600).
# Importing pyarrow first loads them from wherever the pyarrow that Python finds
# keeps them, and the loader then reuses those: no search path in the module
# file could know that place. The extension is an ordinary submodule, so that
# import locks, lazy loaders and tools that follow imports all see it; the
# package takes over its contents in their order and keeps no name of its own.
# (No comment above the first line: help() would show it as the description.)
globals().update((name, value) for name, value in vars(_extension).items()
                 if name not in ("__name__", "__package__", "__loader__", "__spec__", "__file__"))
# The submodule stays in sys.modules; the package holds no name for it.
globals().pop("selvandrix_sql_kernel", None)
del pyarrow, _extension
