# Warning flags shared by every target of the project.
function(macshim_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-unused-parameter
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
  if(MACSHIM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
