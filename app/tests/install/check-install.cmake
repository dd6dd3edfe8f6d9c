cmake_minimum_required(VERSION 3.25)
# Installs the build into a fresh prefix and checks what a desktop needs to list and start the
# application and its models page: the programs, their libraries found through their run paths, the
# desktop entries and the icon.
# cmake -DBUILD=<build folder> -DLIBDIR=<library folder under the prefix> -P check-install.cmake
set(prefix "${BUILD}/install-check")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}" RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${installed})")
endif()

foreach(file bin/tavik-app bin/tavik-models-page ${LIBDIR}/libTavikDesktop.so ${LIBDIR}/libtavik_ffi.so
             share/applications/tavik.desktop share/applications/tavik-models-page.desktop
             share/icons/hicolor/scalable/apps/tavik.svg)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

foreach(pair "tavik:tavik-app" "tavik-models-page:tavik-models-page")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 program)
  file(STRINGS "${prefix}/share/applications/${name}.desktop" entry)
  foreach(line "Exec=${program}" "Icon=tavik" "Type=Application")
    if(NOT "${line}" IN_LIST entry)
      message(FATAL_ERROR "the desktop entry ${name}.desktop lacks ${line}")
    endif()
  endforeach()
endforeach()

# Outside the build tree's run paths and without LD_LIBRARY_PATH, the installed program loads the
# installed desktop library.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ldd "${prefix}/bin/tavik-app"
                OUTPUT_VARIABLE linked RESULT_VARIABLE lddResult)
if(NOT lddResult EQUAL 0 OR linked MATCHES "not found")
  message(FATAL_ERROR "the installed tavik-app does not find its libraries:\n${linked}")
endif()
string(FIND "${linked}" "libTavikDesktop.so => ${prefix}/" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the installed tavik-app does not load the installed libTavikDesktop.so:\n${linked}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ldd "${prefix}/bin/tavik-models-page"
                OUTPUT_VARIABLE linked RESULT_VARIABLE lddResult)
string(FIND "${linked}" "libtavik_ffi.so => ${prefix}/" at)
if(NOT lddResult EQUAL 0 OR linked MATCHES "not found" OR at EQUAL -1)
  message(FATAL_ERROR "the installed tavik-models-page does not load the installed libtavik_ffi.so:\n${linked}")
endif()
file(REMOVE_RECURSE "${prefix}")
