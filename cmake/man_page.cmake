# Writes the manual page as installed: doc/kortel.1 with the placeholders of
# its .TH line filled in, the version and the date of the changelog's latest
# entry. The date is the release's, never the build's, so that the same
# sources always give the same page. Only the .TH line is touched; every
# other line is copied as it is. Run with
#   cmake -DSOURCE=<page> -DCHANGELOG=<changelog> -DVERSION=<version>
#         -DOUTPUT=<page written> -P man_page.cmake

foreach(input IN ITEMS SOURCE CHANGELOG VERSION OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "man_page: ${input} is not set")
  endif()
endforeach()

# The trailer line of a Debian changelog entry ends with its date in the
# form of RFC 5322, "Thu, 17 Dec 2026 23:34:02 +0000"; the first one in the
# file is the latest entry's.
file(READ "${CHANGELOG}" changelog)
set(trailer_date "\n -- [^\n]+>  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
if(NOT changelog MATCHES "${trailer_date}")
  message(FATAL_ERROR "man_page: no dated entry in ${CHANGELOG}")
endif()
set(day ${CMAKE_MATCH_1})
set(month_name ${CMAKE_MATCH_2})
set(year ${CMAKE_MATCH_3})
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND month_names ${month_name} month_index)
if(month_index LESS 0)
  message(FATAL_ERROR "man_page: \"${month_name}\" is not a month in ${CHANGELOG}")
endif()
math(EXPR month "${month_index} + 1")
foreach(part IN ITEMS day month)
  if(${part} LESS 10)
    set(${part} 0${${part}})
  endif()
endforeach()

# The values for the placeholders of the .TH line.
set(PROJECT_VERSION ${VERSION})
set(KORTEL_MAN_DATE ${year}-${month}-${day})

file(READ "${SOURCE}" page)
string(REGEX MATCH "(^|\n)\\.TH [^\n]*" title "${page}")
if(title STREQUAL "")
  message(FATAL_ERROR "man_page: ${SOURCE} has no .TH line")
endif()
string(FIND "${page}" "${title}" title_start)
string(LENGTH "${title}" title_length)
math(EXPR title_end "${title_start} + ${title_length}")
string(SUBSTRING "${page}" 0 ${title_start} before)
string(SUBSTRING "${page}" ${title_end} -1 after)
if(after MATCHES "\n\\.TH ")
  message(FATAL_ERROR "man_page: ${SOURCE} has more than one .TH line")
endif()
string(CONFIGURE "${title}" title @ONLY)
file(WRITE "${OUTPUT}" "${before}${title}${after}")
