# cmake/uninstall.cmake against a manifest whose paths changed since the
# install: it removes the files and links it listed, never a link's target,
# and leaves alone (and fails naming) what is no longer a file or link.
#   cmake -DUNINSTALL=cmake/uninstall.cmake -DWORK_DIR=/tmp/u -P uninstall_test.cmake
foreach(var UNINSTALL WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "uninstall_test.cmake needs -D${var}=...")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)
file(MAKE_DIRECTORY ${prefix}/lib ${build})

# expect(TEXT CONDITION...): fails with TEXT unless the if() condition holds.
function(expect text)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "uninstall: ${text}")
  endif()
endfunction()

function(uninstall result)
  execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST_DIR=${build} -P ${UNINSTALL}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  message("${output}")
  set(${result} ${status} PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()

# What was installed, then changed: a file as it was, a link that now points
# at a file the install never made, a file replaced by a FIFO, one replaced
# by a directory, and one already gone. The component manifest is read too.
file(WRITE ${prefix}/lib/plain.so "installed")
file(WRITE ${WORK_DIR}/precious "not installed")
file(CREATE_LINK ${WORK_DIR}/precious ${prefix}/lib/link.so SYMBOLIC)
execute_process(COMMAND mkfifo ${prefix}/lib/fifo.h RESULT_VARIABLE made)
expect("mkfifo failed" made EQUAL 0)
file(MAKE_DIRECTORY ${prefix}/lib/dir.h)
file(WRITE ${build}/install_manifest.txt
  "${prefix}/lib/plain.so\n${prefix}/lib/link.so\n${prefix}/lib/fifo.h\n${prefix}/lib/gone.h\n")
file(WRITE ${prefix}/lib/runtime.so "installed")
file(WRITE ${build}/install_manifest_runtime.txt "${prefix}/lib/runtime.so\n${prefix}/lib/dir.h\n")

uninstall(status)
expect("succeeded although it left paths alone" NOT status EQUAL 0)
expect("kept an installed file" NOT EXISTS ${prefix}/lib/plain.so)
expect("kept a file of the component manifest" NOT EXISTS ${prefix}/lib/runtime.so)
expect("kept an installed link" NOT IS_SYMLINK ${prefix}/lib/link.so)
expect("removed the file a link pointed to" EXISTS ${WORK_DIR}/precious)
expect("removed a FIFO it did not make" EXISTS ${prefix}/lib/fifo.h)
expect("removed a directory it did not make" IS_DIRECTORY ${prefix}/lib/dir.h)
string(FIND "${output}" "${prefix}/lib/fifo.h" named_fifo)
string(FIND "${output}" "${prefix}/lib/dir.h" named_dir)
expect("did not name what it left" named_fifo GREATER -1 AND named_dir GREATER -1)
expect("dropped the manifest of paths it left" EXISTS ${build}/install_manifest.txt)

# Once those are dealt with, a second run finishes and drops the manifests;
# a third finds nothing to do.
file(REMOVE ${prefix}/lib/fifo.h)
file(REMOVE_RECURSE ${prefix}/lib/dir.h)
uninstall(status)
expect("failed with nothing left in its way" status EQUAL 0)
expect("kept a manifest it was done with" NOT EXISTS ${build}/install_manifest.txt)
uninstall(status)
expect("failed without a manifest" status EQUAL 0)
file(REMOVE_RECURSE ${WORK_DIR})
