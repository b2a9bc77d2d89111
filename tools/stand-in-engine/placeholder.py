# Placeholder engine script. In this build the interpreter beside it (sidecar/python/bin/python3) is the
# stand-in engine, which reads this file's name to know which role to play; see tools/stand-in-engine.
