# Writes the AppStream metadata from its template: TALVORO_METAINFO_TEMPLATE to
# TALVORO_METAINFO_OUTPUT, for the version TALVORO_VERSION, with the screenshot at
# TALVORO_SCREENSHOT_URL. AppStream takes only a web address there; without one the metadata
# names no screenshot. Included by the build and run with -P by the tests.
cmake_policy(VERSION 3.25)
file(READ "${TALVORO_METAINFO_TEMPLATE}" content)
if(TALVORO_SCREENSHOT_URL)
  string(REPLACE "&" "&amp;" TALVORO_SCREENSHOT_XML "${TALVORO_SCREENSHOT_URL}")
  string(REPLACE "<" "&lt;" TALVORO_SCREENSHOT_XML "${TALVORO_SCREENSHOT_XML}")
else()
  string(REGEX REPLACE "  <screenshots>.*</screenshots>\n" "" content "${content}")
endif()
string(CONFIGURE "${content}" content @ONLY)
file(WRITE "${TALVORO_METAINFO_OUTPUT}" "${content}")
