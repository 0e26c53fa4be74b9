# add_subfolders(DIR): add_subdirectory for every folder directly under DIR that has a CMakeLists.txt,
# in name order, so that a new sample, fixture, tool or test folder needs no line of its own.
function(add_subfolders dir)
  file(GLOB entries LIST_DIRECTORIES true ${dir}/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()
