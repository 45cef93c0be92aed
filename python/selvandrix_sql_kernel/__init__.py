# The extension module links the Arrow C++ libraries of pyarrow by their names
# (libarrow.so.2600, libarrow_compute.so.2600). Importing pyarrow first loads
# them from wherever the pyarrow that Python finds keeps them, and the loader
# then reuses those: no search path in the module file could know that place.
# The extension module, the file beside this one, then takes this package's
# place under its name.
import importlib.util
import os
import sys

import pyarrow  # noqa: F401

_spec = importlib.util.spec_from_file_location(
    __name__, os.path.join(os.path.dirname(__file__), "selvandrix_sql_kernel.abi3.so"))
_module = importlib.util.module_from_spec(_spec)
sys.modules[__name__] = _module
_spec.loader.exec_module(_module)
