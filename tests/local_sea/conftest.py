import os
import sys

# The package lives at the top of the repository; make it importable however pytest is started.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from local_sea.testing import local_sea_server, sea  # noqa: E402,F401  (fixtures)
