"""Reading one service answer holds at most four times its length and 64 MiB:
members the kernel does not read are checked but not kept, what it reads is
charged before it is allocated, and an answer that needs more, or for which
the system refuses memory, ends with ResourceExhausted naming the request.

Each case runs in a child process that measures its own peak memory (reset
once its session is warm) around one statement whose answer the proxy swells."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from hostile_proxy import HostileProxy

MiB = 1 << 20
SQL = "SELECT i AS id FROM range(3) t(i)"

CHILD = textwrap.dedent("""
    import json, resource, sys
    import selvandrix_sql_kernel as kernel

    def status(key):
        with open("/proc/self/status") as lines:
            for line in lines:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

    base_url, http_path, token, sql, address_room = sys.argv[1:6]
    session = kernel.Session(base_url, http_path, access_token=token, retry_max_attempts=1)

    def run():
        statement = session.statement()
        statement.set_sql(sql)
        return statement.execute().fetch_all_arrow()

    run()
    run()  # warm: threads, connections and allocator arenas are in place
    if int(address_room):
        limit = status("VmSize:") + int(address_room)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    print("ready", flush=True)
    sys.stdin.readline()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak counts from here
    base = status("VmRSS:")
    try:
        outcome = {"ids": run().column(0).to_pylist()}
    except kernel.KernelError as error:
        outcome = {"code": error.code, "message": str(error)}
    outcome["grown"] = status("VmHWM:") - base
    print(json.dumps(outcome), flush=True)
""")


@pytest.fixture
def proxy(sea):
    with HostileProxy(sea) as hostile:
        yield hostile


def statement_answer(change):
    """A rewrite of the statement post's answer by `change(answer)`, which
    returns the new text; `sent` holds the lengths of the texts sent."""
    def rewrite(method, path, answer):
        if method != "POST" or not path.endswith("/statements"):
            return answer
        text = change(answer)
        rewrite.sent.append(len(text.encode()))
        return text

    rewrite.sent = []
    return rewrite


def padding_member(size):
    """A member no record lists, holding `[0,0,...]`, first in the answer."""
    zeros = "0," * (size // 2 - 1) + "0"
    return lambda answer: '{"padding":[' + zeros + "]," + json.dumps(answer)[1:]


def repeated_list(size, member, entry):
    """The manifest's `member` list ("chunks" or, of its schema, "columns") made
    of copies of `entry(answer)` (a JSON text) to about `size` bytes."""
    def change(answer):
        manifest = answer["manifest"]
        holder = manifest if member == "chunks" else manifest["schema"]
        item = entry(answer)
        holder[member] = "@@"
        return json.dumps(answer).replace('"@@"', "[" + ",".join([item] * (size // (len(item) + 1))) + "]")

    return change


def first_chunk_as_array(answer):
    """The answer's own manifest entry in array form: `[0,0,3,bytes]`."""
    chunk = answer["manifest"]["chunks"][0]
    return json.dumps([chunk["chunk_index"], chunk["row_offset"], chunk["row_count"], chunk["byte_count"]],
                      separators=(",", ":"))


def run_swollen(proxy, sea, change, address_room=0):
    """Runs SQL in a child process whose statement answer `change` swells;
    returns its outcome (ids or code and message, and the growth of its peak
    memory) and the answer's length."""
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):  # the module the tests import, not the installed one
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.environ["SELVANDRIX_KERNEL_MODULE_DIR"],
                                                          os.environ.get("PYTHONPATH")]))
    child = subprocess.Popen([sys.executable, "-c", CHILD, proxy.base_url, sea.http_path, sea.token, SQL,
                              str(address_room)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        ready = child.stdout.readline()
        assert ready.strip() == "ready", child.communicate(timeout=60)[1][-2000:]
        rewrite = statement_answer(change)
        proxy.rewrite = rewrite
        out, err = child.communicate("go\n", timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-2000:]
    assert len(rewrite.sent) == 1, rewrite.sent
    return json.loads(out), rewrite.sent[0]


SWOLLEN = {
    "unknown member": padding_member(16 * MiB),
    "manifest chunk list": repeated_list(16 * MiB, "chunks", first_chunk_as_array),
}


@pytest.mark.parametrize("change", SWOLLEN.values(), ids=SWOLLEN.keys())
def test_a_16_mib_answer_is_read_within_four_times_its_length(proxy, sea, change):
    outcome, length = run_swollen(proxy, sea, change)
    assert outcome.get("ids") == [0, 1, 2], outcome
    assert outcome["grown"] <= 4 * length + 64 * MiB, (outcome["grown"] / MiB, length / MiB)


def test_an_answer_that_needs_more_than_the_bound_is_refused(proxy, sea):
    """16 MiB of columns of 13 bytes each, which take 176 bytes each once read.
    (The address-space limit only keeps a reader without the bound from
    taking gigabytes.)"""
    change = repeated_list(16 * MiB, "columns", lambda answer: '["","","",0]')
    outcome, length = run_swollen(proxy, sea, change, address_room=1024 * MiB)
    assert outcome.get("code") == "ResourceExhausted", outcome
    assert outcome["message"].startswith(f"Failed to parse execute response: reading the JSON text of {length} bytes "
                                         "needs more than the "), outcome
    assert outcome["grown"] <= 4 * length + 64 * MiB, (outcome["grown"] / MiB, length / MiB)


def test_an_answer_the_system_has_no_memory_for_is_refused(proxy, sea):
    """A 64 MiB chunk list within the bound (its entries take about 3.3 times
    their text), under an address-space limit that leaves room for the answer
    and 128 MiB more, but not for reading it."""
    change = repeated_list(64 * MiB, "chunks", first_chunk_as_array)
    outcome, length = run_swollen(proxy, sea, change, address_room=64 * MiB + 128 * MiB)
    assert outcome.get("code") == "ResourceExhausted", outcome
    assert outcome["message"] == ("Failed to parse execute response: the system refused memory for reading the JSON "
                                  f"text of {length} bytes"), outcome
