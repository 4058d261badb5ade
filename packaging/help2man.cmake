# One man page from a program's --help: help2man with the page's include
# file, its exit status list made a section of its own, then gzip. Run at
# build time (cmake -P), so a help2man installed after the configure is
# found. Without help2man the page is left out, and said so.
#   -DHELP=<program or wrapper> -DINCLUDE=<.h2m> -DNAME=<summary>
#   -DVERSION=<"program version"> -DOUTPUT=<page.1>
find_program(HELP2MAN help2man)
get_filename_component(page "${OUTPUT}" NAME)
if(NOT HELP2MAN)
  message("help2man not found: no man page ${page} (scripts/setup installs it, or "
          "apt-get install help2man); cpack makes no package without it")
  file(REMOVE "${OUTPUT}" "${OUTPUT}.gz")
  return()
endif()
execute_process(
  COMMAND "${HELP2MAN}" --no-info "--name=${NAME}" "--version-string=${VERSION}"
          "--include=${INCLUDE}" "--output=${OUTPUT}" "${HELP}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${page}")
endif()
file(READ "${OUTPUT}" text)
# help2man makes "Exit status:" a subsection of the options.
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
execute_process(COMMAND gzip -9nkf "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page}")
endif()
