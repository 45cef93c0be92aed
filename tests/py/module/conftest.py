"""Fixtures for the Python module's tests.

The module is imported as installed in the virtual environment
(`pip install --no-build-isolation .`); SELVANDRIX_KERNEL_MODULE_DIR may name
a build folder whose package folder stands in for it.
"""
import os
import sys

import pytest

from local_sea.testing import local_sea_server, sea  # noqa: F401

_MODULE_DIR = os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR")
if _MODULE_DIR:
    sys.path.insert(0, _MODULE_DIR)

try:
    import selvandrix_sql_kernel  # noqa: E402
except ModuleNotFoundError as error:
    if error.name != "selvandrix_sql_kernel":
        raise
    raise ModuleNotFoundError("selvandrix_sql_kernel is not installed: run scripts/install.sh, "
                              "or set SELVANDRIX_KERNEL_MODULE_DIR to a build's python/ folder") from error


@pytest.fixture(scope="session")
def kernel():
    return selvandrix_sql_kernel


@pytest.fixture(scope="session")
def kernel_path(kernel):
    """The folder that holds the module's package: a child with it on its
    PYTHONPATH imports this same module."""
    return os.path.dirname(os.path.dirname(kernel.__file__))


@pytest.fixture
def trace(kernel, caplog):
    """Every kernel record down to TRACE, as Python logging receives them."""
    caplog.set_level(1, logger="selvandrix")
    kernel.reset_logging()
    yield caplog
    kernel.reset_logging()


@pytest.fixture
def open_session(sea):
    """Opens Sessions on the local service with its token (unless an auth_type
    is given), trusting its CA when it speaks TLS; closes them after the test."""
    opened = []

    def open_(**kwargs):
        if "auth_type" not in kwargs:
            kwargs.setdefault("access_token", sea.token)
        if sea.ca_pem_path:
            with open(sea.ca_pem_path, "rb") as pem:
                kwargs.setdefault("tls_ca_cert", pem.read())
        session = selvandrix_sql_kernel.Session(sea.base_url, sea.http_path, **kwargs)
        opened.append(session)
        return session

    yield open_
    for session in opened:
        try:
            session.close()
        except Exception:
            pass
