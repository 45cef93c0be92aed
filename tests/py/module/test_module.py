"""The module object: its contents in order, class and function documentation."""
import importlib.metadata
import inspect

import pytest

CLASSES = ["Session", "Statement", "ExecutedStatement", "StatementCanceller", "ExecutedAsyncStatement",
           "Metadata", "ResultStream"]

# Keyword-only arguments of Session whose default is False; every other one defaults to None.
FALSE_DEFAULTS = {"tls_skip_verify", "tls_skip_hostname_verify", "complex_types_as_json", "intervals_as_string",
                  "telemetry_enabled"}


def test_module_contents_in_order(kernel):
    names = [name for name in vars(kernel) if not name.startswith("__") or name == "__version__"]
    assert names == ["__version__", "KernelError", *CLASSES, "init_logging", "reset_logging"]
    assert kernel.__version__ == "1.1.0"
    # One version: the installed distribution's, read from CMakeLists.txt.
    assert kernel.__version__ == importlib.metadata.version("selvandrix-sql-kernel")
    assert kernel.__doc__ == ""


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
