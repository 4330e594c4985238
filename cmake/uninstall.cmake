# Removes every path that the install manifests in MANIFEST_DIR list
# (install_manifest.txt, and install_manifest_<component>.txt for
# `cmake --install --component`):
#   cmake -DMANIFEST_DIR=build -P cmake/uninstall.cmake
# cmake --install puts only regular files and links. A listed link is removed
# itself, never the file it points to; a listed path that is now anything
# else (a directory, a device, a FIFO, a socket) is not what was installed:
# it is left alone and named, and the run fails. The directories the files
# were put in stay, as they may have been there before the install.
if(NOT DEFINED MANIFEST_DIR)
  message(FATAL_ERROR "uninstall.cmake needs -DMANIFEST_DIR=<build tree>")
endif()
file(GLOB manifests ${MANIFEST_DIR}/install_manifest*.txt)
if(NOT manifests)
  message(STATUS "uninstall: no install manifest in ${MANIFEST_DIR}, nothing to remove")
  return()
endif()

set(removed 0)
set(kept)
foreach(manifest ${manifests})
  file(STRINGS ${manifest} paths)
  set(kept_here)
  foreach(path ${paths})
    if(IS_SYMLINK "${path}")
      file(REMOVE "${path}")
    elseif(NOT EXISTS "${path}")
      continue()
    else()
      # test -f follows links, but links were taken above.
      execute_process(COMMAND test -f "${path}" RESULT_VARIABLE not_regular)
      if(not_regular)
        list(APPEND kept_here "${path}")
        continue()
      endif()
      file(REMOVE "${path}")
    endif()
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "uninstall: could not remove ${path}")
    endif()
    math(EXPR removed "${removed} + 1")
  endforeach()
  if(kept_here)
    list(APPEND kept ${kept_here})
  else()
    file(REMOVE ${manifest})
  endif()
endforeach()
message(STATUS "uninstall: ${removed} files removed")
if(kept)
  list(JOIN kept "\n  " kept)
  message(FATAL_ERROR "uninstall: left alone, as they are no longer regular files or links:\n  ${kept}")
endif()
