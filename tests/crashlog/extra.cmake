# The stack capture names the program's own functions only when the executable exports its symbols.
target_link_options(${target} PRIVATE -rdynamic)
