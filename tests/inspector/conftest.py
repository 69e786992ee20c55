import pathlib
import sys

# The end-to-end helpers start tavrod, the agent and local services.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
