# Compresses a file as Debian installs documentation: gzip -9n, the best
# compression and neither the file's name nor its time in the header, so that
# the same file always gives the same bytes. Run with
#   cmake -DGZIP=<gzip> -DINPUT=<file> -DOUTPUT=<file.gz> -P gzip.cmake

foreach(input IN ITEMS GZIP INPUT OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "gzip: ${input} is not set")
  endif()
endforeach()

# Written aside and renamed, so that a failed run leaves no partial file
# that a later build would take for done.
execute_process(COMMAND "${GZIP}" -9n -c "${INPUT}"
                OUTPUT_FILE "${OUTPUT}.part"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "gzip: ${GZIP} -9n ${INPUT} failed: ${status}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
