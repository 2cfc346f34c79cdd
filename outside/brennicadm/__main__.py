import sys

from brennicadm.cli import main

sys.exit(main())
