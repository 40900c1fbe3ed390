"""``python -m korvex``: the command line."""

import sys

from korvex.cli import main

sys.exit(main())
