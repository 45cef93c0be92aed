"""Libraries that tests preload into a child process to watch or refuse what
the kernel asks of the system."""
import shutil
import subprocess

import pytest


def preload_environment(tmp_path, name, source, libraries=("-ldl",)):
    """Compiles the C `source` into lib{name}.so (skipped without a C compiler)
    and gives the environment that preloads it."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    source_file = tmp_path / f"{name}.c"
    source_file.write_text(source)
    library = tmp_path / f"lib{name}.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", str(source_file), "-o", str(library), *libraries], check=True)
    return {"LD_PRELOAD": str(library)}
