# Writes OUT, the gzip compression of the single file IN (cmake -DIN=... -DOUT=... -P Gzip.cmake).
file(ARCHIVE_CREATE OUTPUT ${OUT} PATHS ${IN} FORMAT raw COMPRESSION GZip)
