# Writes the reference copy of ombrix.proto for libprotobuf's C++ generator, whose accessors cannot be
# named `errno` (a macro). Field names never reach the wire, so the renamed copy encodes the same.
file(READ ${IN} text)
string(REPLACE "int32 errno = 1;" "int32 errno_value = 1;" text "${text}")
string(REPLACE "ErrnoMessage Errno = 4;" "ErrnoMessage ErrnoValue = 4;" text "${text}")
file(WRITE ${OUT} "${text}")
