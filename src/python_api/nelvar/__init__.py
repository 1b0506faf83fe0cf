# The nelvar package: loads clingo, then the compiled extension `_nelvar`, and
# offers every public name of the extension as `nelvar.NAME`.
#
# The extension links against the shared object of the `clingo` package.  Its
# RUNPATH finds that object when both packages share one site-packages folder;
# importing clingo first loads it wherever clingo is installed (another
# site-packages, a --target or --user folder, an editable install), and the
# dynamic loader then reuses the loaded copy.
import clingo as _clingo  # noqa: F401  (imported for its shared object)

from . import _nelvar
from ._nelvar import *  # noqa: F403  (every public name, new ones included)


from importlib import metadata as _metadata

# The module's docstring is empty, as the extension's is.
__doc__ = ""

# The version of the installed distribution, or the one compiled into the
# extension when running from a build tree (no distribution metadata).
try:
    __version__ = _metadata.version("nelvar")
except _metadata.PackageNotFoundError:
    __version__ = str(_nelvar.__version__)
