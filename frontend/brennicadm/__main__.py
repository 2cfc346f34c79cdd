import sys

try:
    # First of all: a signal from here on is recorded, and acted on once the tool is ready for it,
    # never shown as a traceback.
    from standin_support import interruption
    interruption.install()
except KeyboardInterrupt:  # before the handlers were in place
    sys.stderr.write("brennicadm: error: interrupted by SIGINT before any change\n")
    sys.exit(130)

from brennicadm.cli import main  # noqa: E402

sys.exit(main())
