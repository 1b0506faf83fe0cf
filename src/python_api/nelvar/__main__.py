# Entry point of `python -m nelvar`: the command line of nelvar.cli.
import sys

from nelvar.cli import main

if __name__ == "__main__":
    sys.exit(main())
