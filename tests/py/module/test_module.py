"""The module object: where it imports from, its contents in order, class and function documentation."""
import importlib.machinery
import importlib.metadata
import inspect
import json
import modulefinder
import os
import shutil
import subprocess
import sys

import pyarrow
import pytest

CLASSES = ["Session", "Statement", "ExecutedStatement", "StatementCanceller", "ExecutedAsyncStatement",
           "Metadata", "ResultStream"]

# Keyword-only arguments of Session whose default is False; every other one defaults to None.
FALSE_DEFAULTS = {"tls_skip_verify", "tls_skip_hostname_verify", "complex_types_as_json", "intervals_as_string",
                  "telemetry_enabled"}


def test_module_contents_in_order(kernel):
    names = [name for name in vars(kernel) if not name.startswith("__") or name == "__version__"]
    assert names == ["__version__", "KernelError", *CLASSES, "init_logging", "reset_logging"]
    # The import gives the package, which holds the extension module's contents
    # (the very objects) and nothing of its own; the extension module is its
    # submodule, the module file beside its __init__.py.
    assert sys.modules["selvandrix_sql_kernel"] is kernel
    extension = sys.modules["selvandrix_sql_kernel.selvandrix_sql_kernel"]
    assert isinstance(extension.__loader__, importlib.machinery.ExtensionFileLoader)
    assert extension.__file__ == os.path.join(os.path.dirname(kernel.__file__), "selvandrix_sql_kernel.abi3.so")
    assert kernel.__file__.endswith("/selvandrix_sql_kernel/__init__.py")
    assert all(getattr(kernel, name) is getattr(extension, name) for name in names)
    assert [name for name in vars(kernel) if name.startswith("__") and name != "__version__"] == [
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__path__", "__file__", "__cached__",
        "__builtins__"]
    assert kernel.__version__ == "1.1.0"
    # One version: the installed distribution's, read from CMakeLists.txt.
    assert kernel.__version__ == importlib.metadata.version("selvandrix-sql-kernel")
    assert kernel.__doc__ == ""
    # help() shows the leading comments of a module without documentation.
    assert inspect.getcomments(kernel) is None


def test_kernel_error_class(kernel):
    cls = kernel.KernelError
    assert cls.__module__ == "selvandrix_sql_kernel"
    assert cls.__qualname__ == "KernelError"
    assert cls.__bases__ == (Exception,)
    assert cls.__doc__.startswith("A failure of the kernel, raised by every call that fails.\n\nAttributes: `code`")
    assert not [name for name in vars(cls) if name not in ("__module__", "__weakref__", "__doc__", "__dict__")]


@pytest.mark.parametrize("name, first_line, whole", [
    ("Session", "Python-facing session handle.", False),
    ("Statement", "Python-facing mutable statement.", False),
    ("ExecutedStatement",
     "Python-facing executed statement handle. Owns the kernel\n`ExecutedStatement` and serves the result stream lazily.",
     True),
    ("StatementCanceller", "Detached canceller for the statement in flight on a [`Statement`].", False),
    ("Metadata", "Python-facing metadata handle.", False),
    ("ResultStream", "Python-facing borrowed result stream.", True),
    ("ExecutedAsyncStatement", "A statement submitted without waiting for its result (`Statement.submit()`,\n"
     "`Session.attach_async_statement()`).", False),
])
def test_class_documentation(kernel, name, first_line, whole):
    doc = getattr(kernel, name).__doc__
    if whole:
        assert doc == first_line
    else:
        # A first line, then a paragraph of its own.
        assert doc.startswith(first_line + "\n\n") and len(doc) > len(first_line) + 2


def test_session_text_signature(kernel):
    params = list(inspect.signature(kernel.Session).parameters.values())
    P = inspect.Parameter
    assert [(p.name, p.kind, p.default) for p in params[:2]] == [
        ("host", P.POSITIONAL_OR_KEYWORD, P.empty), ("http_path", P.POSITIONAL_OR_KEYWORD, P.empty)]
    keyword_only = params[2:]
    assert len(keyword_only) == 57
    assert all(p.kind == p.KEYWORD_ONLY for p in keyword_only)
    assert {p.name for p in keyword_only if p.default is False} == FALSE_DEFAULTS
    assert all(p.default is None for p in keyword_only if p.name not in FALSE_DEFAULTS)


@pytest.mark.parametrize("name", [name for name in CLASSES if name != "Session"])
def test_only_session_can_be_constructed(kernel, name):
    with pytest.raises(TypeError):
        getattr(kernel, name)()


def test_logging_functions(kernel):
    # Importing the module installed the bridge: explicit calls report False.
    assert kernel.init_logging() is False
    assert kernel.init_logging() is False
    assert kernel.reset_logging() is None
    assert kernel.init_logging.__text_signature__ == "()"
    assert kernel.reset_logging.__text_signature__ == "()"
    assert kernel.init_logging.__doc__.startswith("Route kernel logs into Python's `logging`.")
    assert "selvandrix.sql.kernel.hostbind" in kernel.init_logging.__doc__
    with pytest.raises(TypeError):
        kernel.init_logging(True)


IMPORTED_FIRST = r"""
import json, os, sys
import selvandrix_sql_kernel as kernel
import pyarrow

base_url, http_path, token = sys.argv[1:]
session = kernel.Session(base_url, http_path, access_token=token)
try:
    statement = session.statement()
    statement.set_sql("SELECT id, region FROM sales WHERE id = 7")
    rows = statement.execute().fetch_all_arrow().to_pylist()
finally:
    session.close()
arrow = {os.path.dirname(line.split()[-1]) for line in open("/proc/self/maps") if "/libarrow" in line}
module = sys.modules["selvandrix_sql_kernel.selvandrix_sql_kernel"].__file__
print(json.dumps({"module": module, "pyarrow": os.path.dirname(pyarrow.__file__), "arrow": sorted(arrow),
                  "rows": rows}))
"""


@pytest.fixture(scope="module")
def apart(tmp_path_factory):
    """Copies of the module's package as installed and of pyarrow's, each in
    a folder of its own; and the module's in a folder with another pyarrow."""
    base = tmp_path_factory.mktemp("apart").resolve()
    (package,) = importlib.machinery.PathFinder.find_spec("selvandrix_sql_kernel", sys.path).submodule_search_locations
    pyarrow_dir = os.path.dirname(pyarrow.__file__)
    for folder, copies in {"kernel": [package], "pyarrow": [pyarrow_dir],
                           "kernel-beside-pyarrow": [package, pyarrow_dir]}.items():
        for source in copies:
            shutil.copytree(source, base / folder / os.path.basename(source),
                            ignore=shutil.ignore_patterns("__pycache__"))
    return base


@pytest.mark.parametrize("path, module_folder", [
    # Every package in a folder of its own (--target installs, bundlers).
    pytest.param(["kernel", "pyarrow"], "kernel", id="own-folders"),
    # The module beside a pyarrow that Python does not find first (--user,
    # system site packages): the one found is the one used.
    pytest.param(["pyarrow", "kernel-beside-pyarrow"], "kernel-beside-pyarrow", id="beside-another-pyarrow"),
])
def test_imported_first_apart_from_pyarrow_it_uses_the_pyarrow_found(apart, sea, tmp_path, path, module_folder):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = os.pathsep.join(str(apart / folder) for folder in path)
    # -S: no site packages, only the folders above.
    done = subprocess.run([sys.executable, "-S", "-c", IMPORTED_FIRST, sea.base_url, sea.http_path, sea.token],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout)
    assert out["pyarrow"] == str(apart / "pyarrow" / "pyarrow")
    assert out["arrow"] == [out["pyarrow"]]
    assert out["module"] == str(apart / module_folder / "selvandrix_sql_kernel" / "selvandrix_sql_kernel.abi3.so")
    assert out["rows"] == [{"id": 7, "region": "west"}]


# Thread A makes the first import; thread B imports while A's is still running:
# an audit hook holds A as its import of pyarrow (the package's first step)
# begins, until B waits for the package being initialised (or is done). Prints
# whether B waited and, for each importer, the names it lacks or holds other
# objects for than the module in sys.modules.
RACE = r"""
import json, sys, threading, time

NAME = "selvandrix_sql_kernel"
form, delay_ms, names = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])


def import_as(how):
    if how == "from":
        scope = {}
        exec(f"from {NAME} import {', '.join(names)}", scope)
        return scope
    import selvandrix_sql_kernel as module
    return {name: getattr(module, name) for name in names if hasattr(module, name)}


results, b_waited = {}, []
a_in_pyarrow, b_done = threading.Event(), threading.Event()


def b_waits_for_the_package():
    frame = sys._current_frames().get(b.ident)
    while frame is not None:
        if frame.f_code.co_name == "_lock_unlock_module" and frame.f_locals.get("name") == NAME:
            return True
        frame = frame.f_back
    return False


def hold_a_in_pyarrow(event, args):
    if event == "import" and args[0] == "pyarrow" and threading.current_thread() is a and not a_in_pyarrow.is_set():
        a_in_pyarrow.set()
        while not b_done.is_set():
            if b_waits_for_the_package():
                b_waited.append(True)
                break
            time.sleep(0.001)


def importer(who, how, after=None):
    def run():
        if after:
            after.wait()
            time.sleep(delay_ms / 1000)
        try:
            results[who] = import_as(how)
        except Exception as error:
            results[who] = repr(error)
        finally:
            if who == "B":
                b_done.set()
    return threading.Thread(target=run)


a, b = importer("A", "import"), importer("B", form, after=a_in_pyarrow)
sys.addaudithook(hold_a_in_pyarrow)
b.start()
a.start()
a.join()
b.join()
final = sys.modules[NAME]


def lacking(got):
    if isinstance(got, str):
        return got
    return [name for name in names if name not in got or got[name] is not getattr(final, name, None)]


print(json.dumps({"b_waited": b_waited == [True], **{who: lacking(got) for who, got in results.items()}}))
"""


@pytest.mark.parametrize("delay_ms", [5, 20, 50])
@pytest.mark.parametrize("form", ["import", "from"])
def test_a_thread_that_imports_during_the_first_import_gets_the_whole_module(kernel, kernel_path, form, delay_ms):
    names = [name for name in vars(kernel) if not name.startswith("__") or name == "__version__"]
    env = {**os.environ, "PYTHONPATH": kernel_path}
    done = subprocess.run([sys.executable, "-c", RACE, form, str(delay_ms), json.dumps(names)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    # Both importers found every name, bound to the module's own objects.
    assert json.loads(done.stdout) == {"b_waited": True, "A": [], "B": []}, done.stderr[-4000:]


def test_static_import_analysis_finds_the_module_file(kernel_path, tmp_path):
    # What a bundler that follows imports sees, with no hints.
    script = tmp_path / "app.py"
    script.write_text("import selvandrix_sql_kernel\n")
    finder = modulefinder.ModuleFinder(path=[kernel_path, *sys.path])
    finder.run_script(str(script))
    package = os.path.join(kernel_path, "selvandrix_sql_kernel")
    found = {module.__file__ for module in finder.modules.values()
             if module.__file__ and os.path.dirname(module.__file__) == package}
    assert found == {os.path.join(package, "__init__.py"), os.path.join(package, "selvandrix_sql_kernel.abi3.so")}


# The LazyLoader recipe of importlib's documentation: nothing is loaded until
# the first attribute, which then finds the whole module.
LAZY = r"""
import importlib.util, json, sys

NAME = "selvandrix_sql_kernel"
names = json.loads(sys.argv[1])
spec = importlib.util.find_spec(NAME)
loader = importlib.util.LazyLoader(spec.loader)
spec.loader = loader
module = importlib.util.module_from_spec(spec)
sys.modules[NAME] = module
loader.exec_module(module)
loaded_before_use = "pyarrow" in sys.modules
found = [name for name in names if hasattr(module, name)]
print(json.dumps({"loaded_before_use": loaded_before_use, "found": found, "same": sys.modules[NAME] is module}))
"""


def test_the_lazy_loader_recipe_loads_the_whole_module_on_first_use(kernel, kernel_path):
    names = [name for name in vars(kernel) if not name.startswith("__") or name == "__version__"]
    env = {**os.environ, "PYTHONPATH": kernel_path}
    done = subprocess.run([sys.executable, "-c", LAZY, json.dumps(names)], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert json.loads(done.stdout) == {"loaded_before_use": False, "found": names, "same": True}
