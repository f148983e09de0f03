# Writes OUT, the gzip compression of the single file IN (cmake -DIN=... -DOUT=... -P Gzip.cmake).
# The archive carries no time stamp from the build, so the same input always gives the same bytes.
get_filename_component(name ${IN} NAME)
get_filename_component(dir ${IN} DIRECTORY)
file(ARCHIVE_CREATE OUTPUT ${OUT} PATHS ${IN} FORMAT raw COMPRESSION GZip MTIME 0)
