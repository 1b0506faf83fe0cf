# Entry point of `python -m nelvar`: the command line of nelvar.cli.
import sys

from nelvar.cli import main

sys.exit(main())
