"""`python -m orvane`: the command-line tool."""

import sys

from orvane.cli import main

sys.exit(main())
