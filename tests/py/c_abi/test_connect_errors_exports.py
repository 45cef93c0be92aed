"""A connection the system refuses names the system's reason."""
from local_sea.testing import local_sea_server, sea  # noqa: F401

# Opens a session (the run time starts), takes every free descriptor, then
# opens another: its connection cannot get a socket.
OUT_OF_DESCRIPTORS = """
import os, resource
from ctypes import byref, c_void_p
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
def open_session():
    config = new_config(lib)
    lib.kernel_session_config_set_http_path(config, BASE_URL, HTTP_PATH)
    lib.kernel_session_config_set_auth_pat(config, TOKEN)
    lib.kernel_session_config_set_retry_config(config, 1, 1, 0, 0)
    session = c_void_p()
    status = lib.kernel_session_open(config, byref(session))
    error = last_error(lib)
    return status, error and error["message"].decode()
assert open_session()[0] == 0
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
refused = open_session()
for fd in held:
    os.close(fd)
report([refused, open_session()[0]])
"""


def test_a_connect_refused_for_want_of_descriptors_says_so(child, sea):
    prelude = f"BASE_URL, HTTP_PATH, TOKEN = {sea.base_url.encode()!r}, {sea.http_path.encode()!r}, {sea.token.encode()!r}\n"
    ((refused, reopened),), _ = child(prelude, OUT_OF_DESCRIPTORS)
    status, message = refused
    assert status != 0
    assert "Failed to connect to 127.0.0.1 port" in message and message.endswith("(Too many open files)"), message
    assert reopened == 0
