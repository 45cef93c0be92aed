"""Fixtures for the packaging tests: the project as its users install it."""
from local_sea.testing import local_sea_server, sea  # noqa: F401
