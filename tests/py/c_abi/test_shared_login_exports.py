"""One browser login shared through its token cache by programs of both
front doors: two through the C interface and two through the Python module
open sessions from one cache at once, round after round, behind a token
endpoint that rotates refresh tokens. Access tokens live 40 s, so that every
open renews. None fails, and the browser opens once."""
import os
import textwrap

from kernel_c import module_path

from local_sea.testing import (Together, install_standin_browser, local_sea_server,  # noqa: F401
                               sea, standin_browser_visits, unused_loopback_port)

HERE = os.path.dirname(os.path.abspath(__file__))
PASSPHRASE = "c shared cache pass phrase"
CLIENT = "selvandrix-sql-python"  # the Python module's default client id: one cache for both doors

C_DOOR = """
import json
from ctypes import byref, c_void_p
from kernel_c import last_error, load, new_config
lib = load()
together()
def open_and_query():
    config = new_config(lib)
    assert lib.kernel_session_config_set_http_path(config, BASE.encode(), HTTP_PATH.encode()) == 0
    assert lib.kernel_session_config_set_auth_u2m(config, CLIENT.encode(), PORT, None) == 0
    assert lib.kernel_session_config_set_u2m_token_cache_config(config, True, PASS.encode()) == 0
    session = c_void_p()
    if lib.kernel_session_open(config, byref(session)) != 0:  # takes the config in every case
        return last_error(lib)["message"].decode()
    stmt, executed = c_void_p(), c_void_p()
    assert lib.kernel_session_new_statement(session, byref(stmt)) == 0
    assert lib.kernel_statement_set_sql(stmt, b"SELECT 42") == 0
    status = lib.kernel_statement_execute(stmt, byref(executed))
    outcome = "ok" if status == 0 else last_error(lib)["message"].decode()
    if status == 0:
        lib.kernel_executed_statement_close(executed)
    lib.kernel_statement_close(stmt)
    lib.kernel_session_close(session)
    return outcome
print(json.dumps(open_and_query()), flush=True)
"""

PYTHON_DOOR = """
import json
import selvandrix_sql_kernel as k
together()
try:
    s = k.Session(BASE, HTTP_PATH, auth_type="oauth-u2m", redirect_ports=[PORT], token_cache_passphrase=PASS)
    st = s.statement(); st.set_sql("SELECT 42")
    st.execute().fetch_all_arrow()
    s.close()
    print(json.dumps("ok"), flush=True)
except k.KernelError as failed:
    print(json.dumps(failed.message), flush=True)
"""


def test_programs_of_both_doors_opening_from_one_cache_at_once_take_turns_and_none_fails(sea, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    browser_log = install_standin_browser(bin_dir)
    port = unused_loopback_port()
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    env.update(PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", STANDIN_BROWSER_LOG=browser_log,
               XDG_CONFIG_HOME=str(tmp_path / "config"),
               PYTHONPATH=os.pathsep.join([HERE, module_path()]))
    together = Together(tmp_path, env)
    sea.settings(token_ttl_s=40, rotate_refresh_tokens=1)

    def script(body):
        values = dict(BASE=sea.base_url, HTTP_PATH=sea.http_path, PORT=port, PASS=PASSPHRASE, CLIENT=CLIENT)
        return "".join(f"{name} = {value!r}\n" for name, value in values.items()) + textwrap.dedent(body)

    assert together.run([script(C_DOOR)]) == [["ok"]]  # the one browser login
    for _ in range(3):
        assert together.run([script(C_DOOR), script(PYTHON_DOOR)] * 2) == [["ok"]] * 4
    assert len(standin_browser_visits(browser_log)) == 1
    assert {e.status for e in sea.journal() if e.path == "/oidc/v1/token"} == {200}
