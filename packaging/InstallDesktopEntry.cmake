# Run by `cmake --install`: writes the desktop entry with the installed launcher's absolute path
# (a desktop need not have the prefix's bin folder on its PATH) and installs it. Expects
# TALVORO_DESKTOP_TEMPLATE and TALVORO_DESKTOP_ENTRY.
set(executable "${CMAKE_INSTALL_PREFIX}/bin/talvoro")
# Quoted as the Exec key wants it: within the quotes ", `, $ and \ take a backslash; then the
# key's value escapes each backslash again, and % is doubled.
string(REPLACE "\\" "\\\\" quoted "${executable}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(TALVORO_EXECUTABLE "\"${quoted}\"")
configure_file("${TALVORO_DESKTOP_TEMPLATE}" "${TALVORO_DESKTOP_ENTRY}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${TALVORO_DESKTOP_ENTRY}")
