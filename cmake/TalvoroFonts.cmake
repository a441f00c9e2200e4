# The interface's typefaces, from Debian's fonts-quicksand and fonts-noto-cjk (scripts/install-deps):
# Quicksand, regular and bold, for Latin text, and the regular Noto Sans CJK collection, the
# smallest file that covers Japanese, for Japanese. The program reads them from Resources/Fonts;
# the build links them there and the install copies them.

find_file(TALVORO_FONT_QUICKSAND_REGULAR Quicksand-Regular.ttf
          PATHS /usr/share/fonts/truetype/quicksand NO_DEFAULT_PATH REQUIRED)
find_file(TALVORO_FONT_QUICKSAND_BOLD Quicksand-Bold.ttf
          PATHS /usr/share/fonts/truetype/quicksand NO_DEFAULT_PATH REQUIRED)
find_file(TALVORO_FONT_NOTO_SANS_CJK NotoSansCJK-Regular.ttc
          PATHS /usr/share/fonts/opentype/noto NO_DEFAULT_PATH REQUIRED)
set(TALVORO_FONT_FILES ${TALVORO_FONT_QUICKSAND_REGULAR} ${TALVORO_FONT_QUICKSAND_BOLD}
                       ${TALVORO_FONT_NOTO_SANS_CJK})

# talvoro_link_fonts(<target>): links the font files into Resources/Fonts beside the target's
# executable, where the program looks for them.
function(talvoro_link_fonts target)
  get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT folder)
    set(folder ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(links)
  foreach(file IN LISTS TALVORO_FONT_FILES)
    get_filename_component(name ${file} NAME)
    add_custom_command(OUTPUT ${folder}/Resources/Fonts/${name}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}/Resources/Fonts
                       COMMAND ${CMAKE_COMMAND} -E create_symlink ${file}
                               ${folder}/Resources/Fonts/${name}
                       VERBATIM)
    list(APPEND links ${folder}/Resources/Fonts/${name})
  endforeach()
  add_custom_target(${target}Fonts DEPENDS ${links})
  add_dependencies(${target} ${target}Fonts)
endfunction()
