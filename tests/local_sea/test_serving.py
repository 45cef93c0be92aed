"""Starting the server: the command line, HTTPS with the test CA, client certificates."""

import http.client
import json
import os
import select
import ssl
import subprocess
import sys

import pytest

from local_sea.testing import PACKAGE_PARENT, LocalSea
from sea_client import rows, run


def test_command_prints_its_url_first():
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    process = subprocess.Popen([sys.executable, "-m", "local_sea", "--port", "0", "--token", "t0k",
                                "--setting", "chunk_rows=7"], stdout=subprocess.PIPE, text=True, env=env)
    try:
        # A bound that catches a hang only: how fast it starts is no test's business.
        ready, _, _ = select.select([process.stdout], [], [], 60)
        assert ready, "the command printed nothing in 60 s"
        url = process.stdout.readline().strip()
        info = json.loads(process.stdout.readline())
        assert url.startswith("http://127.0.0.1:") and info["base_url"] == url
        assert info["token"] == "t0k" and info["storage_url"] != url
        sea = LocalSea()
        sea.info = info
        assert sea.settings()["chunk_rows"] == 7
        assert rows(sea, "SELECT 1 AS v") == [{"v": 1}]
    finally:
        process.terminate()
        assert process.wait(10) == 0


def test_subprocess_server_behind_the_same_api():
    with LocalSea(subprocess=True, settings={"inline_limit_bytes": 0, "chunk_rows": 300}) as sea:
        body = run(sea, "SELECT id FROM sales", disposition="INLINE_OR_EXTERNAL_LINKS")
        assert body["manifest"]["total_chunk_count"] == 4
        sea.script_fault(path="/statements$", status=503)
        assert sea.execute("SELECT 1").status == 503
        assert len(sea.journal()) == 2


def https_get(url, context):
    host = url.split("//")[1]
    connection = http.client.HTTPSConnection(host, context=context, timeout=10)
    try:
        connection.request("GET", "/api/2.0/sql/statements/x",
                           headers={"Authorization": "Bearer local-sea-token"})
        return connection.getresponse().status
    finally:
        connection.close()


def test_https_with_the_test_ca():
    with LocalSea(tls=True, settings={"inline_limit_bytes": 0, "chunk_rows": 500}) as sea:
        assert sea.base_url.startswith("https://") and sea.storage_url.startswith("https://")
        # The test CA passes the strict checks, which newer Pythons' default contexts make.
        strict = ssl.create_default_context(cafile=sea.ca_pem_path)
        strict.verify_flags |= ssl.VERIFY_X509_STRICT
        assert https_get(sea.base_url, strict) == 404
        with pytest.raises(ssl.SSLCertVerificationError):
            https_get(sea.base_url, ssl.create_default_context())
        # Links are served over HTTPS too.
        body = run(sea, "SELECT id FROM sales", disposition="INLINE_OR_EXTERNAL_LINKS")
        assert body["result"]["external_links"][0]["external_link"].startswith(sea.storage_url)
        assert rows(sea, "SELECT count(*) AS n FROM sales") == [{"n": 1000}]


def test_certificate_for_a_wrong_host_name():
    with LocalSea(tls=True, wrong_host_cert=True) as sea:
        context = ssl.create_default_context(cafile=sea.ca_pem_path)
        with pytest.raises(ssl.SSLCertVerificationError, match="(?i)hostname|host name|match"):
            https_get(sea.base_url, context)
        context.check_hostname = False
        assert https_get(sea.base_url, context) == 404


def test_required_client_certificate():
    with LocalSea(tls=True, require_client_cert=True) as sea:
        assert os.path.exists(sea.client_cert_path) and os.path.exists(sea.client_key_path)
        with pytest.raises((ssl.SSLError, ConnectionError)):
            https_get(sea.base_url, sea.ssl_context(with_client_cert=False))
        assert https_get(sea.base_url, sea.ssl_context(with_client_cert=True)) == 404
        assert rows(sea, "SELECT 1 AS v") == [{"v": 1}]
