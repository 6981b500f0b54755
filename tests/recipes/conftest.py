# The recipe tests' fixtures; their helpers are in recipes_common.py, named so that this folder
# and tests/cli can run in one pytest process.
from recipes_common import zyvrel_bin  # noqa: F401
