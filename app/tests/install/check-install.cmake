cmake_minimum_required(VERSION 3.25)
# Installs the build into a fresh prefix and checks what a desktop needs to list and start the
# application: the program, its libraries found through its run path, the desktop entry and the icon.
# cmake -DBUILD=<build folder> -DLIBDIR=<library folder under the prefix> -P check-install.cmake
set(prefix "${BUILD}/install-check")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}" RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${installed})")
endif()

foreach(file bin/tavik-app ${LIBDIR}/libTavikDesktop.so ${LIBDIR}/libtavik_ffi.so share/applications/tavik.desktop
             share/icons/hicolor/scalable/apps/tavik.svg)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

file(STRINGS "${prefix}/share/applications/tavik.desktop" entry)
foreach(line "Exec=tavik-app" "Icon=tavik" "Type=Application")
  if(NOT "${line}" IN_LIST entry)
    message(FATAL_ERROR "the desktop entry lacks ${line}")
  endif()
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
file(REMOVE_RECURSE "${prefix}")
