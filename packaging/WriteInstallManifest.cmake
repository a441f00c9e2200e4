# Run last by `cmake --install`: lists every file this install wrote, at its final place (without
# a staging DESTDIR), in install-manifest.txt beside the program. The in-app uninstall removes
# what it names.
set(manifest "${CMAKE_INSTALL_PREFIX}/lib/talvoro/install-manifest.txt")
string(LENGTH "$ENV{DESTDIR}" stagingLength)
set(lines "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(SUBSTRING "${file}" ${stagingLength} -1 file)
  string(APPEND lines "${file}\n")
endforeach()
string(APPEND lines "${manifest}\n")
message(STATUS "Installing: $ENV{DESTDIR}${manifest}")
file(WRITE "$ENV{DESTDIR}${manifest}" "${lines}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${manifest}")
