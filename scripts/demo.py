"""The main job: starts the local service, runs a query with bound parameters
and a nested column through the Python module, prints the result as a pyarrow
table and stops the service. Run by scripts/demo.sh once the module is installed."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the local_sea package

import selvandrix_sql_kernel  # noqa: E402
from local_sea.testing import LocalSea  # noqa: E402

SQL = "SELECT :n AS n, :greeting AS greeting, {'a': :n, 'b': [1, 2]} AS nested"


def main():
    with LocalSea(subprocess=True) as sea:
        session = selvandrix_sql_kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
        try:
            statement = session.statement()
            statement.set_sql(SQL)
            statement.bind_named_param("n", "42", "INT")
            statement.bind_named_param("greeting", "hello", "STRING")
            table = statement.execute().fetch_all_arrow()
        finally:
            session.close()
    print(table)


if __name__ == "__main__":
    main()
