"""python -m qarvel_agent_tools: the qarvel-agent command."""

import sys

from .command import main

sys.exit(main())
